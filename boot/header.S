/*
 * The first 4 KiB of the image: the Arm boot-image header (also a DOS header
 * with "MZ" at 0 and e_lfanew at 0x3c) and the PE/COFF header that UEFI
 * firmware reads; and the extension table, the first read-only data.
 * Every value that depends on the image's sizes is a symbol of the linker
 * script, so nothing here can drift from the layout.
 */
#include "boot/layout.h"

#include "kernel_bss.h"
#ifndef KERNEL_BSS_SIZE
#error "KERNEL_BSS_SIZE: the carried kernel's zero-initialised size"
#endif

#define IMAGE_FILE_MACHINE_ARMTHUMB_MIXED 0x01c2
#define PE_CHARACTERISTICS   0x0306	/* executable, line numbers and debug stripped, 32-bit */
#define PE32_MAGIC           0x010b
#define SUBSYSTEM_EFI_APP    0x000a
#define SCN_TEXT             0x60000020	/* code, execute, read */
#define SCN_DATA             0xc0000040	/* initialised data, read, write */
#define A32_NOP              0xe320f000
#define A32_MOV_R0_R0        0xe1a00000
#define A32_MZ_EOR_R5        0xe2255a4d	/* "MZ"; eor r5, r5, #0x4d00000 */

	.syntax unified
	.arm
	.section .image.header, "a", %progbits

	.global boot_image_header
boot_image_header:
	.word	A32_MZ_EOR_R5		@ 0x00 flips four bits of r5 ...
	.word	A32_MZ_EOR_R5		@ 0x04 ... and back
	.rept	6
	.word	A32_MOV_R0_R0		@ 0x08-0x1c no-ops
	.endr
	b	boot_entry		@ 0x20
	.word	IMAGE_MAGIC		@ 0x24 image_magic
	.word	0			@ 0x28 image_start: runs anywhere
	.word	image_end		@ 0x2c image_end
	.word	ENDIANNESS_WORD		@ 0x30
	.word	EXTENSION_MARKER	@ 0x34
	.word	image_extension_table	@ 0x38 extension_table_offset
	.word	pe_image_header		@ 0x3c pe_header_offset (e_lfanew)

pe_image_header:
	.ascii	"PE\0\0"
	@ COFF file header
	.hword	IMAGE_FILE_MACHINE_ARMTHUMB_MIXED
	.hword	2			@ NumberOfSections
	.word	0			@ TimeDateStamp
	.word	0			@ PointerToSymbolTable
	.word	0			@ NumberOfSymbols
	.hword	optional_header_end - optional_header
	.hword	PE_CHARACTERISTICS
optional_header:
	.hword	PE32_MAGIC
	.byte	2, 20			@ linker version
	.word	pe_text_size		@ SizeOfCode
	.word	data_virtual_size	@ SizeOfInitializedData
	.word	0			@ SizeOfUninitializedData
	.word	uefi_image_entry	@ AddressOfEntryPoint
	.word	text_start		@ BaseOfCode
	.word	data_start		@ BaseOfData
	.word	0			@ ImageBase
	.word	SECTION_ALIGNMENT
	.word	FILE_ALIGNMENT
	.hword	0, 0			@ operating-system version
	.hword	1, 0			@ image version
	.hword	0, 0			@ subsystem version
	.word	0			@ Win32VersionValue
	.word	image_memory_size	@ SizeOfImage
	.word	HEADERS_SIZE		@ SizeOfHeaders
	.word	0			@ CheckSum
	.hword	SUBSYSTEM_EFI_APP
	.hword	0			@ DllCharacteristics
	.word	0, 0, 0, 0		@ stack and heap reserve and commit
	.word	0			@ LoaderFlags
	.word	6			@ NumberOfRvaAndSizes
	.rept	6			@ export, import, resource, exception,
	.word	0, 0			@ certificate, base relocation: none
	.endr
optional_header_end:

	@ Section table
	.ascii	".text\0\0\0"
	.word	pe_text_size		@ VirtualSize
	.word	text_start		@ VirtualAddress
	.word	pe_text_size		@ SizeOfRawData
	.word	text_start		@ PointerToRawData
	.word	0, 0			@ relocations, line numbers
	.hword	0, 0
	.word	SCN_TEXT

	.ascii	".data\0\0\0"
	.word	data_virtual_size	@ VirtualSize: data, bss, stack, heap
	.word	data_start		@ VirtualAddress
	.word	pe_data_file_size	@ SizeOfRawData
	.word	data_start		@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	SCN_DATA

	.word	A32_NOP, A32_NOP

/*
 * image_extension_table: length-tagged entries, a zero word ends the list.
 * The one entry tells a loader what the carried kernel needs.
 */
	.section .rodata.extension_table, "a", %progbits
	.balign 4
kernel_size_entry:
	.word	(kernel_size_entry_end - kernel_size_entry) / 4	@ entry_length
	.ascii	"KTSZ"				@ entry_tag
	.word	decompressed_size_word		@ size_word_offset
	.global	kernel_bss_size_word		@ read by the head's 4 GiB test
kernel_bss_size_word:
	.word	KERNEL_BSS_SIZE			@ kernel_bss_size
	.word	KERNEL_TEXT_OFFSET		@ kernel_text_offset
	.word	BOOT_HEAP_SIZE			@ boot_heap_size
kernel_size_entry_end:
	.word	0
