// Random bytes from the firmware's EFI_RNG_PROTOCOL: a seed table for the
// kernel's random-number generator, and random bytes for the stub itself.
// Neither stops the boot; the protocol is located afresh at each use.
#ifndef TOVIR_EFI_RANDOM_H
#define TOVIR_EFI_RANDOM_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr EFI_GUID RNG_SEED_TABLE_GUID =
    EFI_GUID_INIT(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

// The seed table: a little-endian u32 `seed_size`, then that many bytes.
// Fresh bytes come first, then those carried over from a table that an
// earlier loader left under the same GUID.
constexpr uint32_t rng_seed_header_bytes = 4;
constexpr uint32_t rng_seed_fresh_bytes = 32;
constexpr uint32_t rng_seed_max_carried = 512;

// Fills buffer with `size` bytes from the firmware's default algorithm.
// LocateProtocol's status when there is no RNG protocol (buffer untouched),
// else GetRNG's.  Prints nothing.
EFI_STATUS read_firmware_random(uint32_t size, void *buffer);

// Installs a new seed table (pool memory of type EfiACPIReclaimMemory) with
// 32 fresh bytes (the raw algorithm, or the default one when the raw one is
// not supported) followed by at most 512 bytes of an earlier table, which is
// then wiped and freed.  On failure the configuration is left as it was and
// no part of a new seed stays in memory.
EFI_STATUS publish_random_seed();

}  // namespace efi

#endif
