/*
 * Link layout of the boot image.  Linked at address 0 and position
 * independent: every address here is also a file offset.  Preprocessed with
 * boot/layout.h.
 *
 *   0x0000   boot and PE/COFF headers (.head), zero-padded to 4 KiB
 *   0x1000   .text: the head (boot_entry first), its cache and HYP code,
 *            compiled code, read-only data (extension table first), the XZ
 *            payload and its size word; padded to 4 KiB
 *   .data    the global-offset table first, then initialised data; padded to
 *            512 bytes -- the end of the file
 *   .bss     zero-initialised data (8-byte aligned end), then the boot stack
 *            and the boot heap, which are not part of the file either
 */
#include "boot/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

SECTIONS
{
	. = 0;
	.head : {
		KEEP(*(.image.header))
	}
	ASSERT(SIZEOF(.head) <= HEADERS_SIZE, "image headers exceed 4 KiB")

	. = HEADERS_SIZE;
	.text : {
		text_start = .;
		executable_start = .;
		/* The head reads top to bottom in boot order.  Everything from
		 * plan_placement on is copied by a relocation; the cache code,
		 * the hand-over vectors, hand_over and stub_enters_boot_core form
		 * one range that the EFI path cleans before it changes the MMU. */
		KEEP(*(.text.head))
		. = ALIGN(32);
		critical_code_start = .;
		KEEP(*(.text.head.cache))
		. = ALIGN(32);
		KEEP(*(.text.head.handover))
		critical_code_end = .;
		. = ALIGN(32);
		KEEP(*(.text.head.hyp))
		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		. = ALIGN(4);
		/* The code: the only memory that the page table of the
		 * boot core maps executable (boot/cache.S). */
		executable_end = .;
		image_extension_table = .;
		KEEP(*(.rodata.extension_table))
		*(.rodata .rodata.*)
		/* The payload: the XZ stream, then its decompressed size as an
		 * unaligned little-endian word; no alignment before either. */
		payload_start = .;
		KEEP(*(.payload.stream))
		decompressed_size_word = .;
		KEEP(*(.payload.size))
		payload_end = .;
		. = ALIGN(SECTION_ALIGNMENT);
		text_end = .;
	}

	.data : {
		data_start = .;
		boot_got = .;
		*(.got.plt) *(.igot.plt) *(.got) *(.igot)
		boot_got_end = .;
		*(.data .data.*)
		. = ALIGN(FILE_ALIGNMENT);
		image_end = .;
	}

	.bss (NOLOAD) : {
		bss_start = .;
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(8);
		bss_end = .;
	}
	pe_text_size = text_end - text_start;
	pe_data_file_size = image_end - data_start;
	boot_stack_top = bss_end + BOOT_STACK_SIZE;
	boot_heap_end = boot_stack_top + BOOT_HEAP_SIZE;
	/* The PE/COFF .data section covers everything up to the heap's end. */
	data_virtual_size = ALIGN(boot_heap_end - data_start, FILE_ALIGNMENT);
	image_memory_size = ALIGN(data_start + data_virtual_size, SECTION_ALIGNMENT);

	/* What must not exist: relocatable read-only data (absolute addresses
	 * that nobody would relocate), static constructors, dynamic
	 * relocations. */
	.data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
	ASSERT(SIZEOF(.data.rel.ro) == 0, "relocatable read-only data in the image")
	.init_array : { *(.init_array .init_array.*) *(.ctors) }
	ASSERT(SIZEOF(.init_array) == 0, "static constructors in the image")
	.rel.dyn : { *(.rel.dyn .rel.*) }
	ASSERT(SIZEOF(.rel.dyn) == 0, "dynamic relocations in the image")

	ASSERT(text_start == HEADERS_SIZE, ".text must start at 4 KiB")
	ASSERT(boot_entry == text_start, "boot_entry must be the first instruction")
	ASSERT((data_start % SECTION_ALIGNMENT) == 0, ".data must start on a 4 KiB boundary")
	ASSERT((image_end % FILE_ALIGNMENT) == 0, "file size must be a multiple of 512")
	ASSERT(boot_heap_end <= image_memory_size, "boot heap outside the image's memory size")
	ASSERT((critical_code_start % 32) == 0, "cache code must be 32-byte aligned")
	ASSERT(boot_got_end - boot_got >= 4, "global-offset table missing")

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.comment)
		*(.note*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}
