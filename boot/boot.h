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
// scratch: memory the check may use for an 8-byte-aligned copy of a tree
// that is only 4-byte aligned (the head passes the boot heap, not yet in use).
// tree_end (may be null): set to the end of the devicetree (its address plus
// its total size, held at the top of the address space) when the check
// accepted the tree and read it, else to 0; the head keeps a relocated copy
// of itself clear of that tree.
uint32_t select_memory_start(uint32_t guess, const void *devicetree, void *scratch, uint32_t scratch_size,
                             uintptr_t *tree_end);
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
