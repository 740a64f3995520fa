/*
 * Link layout of the test UEFI loader: linked at address 0, so that every
 * address is also a file offset and a relative virtual address.
 *
 *   0x0000  DOS and PE/COFF headers, zero-padded to 4 KiB
 *   0x1000  .text: code and read-only data, padded to 4 KiB
 *   .data   the global-offset table (rebased by loader_start), initialised
 *           data, padded to 512 bytes -- the end of the file
 *   .bss    zero-initialised data, inside the .data section's VirtualSize,
 *           which the firmware zero-fills
 */
#include "tests/qemu/uefi-loader/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(loader_start)

SECTIONS
{
	. = 0;
	.head : { KEEP(*(.loader.header)) }
	ASSERT(SIZEOF(.head) <= LOADER_HEADERS_SIZE, "headers exceed 4 KiB")

	. = LOADER_HEADERS_SIZE;
	.text : {
		loader_text_start = .;
		KEEP(*(.text.loader_start))
		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		*(.rodata .rodata.*)
		. = ALIGN(LOADER_SECTION_ALIGNMENT);
		loader_text_end = .;
	}

	/* Pointers in initialised data would hold link-time addresses that
	 * nobody relocates; they must not exist. */
	.data.rel : { *(.data.rel.ro .data.rel.ro.* .data.rel .data.rel.*) }
	ASSERT(SIZEOF(.data.rel) == 0, "pointers in initialised data of the loader")

	.data : {
		loader_data_start = .;
		loader_got_start = .;
		*(.got.plt) *(.igot.plt) *(.got) *(.igot)
		loader_got_end = .;
		*(.data .data.*)
		. = ALIGN(LOADER_FILE_ALIGNMENT);
		loader_file_end = .;
	}

	.bss (NOLOAD) : {
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(8);
		loader_bss_end = .;
	}

	loader_text_size = loader_text_end - loader_text_start;
	loader_data_file_size = loader_file_end - loader_data_start;
	loader_data_virtual_size = ALIGN(loader_bss_end - loader_data_start, LOADER_FILE_ALIGNMENT);
	loader_memory_size = ALIGN(loader_data_start + loader_data_virtual_size, LOADER_SECTION_ALIGNMENT);

	/* Constructors and dynamic relocations must not exist either. */
	.init_array : { *(.init_array .init_array.*) *(.ctors) }
	ASSERT(SIZEOF(.init_array) == 0, "static constructors in the loader")
	.rel.dyn : { *(.rel.dyn .rel.*) }
	ASSERT(SIZEOF(.rel.dyn) == 0, "dynamic relocations in the loader")
	ASSERT(loader_start == loader_text_start, "loader_start must come first")

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.comment)
		*(.note*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}
