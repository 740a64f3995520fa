/*
 * The first 4 KiB of the test UEFI loader: a DOS header ("MZ", e_lfanew at
 * 0x3c) and a PE32 header of subsystem EFI application with two sections.
 * Sizes and addresses are symbols of loader.ld; the file is linked at 0, so
 * every address is also its file offset and relative virtual address.
 */
#include "tests/qemu/uefi-loader/layout.h"

#define IMAGE_FILE_MACHINE_ARMTHUMB_MIXED 0x01c2
#define PE_CHARACTERISTICS   0x0306	/* executable, line numbers and debug stripped, 32-bit */
#define PE32_MAGIC           0x010b
#define SUBSYSTEM_EFI_APP    0x000a
#define SCN_TEXT             0x60000020	/* code, execute, read */
#define SCN_DATA             0xc0000040	/* initialised data, read, write */

	.syntax unified
	.section .loader.header, "a", %progbits

loader_dos_header:
	.ascii	"MZ"
	.space	0x3c - 2
	.word	loader_pe_header	@ e_lfanew

loader_pe_header:
	.ascii	"PE\0\0"
	.hword	IMAGE_FILE_MACHINE_ARMTHUMB_MIXED
	.hword	2			@ NumberOfSections
	.word	0, 0, 0			@ time stamp, symbol table, symbols
	.hword	optional_header_end - optional_header
	.hword	PE_CHARACTERISTICS
optional_header:
	.hword	PE32_MAGIC
	.byte	2, 20			@ linker version
	.word	loader_text_size	@ SizeOfCode
	.word	loader_data_virtual_size @ SizeOfInitializedData
	.word	0			@ SizeOfUninitializedData
	.word	loader_start		@ AddressOfEntryPoint
	.word	loader_text_start	@ BaseOfCode
	.word	loader_data_start	@ BaseOfData
	.word	0			@ ImageBase
	.word	LOADER_SECTION_ALIGNMENT
	.word	LOADER_FILE_ALIGNMENT
	.hword	0, 0, 1, 0, 0, 0	@ OS, image and subsystem versions
	.word	0			@ Win32VersionValue
	.word	loader_memory_size	@ SizeOfImage
	.word	LOADER_HEADERS_SIZE	@ SizeOfHeaders
	.word	0			@ CheckSum
	.hword	SUBSYSTEM_EFI_APP
	.hword	0			@ DllCharacteristics
	.word	0, 0, 0, 0		@ stack and heap reserve and commit
	.word	0			@ LoaderFlags
	.word	6			@ NumberOfRvaAndSizes
	.rept	6			@ no exports, imports, resources, exceptions,
	.word	0, 0			@ certificates or base relocations
	.endr
optional_header_end:

	.ascii	".text\0\0\0"
	.word	loader_text_size	@ VirtualSize
	.word	loader_text_start	@ VirtualAddress
	.word	loader_text_size	@ SizeOfRawData
	.word	loader_text_start	@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	SCN_TEXT

	.ascii	".data\0\0\0"
	.word	loader_data_virtual_size @ VirtualSize: data and bss, zero-filled by the firmware
	.word	loader_data_start	@ VirtualAddress
	.word	loader_data_file_size	@ SizeOfRawData
	.word	loader_data_start	@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	SCN_DATA
