// The boot heap: a bump allocator over the 64 KiB after the boot stack.
//
// Blocks are never reclaimed one by one.  The area becomes free again as a
// whole when the last live block is released.  A failed request still moves
// the next-block pointer, so every later request fails too until the area is
// reset: the XZ decoder takes its three records in one go and treats any NULL
// as "out of memory".
#include "boot/boot.h"
#include "lib/round.h"
#include "xz/xz.h"

extern "C" {

uintptr_t boot_heap_base;
uintptr_t boot_heap_limit;
uintptr_t boot_heap_next;
int32_t boot_heap_live_count;

void *boot_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t start = boot_heap_next != 0 ? boot_heap_next : boot_heap_base;
  start = round_up(start, 4u);
  // The end is compared as a full sum: with 32-bit addresses a request near
  // the top of the address space must not wrap around below the limit.
  const uint64_t end = static_cast<uint64_t>(start) + static_cast<uint32_t>(size);
  if (end >= boot_heap_limit) {
    // Used up to the end of the failed request; a sum past the address space
    // is held at the limit so that it cannot wrap around to a low address.
    boot_heap_next = end > UINTPTR_MAX ? boot_heap_limit : static_cast<uintptr_t>(end);
    return nullptr;
  }
  boot_heap_next = static_cast<uintptr_t>(end);
  ++boot_heap_live_count;
  return reinterpret_cast<void *>(start);
}

void boot_heap_release(void * /*block*/) {
  --boot_heap_live_count;
  if (boot_heap_live_count == 0) boot_heap_next = boot_heap_base;
}

// The boot heap is the XZ decoder's memory: the decoder's two entry points
// are other names of the two routines above.
void *xz_memory_alloc(int32_t size) __attribute__((alias("boot_heap_alloc")));
void xz_memory_release(void *block) __attribute__((alias("boot_heap_release")));

}  // extern "C"
