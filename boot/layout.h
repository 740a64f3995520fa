/* Layout constants shared by the linker script, the assembly head and C++.
 * Plain #defines so that the linker script's preprocessor pass and the
 * assembler can read them too. */
#ifndef TOVIR_BOOT_LAYOUT_H
#define TOVIR_BOOT_LAYOUT_H

#define HEADERS_SIZE        0x1000      /* SizeOfHeaders: .text starts here */
#define PE_HEADER_OFFSET    0x40
#define FILE_ALIGNMENT      0x200
#define SECTION_ALIGNMENT   0x1000
#define BOOT_STACK_SIZE     0x1000      /* 4 KiB, below the boot heap */
#define STACK_ALIGN_MASK    7           /* the stack pointer is kept 8-byte aligned */
#define BOOT_HEAP_SIZE      0x10000     /* 64 KiB, after the stack's top */
#define KERNEL_TEXT_OFFSET  0x8000      /* kernel destination = RAM start + this */
/* Bit 0 of the kernel destination as the head carries it (kdest,
 * boot/head.inc): caches_deferred, the caches are still to go on.  The cache
 * routines read it (boot/cache.S), and so does their test program. */
#define CACHES_DEFERRED_BIT 1
/* The flat first-level page table below it: 4096 four-byte entries, on a
 * boundary of its own size.  Its one name, for C++ and assembly alike. */
#define PAGE_TABLE_SHIFT    14
#define PAGE_TABLE_SIZE     (1 << PAGE_TABLE_SHIFT)     /* 16 KiB */
#define MEMORY_GUESS_MASK   0xf8000000  /* running address -> 128 MiB guess */
/* The cache decision defers when the destination lies below the running end
 * of bss plus this distance. */
#define CACHE_DEFER_REACH   (0x100000 + PAGE_TABLE_SIZE - 8)
/* A relocation copies RELOCATION_BLOCK bytes per step, from a source on
 * such a boundary, to the first RELOCATION_ALIGN boundary more than
 * RELOCATION_GAP bytes above the end of the decompressed kernel. */
#define RELOCATION_BLOCK    32
#define RELOCATION_ALIGN    0x100
#define RELOCATION_GAP      0x800
/* A range [start, end) of what the loader placed (struct loader_range in
 * the image: two 32-bit words), which a relocated copy keeps clear of. */
#define LOADER_RANGE_SIZE   8

#define IMAGE_MAGIC         0x016f2818
#define ENDIANNESS_WORD     0x04030201
#define EXTENSION_MARKER    0x45454545

#endif
