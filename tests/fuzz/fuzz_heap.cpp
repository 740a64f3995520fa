// The decoder's memory for the fuzzer: every block is a malloc block of its
// own and exactly its size, so that the address sanitizer sees the end of
// each record and of the dictionary.  The boot heap packs blocks into one
// area, where an overrun would stay unnoticed.
#include <stdint.h>
#include <stdlib.h>

#include "xz/xz.h"

extern "C" {

void *xz_memory_alloc(int32_t size) {
  if (size < 0) return nullptr;
  return malloc(size != 0 ? static_cast<size_t>(size) : 1);
}

void xz_memory_release(void *block) { free(block); }

}  // extern "C"
