// Memory services of the EFI stub over the firmware's allocator.
//
// Three ways to take memory: pages below an address limit (devicetree
// files, the initrd, the new devicetree), pages at the first free place of
// the memory map that fits (the kernel region), and pool buffers for the
// memory map itself.  Addresses are 32-bit physical addresses, used directly
// as pointers; the memory map itself carries 64-bit addresses.
//
// These routines print nothing (except `move_image_to`) and pass every
// firmware status back unchanged: their callers own the error lines.
#ifndef TOVIR_EFI_MEMORY_H
#define TOVIR_EFI_MEMORY_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// Where one memory-map read is asked for and answered: six pointers to the
// caller's variables, which `fetch_memory_map` fills.
struct memory_map_request {
  void **buffer;                 // on success: the pool buffer (EfiLoaderData) holding the map
  uint32_t *memory_map_size;     // always: bytes of the map that GetMemoryMap wrote
  uint32_t *descriptor_size;     // always: the map's stride as the firmware reports it
  uint32_t *descriptor_version;  // on success, unless NULL
  uint32_t *map_key;             // on success, unless NULL: the key for ExitBootServices
  uint32_t *buffer_size;         // always: bytes allocated for the buffer
};

// Fields of EFI_MEMORY_DESCRIPTOR as the stub reads them from a map whose
// stride may exceed the record (little-endian offsets).
inline constexpr uint32_t memory_descriptor_min_size = 40;

// Reads the memory map into a fresh pool buffer with room for at least 8
// more descriptors, so that a second read into the same buffer still fits
// after a few changes of the map.  Returns EFI_SUCCESS, or the status of
// the AllocatePool or GetMemoryMap call that failed (then nothing stays
// allocated).  A firmware whose successful answer reports a descriptor size
// below 40 bytes gets EFI_UNSUPPORTED.
EFI_STATUS fetch_memory_map(const memory_map_request *request);

// Reads the map again into the buffer of an earlier `fetch_memory_map`
// (*request->buffer, *request->buffer_size bytes), with no allocation and
// no FreePool, as the exit of boot services must after a stale map key.
// The same checks as every read: EFI_UNSUPPORTED for a stride below 40
// bytes, EFI_BUFFER_TOO_SMALL for a map larger than the buffer (there is no
// growing now), or the status of the GetMemoryMap call; the buffer stays
// the caller's either way.
EFI_STATUS reread_memory_map(const memory_map_request *request);

// True when a whole descriptor lies at `offset` of a map of map_size bytes:
// walks over a map stop before a partial descriptor at its end.
inline bool descriptor_fits(uint32_t offset, uint32_t map_size, uint32_t descriptor_size) {
  return offset < map_size && descriptor_size <= map_size - offset;
}

// The descriptor at `offset` of a map, read through a copy: the stride
// need not keep descriptors 8-byte aligned.
EFI_MEMORY_DESCRIPTOR read_descriptor(const void *map, uint32_t offset);

// A memory map as one read gave it (map_size bytes, descriptor_size apart),
// walked as whole descriptors read through copies:
//   for (auto it = view.begin(); it; ++it) { const EFI_MEMORY_DESCRIPTOR d = *it; ... }
// A partial descriptor at the end is no descriptor, and a stride below the
// UEFI record (which no successful read gives) makes an empty map.
class memory_map_view {
 public:
  memory_map_view(const void *map, uint32_t map_size, uint32_t descriptor_size)
      : map_(map), map_size_(descriptor_size < memory_descriptor_min_size ? 0 : map_size),
        descriptor_size_(descriptor_size) {}

  // Holds what it walks by value: an iterator outlives the view it came from.
  class iterator {
   public:
    explicit operator bool() const { return descriptor_fits(offset_, map_size_, descriptor_size_); }
    EFI_MEMORY_DESCRIPTOR operator*() const { return read_descriptor(map_, offset_); }
    iterator &operator++() {
      offset_ += descriptor_size_;
      return *this;
    }
    // Byte offset of the descriptor in the map.
    uint32_t offset() const { return offset_; }

   private:
    friend class memory_map_view;
    explicit iterator(const memory_map_view &view)
        : map_(view.map_), map_size_(view.map_size_), descriptor_size_(view.descriptor_size_) {}
    const void *map_;
    uint32_t map_size_;
    uint32_t descriptor_size_;
    uint32_t offset_ = 0;
  };

  iterator begin() const { return iterator(*this); }
  uint32_t descriptor_size() const { return descriptor_size_; }

 private:
  const void *map_;
  uint32_t map_size_;
  uint32_t descriptor_size_;
};

// One read of the memory map into variables of its own: the request that
// `fetch_memory_map` fills, the view of what it read, the buffer's release.
struct memory_map_read {
  void *buffer = nullptr;
  uint32_t map_size = 0, descriptor_size = 0, descriptor_version = 0, map_key = 0, buffer_size = 0;

  memory_map_request request() {
    return {&buffer, &map_size, &descriptor_size, &descriptor_version, &map_key, &buffer_size};
  }
  EFI_STATUS fetch() {
    const memory_map_request r = request();
    return fetch_memory_map(&r);
  }
  memory_map_view view() const { return {buffer, map_size, descriptor_size}; }
  // FreePool of the buffer of a successful read.
  void release();
};

// Whether a firmware guarantees that memory of `type` can be read: RAM that
// it hands out or keeps with an ordinary mapping.
bool readable_memory_type(uint32_t type);

// The end of the stretch of readable memory (of a type that
// `readable_memory_type` accepts) that holds `address` without a gap in the
// map, at most 4 GiB; `address` itself when no such descriptor holds it.
// The stretch may span adjacent descriptors in any order.
uint64_t readable_memory_end(const memory_map_view &map, uint64_t address);

// True when the map describes every byte of [start, start + size) as
// readable memory, all below 4 GiB: bytes that can be read without a
// fault.  The range may span adjacent descriptors in any order.
bool memory_map_covers(const memory_map_view &map, uint64_t start, uint64_t size);

// Allocates whole pages of EfiLoaderData covering `size` bytes, lying wholly
// at or below `max`.  *address is written only on success.
EFI_STATUS claim_pages_below(uint32_t size, uint32_t *address, uint32_t max);

// Frees the pages covering `size` bytes from `address`; size 0 does nothing.
void release_page_span(uint32_t size, uint32_t address);

// Allocates `size` bytes of EfiLoaderData pages at the first place, in
// memory-map order, where an `align`-aligned start at or above `min` fits in
// conventional memory below 4 GiB.  `align` is a power of two; values below
// 4096 count as 4096.  Returns EFI_SUCCESS, EFI_NOT_FOUND, the status of the
// map read, or EFI_INVALID_PARAMETER for a size of 0 or within 4 KiB of
// 4 GiB or an align that is not a power of two.  *address is written only
// on success.
EFI_STATUS claim_first_free_region(uint32_t size, uint32_t align, uint32_t *address, uint32_t min);

// Copies the image at *image_address into a new allocation of alloc_size
// bytes, at `preferred` when that is free, else at the first fitting place
// (align, min), and stores the new address.  The old image is not freed.
EFI_STATUS move_image_to(uint32_t *image_address, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                         uint32_t align, uint32_t min);

// Number of 4 KiB pages that cover `bytes` (no wrap near 4 GiB).
inline uint32_t pages_covering(uint32_t bytes) {
  return (bytes >> EFI_PAGE_SHIFT) + ((bytes & (EFI_PAGE_SIZE - 1)) != 0 ? 1u : 0u);
}

}  // namespace efi

#endif
