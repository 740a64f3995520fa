// Memory-start check: does the boot loader's devicetree confirm the guessed
// start of RAM?
//
// The head guesses the start of RAM from its running address rounded down to
// 128 MiB.  The guess stands when it lies inside a usable memory range below
// 4 GiB, or when there is no usable devicetree; otherwise the lowest base of
// the ranges, rounded up to 2 MiB, replaces it.
//
// Runs before the head has cleared bss, on the boot stack: no global data of
// its own, string literals reached relative to the program counter.  Every
// cell read lies inside the property it belongs to, and properties are read
// byte by byte.
//
// The tree comes from outside: lib/tree_check.h checks it before libfdt
// reads it.  A tree that is 4- but not 8-byte aligned, which a boot loader
// may pass and libfdt refuses, is read from an 8-byte-aligned copy of the
// parts it uses, made in the scratch area (the boot heap, not yet in use)
// when they fit there.
//
// Where the check reads the tree, it also reports the initrd that /chosen
// names, which the head keeps a relocated copy of itself clear of.  The
// tree's own extent (devicetree_extent_end) needs only its header's first
// two words, so that the head keeps clear of a tree on every processor,
// also of one the check does not read.
#include <libfdt.h>
#include <string.h>

#include "boot/boot.h"
#include "lib/address.h"
#include "lib/byte_order.h"
#include "lib/tree_check.h"

// The head lays out its record of what the loader placed (loader_placed)
// as these ranges.
static_assert(sizeof(uintptr_t) != 4 || sizeof(loader_range) == LOADER_RANGE_SIZE);

namespace {

using namespace tree_check;

constexpr uint32_t memory_start_granule_mask = 0x1fffff;  // 2 MiB - 1
// Counts above this describe entries the check cannot read.
constexpr uint32_t max_cell_count = 2;

// The tree as libfdt may read it: the tree itself when it is 8-byte aligned,
// else a copy of the parts in use (copy_in_use) in the scratch area when
// they fit there and the tree does not overlap them; nullptr when neither.
// Only what the tree uses is read: a header may declare blocks that run
// past the end of RAM.
const void *readable_tree(const uint8_t *tree, const tree_blocks &b, void *scratch, uint32_t scratch_size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(tree);
  if (address % tree_alignment == 0) return tree;
  if (address % tag_alignment != 0 || scratch == nullptr) return nullptr;
  uintptr_t copy = reinterpret_cast<uintptr_t>(scratch);
  const uintptr_t skip = (tree_alignment - copy % tree_alignment) % tree_alignment;
  if (scratch_size < skip || b.in_use_end > scratch_size - skip) return nullptr;
  copy += skip;
  // Two ranges of the same length overlap when their starts lie closer than
  // that length (compared as a distance: an end may lie at 4 GiB).
  if ((address > copy ? address - copy : copy - address) < b.in_use_end) return nullptr;
  auto *bytes = reinterpret_cast<uint8_t *>(copy);
  copy_in_use(tree, b, bytes);
  return bytes;
}

// "device_type" = "memory": the property's value, bounded by its length, is
// the text "memory" with its NUL.  A value without the NUL inside the
// property does not match (it is not read beyond its end).
bool is_memory_node(const void *devicetree, int node) {
  static constexpr char memory_type[] = "memory";
  int length = 0;
  const void *value = fdt_getprop(devicetree, node, "device_type", &length);
  return value != nullptr && length >= static_cast<int>(sizeof memory_type) &&
         memcmp(value, memory_type, sizeof memory_type) == 0;
}

// A /chosen address property: one or two big-endian cells.
bool chosen_address(const void *devicetree, int chosen, const char *name, uint64_t *address) {
  int length = 0;
  const auto *cells = static_cast<const uint8_t *>(fdt_getprop(devicetree, chosen, name, &length));
  if (cells == nullptr) return false;
  if (length == 4) {
    *address = read_be32(cells);
    return true;
  }
  if (length != 8) return false;
  *address = uint64_t{read_be32(cells)} << 32 | read_be32(cells + 4);
  return true;
}

// The initrd that /chosen names: the EFI stub's pair, else the pair that
// QEMU's and other loaders write (the first pair with both properties
// there).  Only a range that holds a byte and ends at or below 4 GiB
// counts; an end at 4 GiB is held at the last address.
loader_range named_initrd(const void *devicetree) {
  const int chosen = fdt_path_offset(devicetree, "/chosen");
  if (chosen < 0) return {};
  uint64_t start = 0, end = 0;
  if (!(chosen_address(devicetree, chosen, "tovir,initrd-start", &start) &&
        chosen_address(devicetree, chosen, "tovir,initrd-end", &end)) &&
      !(chosen_address(devicetree, chosen, "linux,initrd-start", &start) &&
        chosen_address(devicetree, chosen, "linux,initrd-end", &end)))
    return {};
  if (end <= start || end > four_gib) return {};
  return {static_cast<uintptr_t>(start), static_cast<uintptr_t>(end == four_gib ? end - 1 : end)};
}

}  // namespace

