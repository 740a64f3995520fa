/* Link of the first-stage test loader at address 0; it runs wherever the
 * test places it (pc-relative code only). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(loader_start)

SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.head)) *(.text .text.*) *(.rodata .rodata.*) }
	loader_end = .;
	.data : { *(.data .data.*) *(.bss .bss.* COMMON) *(.got*) }
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.note*) *(.comment) }
}

ASSERT(SIZEOF(.data) == 0, "the loader must have no data")
ASSERT(loader_end <= 0x800, "the loader must end below its parameter block (LOADER_CODE_LIMIT)")
