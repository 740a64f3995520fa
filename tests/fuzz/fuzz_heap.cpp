// The boot heap's interface for the fuzzer: every block is a heap block of
// its own and exactly its size, so that the address sanitizer sees the end
// of each record and of the dictionary.  The boot heap itself packs blocks
// into one area, where an overrun would stay unnoticed.
#include <stdint.h>
#include <stdlib.h>

#include "boot/boot.h"

extern "C" {

void *boot_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  return malloc(size != 0 ? static_cast<size_t>(size) : 1);
}

void boot_heap_release(void *block) { free(block); }

}  // extern "C"
