// The EFI stub's run order, from the firmware's call to the hand-over.
//
// `uefi_image_entry` (efi/uefi_entry.cpp, image only) rebases the image's
// global-offset table, calls `run_stub` and, when it succeeds, enters the
// boot core with the hand-over that `run_stub` filled in.  Host tests call
// `run_stub` directly against the fake firmware.
#ifndef TOVIR_EFI_STUB_H
#define TOVIR_EFI_STUB_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// Published empty for the kernel under 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2.
struct memreserve_table {
  int32_t size;
  int32_t count;
  uint64_t next;  // physical address of a further record
};
static_assert(sizeof(memreserve_table) == 16);

constexpr EFI_GUID MEMRESERVE_CONFIG_TABLE_GUID =
    EFI_GUID_INIT(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);

// What the boot core is entered with (stub_enters_boot_core's arguments).
struct boot_core_handover {
  uint32_t destination;      // kernel base + 0x8000
  uint32_t devicetree;       // the new tree
  uint32_t devicetree_size;  // its totalsize, host order
};

// Runs every step from the system-table check to the exit of boot services
// and the record of the hand-over state.  EFI_SUCCESS: boot services have
// ended and *handover is filled; the caller must enter the boot core at
// once, calling nothing else.  Any other status is for the firmware: what
// the stub took has been released, except what the kernel's tables keep.
EFI_STATUS run_stub(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table, boot_core_handover *handover);

}  // namespace efi

#endif
