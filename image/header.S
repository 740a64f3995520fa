/*
 * The first 4 KiB of the image: the Arm boot-image header (also a DOS header
 * with "MZ" at 0 and e_lfanew at 0x3c) and the PE/COFF header that UEFI
 * firmware reads; and the extension table, the first read-only data.
 * Every value that depends on the image's sizes is a symbol of the linker
 * script, so nothing here can drift from the layout.
 */
#include "boot/layout.h"
#include "image/pe_header.inc"

#include "kernel_bss.h"
#ifndef KERNEL_BSS_SIZE
#error "KERNEL_BSS_SIZE: the carried kernel's zero-initialised size"
#endif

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

	.if . - boot_image_header != PE_HEADER_OFFSET
	.error "the PE/COFF header must begin at PE_HEADER_OFFSET"
	.endif
pe_image_header:
	pe32_efi_header text_start, pe_text_size, data_start, pe_data_file_size, data_virtual_size, \
		uefi_image_entry, image_memory_size, HEADERS_SIZE, SECTION_ALIGNMENT, FILE_ALIGNMENT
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
