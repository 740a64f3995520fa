// The exit of boot services and the virtual mapping of the runtime
// services: the last steps under the firmware's boot services.
//
// `leave_boot_services` reads the final memory map, lets its caller's
// callback fill what must describe that map (the devicetree's /chosen
// properties and the runtime map, efi/devicetree.cpp) and calls
// ExitBootServices, once more after a stale map key.  `build_runtime_map`
// gives every runtime region its virtual address and collects the runtime
// descriptors; `map_runtime_services` hands them to SetVirtualAddressMap
// unless mapping is off.
#ifndef TOVIR_EFI_EXIT_H
#define TOVIR_EFI_EXIT_H

#include <stdint.h>

#include "efi/memory.h"
#include "efi/options.h"
#include "efi/uefi.h"

namespace efi {

// Virtual address from which the runtime regions are packed upward.
extern uint64_t runtime_map_base;
// 1: the firmware asks for non-executable runtime data (EFI_PROPERTIES_TABLE);
// the runtime regions then keep their physical addresses.
extern uint8_t runtime_nx_data;

typedef EFI_STATUS (*exit_callback)(const memory_map_request *request, void *datum);

// Reads the final map (request fields all non-NULL), runs the callback and
// calls ExitBootServices; after EFI_INVALID_PARAMETER it reads the map once
// more into the same buffer (`reread_memory_map`, with the checks of every
// map read), runs the callback again and tries once more.
//
// *exit_attempted becomes true once ExitBootServices has been called, even
// when it failed.  From then on UEFI allows no boot service but
// GetMemoryMap and ExitBootServices, so a failure after it comes back
// without console output or releases, and the caller must make none either.
EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request *request, void *datum,
                               exit_callback callback, bool *exit_attempted);

inline bool is_runtime(const EFI_MEMORY_DESCRIPTOR &d) { return (d.Attribute & EFI_MEMORY_RUNTIME) != 0; }

// Whether the runtime descriptors of a map (none with mapping off) fit in a
// runtime map of `capacity` bytes.  Inline: its one caller, the exit
// callback, walks the map anyway.
inline bool runtime_map_fits(const memory_map_view &map, uint32_t capacity) {
  if (opt_novamap != 0) return true;
  uint32_t runtime = 0;
  for (auto it = map.begin(); it; ++it)
    if (is_runtime(*it)) ++runtime;
  // A map with a runtime descriptor has a stride of at least 40 bytes.
  return runtime == 0 || runtime <= capacity / map.descriptor_size();
}

// Sets VirtualStart of every runtime descriptor of the map and copies the
// runtime descriptors (none with mapping off) to runtime_map.
void build_runtime_map(void *map, uint32_t map_size, uint32_t descriptor_size, void *runtime_map,
                       uint32_t *count);

// After the exit: SetVirtualAddressMap over the `count` descriptors of
// runtime_map (the final map's stride and version), unless mapping is off.
// When the firmware refuses, VirtualStart becomes 0 in every runtime
// descriptor of the final map, which tells the kernel that the runtime
// services were not mapped.  Prints nothing: the console has gone with
// boot services.
void map_runtime_services(const memory_map_read &final_map, void *runtime_map, uint32_t count);

}  // namespace efi

#endif
