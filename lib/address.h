// Physical addresses on a 32-bit machine: where the address space ends, and
// an address turned into a pointer.  The firmware and devicetrees state
// addresses in 64 bits; only those below 4 GiB can be reached.
#ifndef TOVIR_LIB_ADDRESS_H
#define TOVIR_LIB_ADDRESS_H

#include <stdint.h>

// The first address past the 32-bit address space.
constexpr uint64_t four_gib = uint64_t{1} << 32;

// The memory at a physical address below 4 GiB (its low 32 bits are taken).
inline void *address_to_pointer(uint64_t address) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

#endif
