// Where the kernel goes under UEFI.
//
// The stub claims 34 MiB of free memory, takes the 2 MiB boundary at or
// just below its start (at most 12 KiB below) or else the next one above as
// the kernel base, keeps the 32 MiB from base + 12 KiB and gives the rest
// back.  The boot core decompresses the kernel to base + 0x8000; the 20 KiB
// between the kept region's start and the kernel hold its first page
// tables.
#ifndef TOVIR_EFI_PLACEMENT_H
#define TOVIR_EFI_PLACEMENT_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

inline constexpr uint32_t kernel_claim_size = 0x2200000;
inline constexpr uint32_t kernel_base_granule = 0x200000;
inline constexpr uint32_t kernel_base_slack = 0x3000;
inline constexpr uint32_t kernel_region_size = 0x2000000;
inline constexpr uint32_t kernel_text_offset = 0x8000;

// On success: *image_addr = kernel base + 0x8000 (the kernel destination),
// *image_size = 0, *reserve_addr and *reserve_size = the kept region.  On
// failure nothing is written and the claim's status is returned.
EFI_STATUS arm_place_kernel(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                            uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL *image);

}  // namespace efi

#endif
