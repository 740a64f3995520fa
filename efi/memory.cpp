#include "efi/memory.h"

#include <string.h>

#include "efi/console.h"
#include "efi/firmware.h"
#include "lib/address.h"
#include "lib/round.h"

namespace efi {

namespace {

// First guess of the map: 32 descriptors of the UEFI record's size.
constexpr uint32_t first_descriptor_guess = 40;
constexpr uint32_t first_descriptor_count = 32;
// Room for a few more descriptors, so that the map can be read again into
// the same buffer after ExitBootServices refused a stale key.
constexpr uint32_t spare_descriptors = 8;

// One GetMemoryMap call into `buffer`, offering *request->buffer_size
// bytes; the size and stride the firmware reports go to the request.  The
// checks of every map read: EFI_SUCCESS only for a map that can be walked,
// with a stride of at least the UEFI record (a stride of 0 would also leave
// the spare-room division undefined; no conforming firmware reports one:
// EFI_UNSUPPORTED), and that leaves at least `spare` whole descriptors of
// the buffer free (EFI_BUFFER_TOO_SMALL otherwise, as for a map larger than
// the buffer).  EFI_BUFFER_TOO_SMALL from the firmware promises only the
// map size, so there the stride is passed on as it comes.  The map key and
// version are stored on success only.
EFI_STATUS read_memory_map_into(void *buffer, const memory_map_request *request, uint32_t spare) {
  UINTN map_size = *request->buffer_size;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  const EFI_STATUS status = boot_services()->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer),
                                                          &key, &descriptor_size, &version);
  *request->memory_map_size = static_cast<uint32_t>(map_size);
  *request->descriptor_size = static_cast<uint32_t>(descriptor_size);
  if (status != EFI_SUCCESS) return status;
  if (*request->descriptor_size < memory_descriptor_min_size) return EFI_UNSUPPORTED;
  if (*request->memory_map_size > *request->buffer_size ||
      (*request->buffer_size - *request->memory_map_size) / *request->descriptor_size < spare)
    return EFI_BUFFER_TOO_SMALL;
  if (request->map_key != nullptr) *request->map_key = static_cast<uint32_t>(key);
  if (request->descriptor_version != nullptr) *request->descriptor_version = version;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fetch_memory_map(const memory_map_request *request) {
  *request->descriptor_size = first_descriptor_guess;
  *request->memory_map_size = first_descriptor_count * first_descriptor_guess;
  *request->buffer_size = *request->memory_map_size;

  for (;;) {
    void *buffer = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, *request->buffer_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    status = read_memory_map_into(buffer, request, spare_descriptors);
    if (status == EFI_SUCCESS) {
      *request->buffer = buffer;
      return EFI_SUCCESS;
    }
    boot_services()->FreePool(buffer);
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    // Too small, or too little room left: take a larger buffer.
    *request->memory_map_size += spare_descriptors * *request->descriptor_size;
    *request->buffer_size = *request->memory_map_size;
  }
}

EFI_STATUS reread_memory_map(const memory_map_request *request) {
  return read_memory_map_into(*request->buffer, request, 0);
}

EFI_MEMORY_DESCRIPTOR read_descriptor(const void *map, uint32_t offset) {
  EFI_MEMORY_DESCRIPTOR d;
  memcpy(&d, static_cast<const uint8_t *>(map) + offset, sizeof d);
  return d;
}

void memory_map_read::release() { boot_services()->FreePool(buffer); }

bool readable_memory_type(uint32_t type) {
  // What a firmware guarantees readable, type by type.  Not readable:
  // reserved memory (on Arm often secure memory, or memory kept out of
  // every mapping), memory in which errors were found, device registers and
  // I/O port space, PAL code (no Arm firmware has any, so no promise is
  // made for it), and every type this table does not know.
  constexpr bool readable[] = {
      false,  // EfiReservedMemoryType
      true,   // EfiLoaderCode
      true,   // EfiLoaderData
      true,   // EfiBootServicesCode
      true,   // EfiBootServicesData
      true,   // EfiRuntimeServicesCode
      true,   // EfiRuntimeServicesData
      true,   // EfiConventionalMemory
      false,  // EfiUnusableMemory
      true,   // EfiACPIReclaimMemory
      true,   // EfiACPIMemoryNVS
      false,  // EfiMemoryMappedIO
      false,  // EfiMemoryMappedIOPortSpace
      false,  // EfiPalCode
      true,   // EfiPersistentMemory
  };
  static_assert(sizeof readable == EfiMaxMemoryType, "one entry per memory type");
  return type < EfiMaxMemoryType && readable[type];
}

uint64_t readable_memory_end(const memory_map_view &map, uint64_t address) {
  // Step from descriptor to descriptor as long as one holds `address`; each
  // step moves it forward, so the walk ends.
  for (bool moved = true; moved && address < four_gib;) {
    moved = false;
    for (auto it = map.begin(); it; ++it) {
      const EFI_MEMORY_DESCRIPTOR d = *it;
      if (!readable_memory_type(d.Type) || d.PhysicalStart > address) continue;
      const uint64_t bytes =
          d.NumberOfPages >= (1ull << (64 - EFI_PAGE_SHIFT)) ? ~0ull : d.NumberOfPages << EFI_PAGE_SHIFT;
      const uint64_t d_end = d.PhysicalStart + bytes < d.PhysicalStart ? ~0ull : d.PhysicalStart + bytes;
      if (address < d_end) {
        address = d_end;
        moved = true;
      }
    }
  }
  return address < four_gib ? address : four_gib;
}

bool memory_map_covers(const memory_map_view &map, uint64_t start, uint64_t size) {
  if (start > four_gib || size > four_gib - start) return false;
  return readable_memory_end(map, start) >= start + size;
}

EFI_STATUS claim_pages_below(uint32_t size, uint32_t *address, uint32_t max) {
  const uint32_t pages = pages_covering(size);
  // The last byte of the highest whole page that ends at or below max + 1;
  // for max 0xffffffff the sum wraps and the limit is 0xffffffff.
  EFI_PHYSICAL_ADDRESS limit = round_down(max + 1u, EFI_PAGE_SIZE) - 1u;
  const EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &limit);
  if (status == EFI_SUCCESS) *address = static_cast<uint32_t>(limit);
  return status;
}

