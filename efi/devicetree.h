// The devicetree handed to the kernel, the exit of boot services and the
// virtual mapping of the runtime services.
//
// `finalize_devicetree_and_exit` copies the source tree into a fresh 2 MiB
// buffer (or builds an empty tree there), empties its memory-reservation
// map, writes /chosen with placeholders of final length for the memory-map
// properties, then leaves boot services: the final memory map is read, the
// exit callback fills the placeholders in place and packs the runtime
// descriptors, and ExitBootServices follows (once more after a stale map
// key).  SetVirtualAddressMap then gives the runtime services their
// virtual addresses unless mapping is off.
#ifndef TOVIR_EFI_DEVICETREE_H
#define TOVIR_EFI_DEVICETREE_H

#include <stdint.h>

#include "efi/memory.h"
#include "efi/uefi.h"

namespace efi {

inline constexpr uint32_t new_tree_size = 0x200000;

// Virtual address from which the runtime regions are packed upward.
extern uint64_t runtime_map_base;
// 1: the firmware asks for non-executable runtime data (EFI_PROPERTIES_TABLE);
// the runtime regions then keep their physical addresses.
extern uint8_t runtime_nx_data;

// The datum that `finalize_devicetree_and_exit` passes through
// `leave_boot_services` to `write_memory_map_properties`.
struct exit_callback_context {
  void *runtime_map;             // the first memory map's buffer, reused for the runtime descriptors
  uint32_t runtime_map_capacity; // its size in bytes
  uint32_t *runtime_count_ptr;   // descriptors in runtime_map
  uint32_t new_tree;             // the tree whose /chosen memory-map properties are filled
};

typedef EFI_STATUS (*exit_callback)(const memory_map_request *request, void *datum);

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
// `totalsize`; otherwise it is refused as not valid.
EFI_STATUS finalize_devicetree_and_exit(EFI_HANDLE image, uint32_t *new_tree, uint64_t initrd_addr,
                                        uint64_t initrd_size, const char *cmdline, uint32_t source,
                                        uint32_t source_size, bool *exit_attempted);

// Reads the final map (request fields all non-NULL), runs the callback and
// calls ExitBootServices; after EFI_INVALID_PARAMETER it reads the map once
// more into the same buffer, runs the callback again and tries once more.
// That second read must succeed with a stride of at least 40 bytes
// (EFI_UNSUPPORTED otherwise) and a map that fits the buffer
// (EFI_BUFFER_TOO_SMALL otherwise).  *exit_attempted: as above.
EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request *request, void *datum,
                               exit_callback callback, bool *exit_attempted);

// The exit callback: builds the runtime map from the final map and fills the
// four memory-map properties of /chosen in place.  Calls no boot service.
EFI_STATUS write_memory_map_properties(const memory_map_request *request, void *datum);

// Sets VirtualStart of every runtime descriptor of the map and copies the
// runtime descriptors (none with mapping off) to runtime_map.
void build_runtime_map(void *map, uint32_t map_size, uint32_t descriptor_size, void *runtime_map,
                       uint32_t *count);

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
