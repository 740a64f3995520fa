// The boot core's routines and globals that C++ code and assembly share.
//
// Addresses are uintptr_t: 32 bits in the image, 64 bits in host tests and
// tools, which build the portable parts (boot heap, driver, memory-start
// check) from the same sources.
#ifndef TOVIR_BOOT_BOOT_H
#define TOVIR_BOOT_BOOT_H

#include <stddef.h>
#include <stdint.h>

#include "boot/layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- Fatal reports (boot/halt.cpp) -------------------------------------------
// Writes "\n\n", the message and "\n\n -- System halted" to the character
// sink, then stops the processor.  Also the XZ decoder's error routine.
// report_division_by_zero, the division routines' trap, is declared with
// them (lib/divide.h).
[[noreturn]] void halt_with_message(const char *message);
[[noreturn]] void report_stack_corruption(void);
[[noreturn]] void report_buffer_overflow(const char *name);
// Spins forever (image); host tests supply their own that unwinds.
[[noreturn]] void halt_processor(void);

// --- Character sink (boot/sink.cpp) ------------------------------------------
// The boot core's character output: takes a NUL-terminated text and discards
// it.  Host tests link a recording sink instead.
void char_sink_write(const char *text);

// --- Decompression driver (boot/driver.cpp) ----------------------------------
void run_decompression(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end, uint32_t arch_id);

// --- Boot heap (boot/heap.cpp) -------------------------------------------------
void *boot_heap_alloc(int32_t size);
void boot_heap_release(void *block);

extern uintptr_t boot_heap_base;
extern uintptr_t boot_heap_limit;
extern uintptr_t boot_heap_next;
extern int32_t boot_heap_live_count;
extern uintptr_t kernel_output;
extern uint32_t boot_arch_id;

// --- Memory-start check (boot/memory_start.cpp) -------------------------------
// Memory [start, end) that holds something the boot loader placed for the
// kernel; end 0 (and start 0) when there is nothing.  An end at the top of
// the address space is held at its last address.
struct loader_range {
  uintptr_t start;
  uintptr_t end;
};

// The devicetree's memory as far as keeping clear of it goes: from its
// address over its header's total size, when its first word is the magic
// word and that size stays inside the address space (its end, held at the
// top, is returned); 0 otherwise, or for no devicetree.  Reads the header's
// first 8 bytes, a byte at a time, and nothing else: the head calls it on
// every processor, whether or not the tree can be read.
uintptr_t devicetree_extent_end(const void *devicetree);

// scratch: memory the check may use for an 8-byte-aligned copy of a tree
// that is only 4-byte aligned (the head passes the boot heap, not yet in use).
// initrd (may be null): set to the initrd that the tree's /chosen names
// ("tovir,initrd-start"/"-end", else "linux,initrd-start"/"-end"; 32- or
// 64-bit cells) when the check read the tree and the range is sound (start
// below its end, which lies at or below 4 GiB), else to {0, 0}; the head
// keeps a relocated copy of itself clear of it.
uint32_t select_memory_start(uint32_t guess, const void *devicetree, void *scratch, uint32_t scratch_size,
                             loader_range *initrd);
uint32_t read_root_cell_count(const void *devicetree, const char *name);

// --- Head (boot/head.S) and hand-over (boot/handover.S); image only ----------
// boot/head.S: adds to every word of the global-offset table the distance
// between the running base and the base the table was last rebased to.  No
// stack; safe to call any number of times.  The EFI stub calls it first thing.
void boot_got_rebase(void);
// boot/handover.S: the EFI stub's call into the boot core, after
// ExitBootServices.
[[noreturn]] void stub_enters_boot_core(uint32_t destination, const void *devicetree, uint32_t devicetree_size);

// --- Payload (image/image.ld.S, image/payload.S); image only ------------------
extern const unsigned char payload_start[];
extern const unsigned char payload_end[];

#ifdef __cplusplus
}
#endif

#endif
