/* Link of the probe kernel at address 0.  It runs wherever it is loaded, so
 * it may hold no address that a relocation would have to fix: no initialised
 * data, no global-offset-table entries, no constructors.  Its zero-initialised
 * memory (the stack) is not a section: it lies behind the sealed image, whose
 * size includes any padding (start.S). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(probe_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.head))		/* the header and entry, at 0 */
		*(.text .text.*)
	}
	/* Padded so that the file ends on the word boundary that its header states. */
	.rodata : { *(.rodata .rodata.*) . = ALIGN(4); }
	/* _GLOBAL_OFFSET_TABLE_ anchors GOT-relative (pc-relative) addressing
	 * of the read-only data; the table itself must hold no entry. */
	.got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) }
	. = ALIGN(4);
	probe_code_end = .;

	.data : { *(.data .data.* .data.rel.ro .data.rel.ro.*) }
	.bss : { *(.bss .bss.* COMMON) }
	.init_array : { *(.init_array*) }
	.rel.dyn : { *(.rel.*) }

	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.note*) *(.comment) }
}

ASSERT(SIZEOF(.data) == 0, "the probe must have no initialised data: nothing would relocate it")
ASSERT(SIZEOF(.bss) == 0, "the probe must have no static zero-initialised data: its memory lies behind the image")
ASSERT(SIZEOF(.init_array) == 0, "the probe must have no static constructors")
ASSERT(SIZEOF(.rel.dyn) == 0, "the probe must need no relocation")
ASSERT(SIZEOF(.got) <= 12, "the probe must have no global-offset-table entries (they would hold link addresses)")
ASSERT(probe_bss_size % 8 == 0, "the probe's bss size must keep the stack 8-byte aligned")
