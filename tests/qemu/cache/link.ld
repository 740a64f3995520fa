/* The cache test program: linked at 0, run wherever it is loaded. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(test_entry)

SECTIONS
{
	. = 0;
	.text : {
		/* What the flat page table maps executable (boot/cache.S). */
		executable_start = .;
		KEEP(*(.text.start))
		. = ALIGN(32);
		KEEP(*(.text.head.cache))
		*(.text .text.*)
		*(.rodata .rodata.*)
		executable_end = .;
	}
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(8);
	test_exception_stack_top = . + 0x400;
	test_stack_top = test_exception_stack_top + 0x2000;
	test_end = test_stack_top;

	/* Position independence: nothing that holds a link address. */
	.got : { *(.got .got.plt .igot .igot.plt) }
	ASSERT(SIZEOF(.got) == 0, "the test program must not use a global-offset table")
	.data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
	ASSERT(SIZEOF(.data.rel.ro) == 0, "the test program must not hold addresses in data")
	ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the test program keeps no globals")
	ASSERT(test_entry == 0, "test_entry must be the first byte")

	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.comment) *(.note*) }
}
