#include "efi/exit.h"

#include <stddef.h>
#include <string.h>

#include "efi/firmware.h"
#include "efi/options.h"
#include "efi/pci.h"
#include "lib/round.h"

namespace efi {

uint64_t runtime_map_base = 0x20000000;
uint8_t runtime_nx_data = 0;

namespace {

constexpr uint64_t granule_64k = 0x10000;
constexpr uint64_t granule_2m = 0x200000;

// Writes VirtualStart of the descriptor at `offset` (through a copy, like
// every descriptor access: the stride need not keep them aligned).
inline void set_virtual_start(void *map, uint32_t offset, uint64_t virtual_start) {
  memcpy(static_cast<uint8_t *>(map) + offset + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &virtual_start,
         sizeof virtual_start);
}

}  // namespace

EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request *request, void *datum,
                               exit_callback callback, bool *exit_attempted) {
  *exit_attempted = false;
  // Before the final map is read: quiescing allocates and frees pool memory.
  if (opt_disable_early_pci_dma != 0) quiesce_pci_dma();

  EFI_STATUS status = fetch_memory_map(request);
  if (status != EFI_SUCCESS) return status;

  status = callback(request, datum);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(*request->buffer);
    return status;
  }

  *exit_attempted = true;
  status = boot_services()->ExitBootServices(image, *request->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed after it was read: read it again into the same buffer
  // (no allocation is allowed any more) and try a second and last time.
  status = reread_memory_map(request);
  if (status != EFI_SUCCESS) return status;
  status = callback(request, datum);
  if (status != EFI_SUCCESS) return status;
  return boot_services()->ExitBootServices(image, *request->map_key);
}

void build_runtime_map(void *map, uint32_t map_size, uint32_t descriptor_size, void *runtime_map, uint32_t *count) {
  uint64_t base = runtime_map_base;
  *count = 0;
  auto *out = static_cast<uint8_t *>(runtime_map);
  for (auto it = memory_map_view(map, map_size, descriptor_size).begin(); it; ++it) {
    const EFI_MEMORY_DESCRIPTOR d = *it;
    if (!is_runtime(d)) continue;
    set_virtual_start(map, it.offset(), d.PhysicalStart);
    if (opt_novamap) continue;
    if (!runtime_nx_data) {
      // Keep each region's offset within its 64 KiB granule, and the 2 MiB
      // alignment of a region that starts on and spans 2 MiB.
      const uint64_t size = (d.NumberOfPages << EFI_PAGE_SHIFT) + (d.PhysicalStart & (granule_64k - 1));
      if ((d.PhysicalStart & (granule_2m - 1)) == 0 && size >= granule_2m) {
        base = round_up(base, granule_2m);
      } else {
        base = round_up(base, granule_64k);
      }
      set_virtual_start(map, it.offset(), base + (d.PhysicalStart & (granule_64k - 1)));
      base += size;
    }
    memcpy(out, static_cast<const uint8_t *>(map) + it.offset(), descriptor_size);
    out += descriptor_size;
    ++*count;
  }
}

void map_runtime_services(const memory_map_read &final_map, void *runtime_map, uint32_t count) {
  if (opt_novamap) return;
  const EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
      count * final_map.descriptor_size, final_map.descriptor_size, final_map.descriptor_version,
      static_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map));
  if (status == EFI_SUCCESS) return;
  for (auto it = final_map.view().begin(); it; ++it)
    if (is_runtime(*it)) set_virtual_start(final_map.buffer, it.offset(), 0);
}

}  // namespace efi
