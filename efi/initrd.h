// The initial RAM disk, from whatever firmware component or boot loader
// offers it: EFI_LOAD_FILE2_PROTOCOL on a handle whose device path is the
// vendor media node TOVIR_EFI_INITRD_MEDIA_GUID.  No such handle means no
// initrd, which is not an error.
#ifndef TOVIR_EFI_INITRD_H
#define TOVIR_EFI_INITRD_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// 5568e427-68fc-4f3d-ac74-ca555231cc68
constexpr EFI_GUID TOVIR_EFI_INITRD_MEDIA_GUID =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

// The hard limit that the run order passes: 512 MiB above the kernel
// destination taken down to a 4 MiB boundary.  For destinations at or
// above 0xe0000000 the sum would wrap into low memory; it saturates at
// 0xffffffff (the top of the 32-bit space) instead.
inline uint32_t initrd_hard_limit(uint32_t destination) {
  const uint64_t limit = static_cast<uint64_t>(destination & ~0x3fffffu) + 0x20000000u;
  return limit > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(limit);
}

// Loads the initrd into whole pages of EfiLoaderData that lie below
// `hard_limit`, and stores their address and the byte count delivered.
// `image` and `soft_limit` are not used.
//   EFI_SUCCESS            loaded; or no provider (address and size 0)
//   EFI_INVALID_PARAMETER  an output place is NULL
//   EFI_LOAD_ERROR         the provider did not answer as LoadFile2 must,
//                          or delivered no bytes at all
//   other                  the failing service's status (outputs untouched)
// On every failure nothing stays allocated.  *allocated receives the byte
// count that the pages were claimed for (the size the provider first
// reported, at least *size; 0 without an initrd): a caller that gives the
// pages back releases that many bytes.
EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *address, uint32_t *size,
                                       uint32_t soft_limit, uint32_t hard_limit, uint32_t *allocated);

}  // namespace efi

#endif
