// The devicetree handed to the kernel, and the step that ends with the exit
// of boot services.
//
// `finalize_devicetree_and_exit` copies the source tree into a fresh 2 MiB
// buffer (or builds an empty tree there), empties its memory-reservation
// map, writes /chosen with placeholders of final length for the memory-map
// properties, then leaves boot services (efi/exit.h): the final memory map
// is read, the exit callback here fills the placeholders in place and
// packs the runtime descriptors, and ExitBootServices follows (once more
// after a stale map key).  SetVirtualAddressMap then gives the runtime
// services their virtual addresses unless mapping is off.
#ifndef TOVIR_EFI_DEVICETREE_H
#define TOVIR_EFI_DEVICETREE_H

#include <stdint.h>

#include "efi/exit.h"
#include "efi/memory.h"
#include "efi/uefi.h"

namespace efi {

inline constexpr uint32_t new_tree_size = 0x200000;

// The datum that `finalize_devicetree_and_exit` passes through
// `leave_boot_services` to `write_memory_map_properties`.
struct exit_callback_context {
  void *runtime_map;             // the first memory map's buffer, reused for the runtime descriptors
  uint32_t runtime_map_capacity; // its size in bytes
  uint32_t *runtime_count_ptr;   // descriptors in runtime_map
  uint32_t new_tree;             // the tree whose /chosen memory-map properties are filled
};

// Returns EFI_SUCCESS once boot services have ended (the runtime services
// mapped or not); the first map read's status when that fails before
// anything was allocated; else EFI_LOAD_ERROR.  *new_tree holds the tree's
// address as soon as it is allocated; on failure the tree has already been
// released and the caller must not release it.
//
// *exit_attempted becomes true once ExitBootServices has been called, even
// when it failed.  From then on UEFI allows no boot service but
// GetMemoryMap and ExitBootServices, so a failure after it comes back
// without console output or releases, and the caller must make none either.
//
// A source tree must be 8-byte aligned, its header and its whole structure
// must pass libfdt's checks, and a non-zero source size must cover its
// `totalsize`; otherwise it is refused as not valid.  One whose `totalsize`
// exceeds the new tree's size is opened from the parts it uses (when they
// fit), as a tree read from an aligned copy is.
EFI_STATUS finalize_devicetree_and_exit(EFI_HANDLE image, uint32_t *new_tree, uint64_t initrd_addr,
                                        uint64_t initrd_size, const char *cmdline, uint32_t source,
                                        uint32_t source_size, bool *exit_attempted);

// The exit callback: builds the runtime map from the final map and fills the
// four memory-map properties of /chosen in place.  Calls no boot service.
EFI_STATUS write_memory_map_properties(const memory_map_request *request, void *datum);

// The firmware's devicetree configuration table when it is valid (its
// totalsize to *size), else NULL.  Valid: it lies, header and `totalsize`,
// in memory that the memory map describes as readable, is 4-byte aligned,
// and passes the structural walk and libfdt's full check.  libfdt reads
// only 8-byte-aligned trees: a tree that is only 4-byte aligned is checked
// and returned as an aligned copy of the parts it uses, in pool memory
// (EfiLoaderData), and *copied becomes true: the caller owns that copy; the
// firmware's own table is never released.
void *find_configuration_devicetree(uint32_t *size, bool *copied);

}  // namespace efi

#endif