extern "C" uintptr_t devicetree_extent_end(const void *devicetree) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(devicetree);
  // The magic word and the total size, both inside the address space.
  if (devicetree == nullptr || address > UINTPTR_MAX - (header_total_size + 4 - 1)) return 0;
  const auto *tree = static_cast<const uint8_t *>(devicetree);
  if (read_be32(tree) != devicetree_magic) return 0;
  const uint32_t total_size = read_be32(tree + header_total_size);
  if (total_size == 0 || total_size - 1 > UINTPTR_MAX - address) return 0;
  const uintptr_t last = address + (total_size - 1);
  return last == UINTPTR_MAX ? last : last + 1;
}

extern "C" uint32_t read_root_cell_count(const void *devicetree, const char *name) {
  if (devicetree == nullptr) return 1;
  const int root = fdt_path_offset(devicetree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void *value = fdt_getprop(devicetree, root, name, &length);
  if (value == nullptr || length < 4) return 1;
  return read_be32(static_cast<const uint8_t *>(value));
}

extern "C" uint32_t select_memory_start(uint32_t guess, const void *devicetree, void *scratch,
                                       uint32_t scratch_size, loader_range *initrd) {
  if (initrd != nullptr) *initrd = {};
  if (devicetree == nullptr) return guess;
  const auto *tree = static_cast<const uint8_t *>(devicetree);
  devicetree = checked_tree(tree, [=](const uint8_t *in_place, const tree_blocks &b) {
    return readable_tree(in_place, b, scratch, scratch_size);
  });
  if (devicetree == nullptr) return guess;
  if (initrd != nullptr) *initrd = named_initrd(devicetree);

  const uint32_t address_cells = read_root_cell_count(devicetree, "#address-cells");
  const uint32_t size_cells = read_root_cell_count(devicetree, "#size-cells");
  // A count of 0 leaves an entry without a base or without a size: such a
  // tree says nothing usable about RAM, like a count the check cannot read.
  if (address_cells == 0 || address_cells > max_cell_count) return guess;
  if (size_cells == 0 || size_cells > max_cell_count) return guess;
  const uint32_t entry_bytes = 4 * (address_cells + size_cells);

  bool found = false;
  uint32_t lowest = 0;
  for (int node = fdt_next_node(devicetree, -1, nullptr); node >= 0;
       node = fdt_next_node(devicetree, node, nullptr)) {
    if (!is_memory_node(devicetree, node)) continue;
    // "tovir,usable-memory" overrides "reg", even when it is too short.
    int length = 0;
    const void *ranges = fdt_getprop(devicetree, node, "tovir,usable-memory", &length);
    if (ranges == nullptr) ranges = fdt_getprop(devicetree, node, "reg", &length);
    if (ranges == nullptr || length < 0) continue;

    // Whole entries only: bytes beyond a multiple of 4 and a partial entry
    // at the end are ignored.
    const uint32_t usable_bytes = static_cast<uint32_t>(length) & ~uint32_t{3};
    const uint8_t *entry = static_cast<const uint8_t *>(ranges);
    for (uint32_t left = usable_bytes; left >= entry_bytes; left -= entry_bytes, entry += entry_bytes) {
      const uint8_t *size_cell = entry + 4 * address_cells;
      const uint64_t size = size_cells == 1 ? read_be32(size_cell)
                                            : (uint64_t{read_be32(size_cell)} << 32) | read_be32(size_cell + 4);
      if (size == 0) continue;
      if (address_cells == 2 && read_be32(entry) != 0) continue;  // at or above 4 GiB
      const uint32_t base = read_be32(size_cell - 4);
      // base <= guess < base + size, without forming the end (it may pass
      // 4 GiB, or 2^64 with a 64-bit size).
      if (guess >= base && uint64_t{guess - base} < size) return guess;
      if (!found || base < lowest) lowest = base;
      found = true;
    }
  }
  if (!found) return guess;
  // Above the last 2 MiB boundary below 4 GiB there is no boundary to round
  // up to: rounding would wrap to 0, where the tree says there is no RAM.
  if (lowest > ~memory_start_granule_mask) return guess;
  return round_up(lowest, memory_start_granule_mask + 1);
}
