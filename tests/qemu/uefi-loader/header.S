/*
 * The first 4 KiB of the test UEFI loader: a DOS header ("MZ", e_lfanew at
 * 0x3c) and a PE32 header of subsystem EFI application with two sections.
 * Sizes and addresses are symbols of loader.ld; the file is linked at 0, so
 * every address is also its file offset and relative virtual address.
 */
#include "image/pe_header.inc"
#include "tests/qemu/uefi-loader/layout.h"

	.syntax unified
	.section .loader.header, "a", %progbits

loader_dos_header:
	.ascii	"MZ"
	.space	0x3c - 2
	.word	loader_pe_header	@ e_lfanew

loader_pe_header:
	pe32_efi_header loader_text_start, loader_text_size, loader_data_start, loader_data_file_size, \
		loader_data_virtual_size, loader_start, loader_memory_size, LOADER_HEADERS_SIZE, \
		LOADER_SECTION_ALIGNMENT, LOADER_FILE_ALIGNMENT