void release_page_span(uint32_t size, uint32_t address) {
  if (size == 0) return;
  boot_services()->FreePages(address, pages_covering(size));
}

EFI_STATUS claim_first_free_region(uint32_t size, uint32_t align, uint32_t *address, uint32_t min) {
  if (size == 0 || size > 0u - EFI_PAGE_SIZE || (align & (align - 1)) != 0) return EFI_INVALID_PARAMETER;

  memory_map_read map;
  const EFI_STATUS status = map.fetch();
  if (status != EFI_SUCCESS) return status;

  const uint32_t pages = pages_covering(size);
  const uint64_t bytes = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
  if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;

  bool claimed = false;
  for (auto it = map.view().begin(); it && !claimed; ++it) {
    const EFI_MEMORY_DESCRIPTOR d = *it;
    if (d.Type != EfiConventionalMemory) continue;
    if (d.NumberOfPages < pages) continue;
    uint64_t start = d.PhysicalStart > min ? d.PhysicalStart : min;
    start = round_up(start, align);
    const uint64_t end = d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
    if (start + bytes > end) continue;
    // The stub hands out 32-bit addresses: memory at or above 4 GiB does
    // not count as a place that fits.
    if (start + bytes > four_gib) continue;
    EFI_PHYSICAL_ADDRESS at = start;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at) == EFI_SUCCESS) {
      *address = static_cast<uint32_t>(at);
      claimed = true;
    }
  }
  map.release();
  return claimed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS move_image_to(uint32_t *image_address, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                         uint32_t align, uint32_t min) {
  if (image_address == nullptr || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
    return EFI_INVALID_PARAMETER;

  EFI_PHYSICAL_ADDRESS at = preferred;
  uint32_t new_address = preferred;
  if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_covering(alloc_size), &at) !=
      EFI_SUCCESS) {
    const EFI_STATUS status = claim_first_free_region(alloc_size, align, &new_address, min);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(address_to_pointer(new_address), address_to_pointer(*image_address), image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}

}  // namespace efi
