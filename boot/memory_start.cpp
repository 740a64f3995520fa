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
// The tree comes from outside and libfdt trusts more of it than a boot may:
// its walks loop for ever over a property whose length wraps the offset
// back, and with the MMU off its word loads fault on a structure block that
// is not 4-byte aligned.  So before libfdt sees the tree, the header's
// blocks are checked for alignment and bounds and the structure block is
// walked once here, each step forward and inside the block; only then does
// libfdt's full check run.  libfdt also refuses a tree that is not 8-byte
// aligned, which a boot loader may pass (it need only align to 4): such a
// tree is read from an 8-byte-aligned copy of the part that libfdt reads,
// made in the scratch area (the boot heap, not yet in use) when it fits.
#include <libfdt.h>
#include <string.h>

#include "boot/boot.h"

namespace {

constexpr uint32_t devicetree_magic = 0xd00dfeed;
constexpr uint32_t memory_start_granule_mask = 0x1fffff;  // 2 MiB - 1
// Counts above this describe entries the check cannot read.
constexpr uint32_t max_cell_count = 2;
// libfdt's alignment rules: the tree itself, the reserve map and the
// structure block's tags.
constexpr uintptr_t tree_alignment = 8;
constexpr uint32_t reserve_map_alignment = 8;
constexpr uint32_t tag_alignment = 4;
// libfdt takes sizes and offsets as int.
constexpr uint32_t max_tree_size = 0x7fffffff;
// Byte offsets of the header's fields.
constexpr uint32_t header_total_size = 4;
constexpr uint32_t header_struct_offset = 8;
constexpr uint32_t header_strings_offset = 12;
constexpr uint32_t header_reserve_map_offset = 16;
constexpr uint32_t header_version = 20;
constexpr uint32_t header_strings_size = 32;
constexpr uint32_t header_struct_size = 36;
// The first version whose header holds the structure block's size, and from
// which libfdt bounds the strings block by its size (before: by the tree's
// end); and the oldest version read at all (the first whose node names are
// not full paths and whose property values are not padded to 8 bytes).
constexpr uint32_t version_with_block_sizes = 17;
constexpr uint32_t oldest_version_read = 16;
constexpr uint32_t reserve_entry_size = 16;

uint32_t load_be32(const uint8_t *bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

void store_be32(uint8_t *bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// The blocks that the header describes, each checked to lie inside the
// tree's total size.
struct tree_blocks {
  uint32_t version;
  uint32_t total_size;
  uint32_t struct_offset, struct_size;
  uint32_t strings_offset, strings_size;
  uint32_t reserve_map_offset;
  uint32_t extent;  // the end of what libfdt reads: the last block's end
};

uint32_t header_size_of(uint32_t version) {
  return version < version_with_block_sizes ? FDT_V16_SIZE : FDT_V17_SIZE;
}

// [offset, offset + size) inside [header_size, total): no sum formed.
bool block_inside(uint32_t offset, uint32_t size, uint32_t header_size, uint32_t total) {
  return offset >= header_size && offset <= total && size <= total - offset;
}

// Reads the header byte by byte (the tree may be only 4-byte aligned) and
// checks what libfdt relies on: a total size within libfdt's int, the
// reserve map 8-byte and the structure block 4-byte aligned, every block
// inside the total size, a reserve map that ends (an entry of size 0)
// inside it, and blocks that end below the top of the address space, where
// libfdt's sums of the tree's address and an offset would wrap around.
bool read_tree_blocks(const uint8_t *tree, tree_blocks *blocks) {
  tree_blocks b{};
  b.version = load_be32(tree + header_version);
  b.total_size = load_be32(tree + header_total_size);
  // libfdt's full check reads through a null pointer on some trees older
  // than version 16, whose layout (full paths as node names, values padded
  // to 8 bytes) nothing has written for many years: such a tree is not read.
  if (b.version < oldest_version_read) return false;
  const uint32_t header_size = header_size_of(b.version);
  if (b.total_size < header_size || b.total_size > max_tree_size) return false;

  b.struct_offset = load_be32(tree + header_struct_offset);
  b.strings_offset = load_be32(tree + header_strings_offset);
  b.reserve_map_offset = load_be32(tree + header_reserve_map_offset);
  if (b.struct_offset % tag_alignment != 0 || b.reserve_map_offset % reserve_map_alignment != 0) return false;
  if (!block_inside(b.struct_offset, 0, header_size, b.total_size) ||
      !block_inside(b.strings_offset, 0, header_size, b.total_size) ||
      !block_inside(b.reserve_map_offset, 0, header_size, b.total_size))
    return false;
  // Before version 17 libfdt reads both blocks up to the end of the tree.
  const bool sized = b.version >= version_with_block_sizes;
  b.struct_size = sized ? load_be32(tree + header_struct_size) : b.total_size - b.struct_offset;
  b.strings_size = sized ? load_be32(tree + header_strings_size) : b.total_size - b.strings_offset;
  if (!block_inside(b.struct_offset, b.struct_size, header_size, b.total_size) ||
      !block_inside(b.strings_offset, b.strings_size, header_size, b.total_size))
    return false;

  uint32_t reserve_end = b.reserve_map_offset;
  for (;;) {
    if (b.total_size - reserve_end < reserve_entry_size) return false;
    const uint8_t *entry = tree + reserve_end;
    reserve_end += reserve_entry_size;
    if (load_be32(entry + 8) == 0 && load_be32(entry + 12) == 0) break;  // its size is 0
  }
  b.extent = reserve_end;
  if (b.struct_offset + b.struct_size > b.extent) b.extent = b.struct_offset + b.struct_size;
  if (b.strings_offset + b.strings_size > b.extent) b.extent = b.strings_offset + b.strings_size;
  if (b.extent - 1 > UINTPTR_MAX - reinterpret_cast<uintptr_t>(tree)) return false;
  *blocks = b;
  return true;
}

// Steps through the structure block as libfdt does and accepts it only when
// it begins with the root node, every step moves forward and stays inside
// the block, nodes nest, and the walk reaches the end tag at depth 0.  Then
// no libfdt walk over the tree can come back to an offset it has already
// passed.  libfdt looks for the root and its cell counts at offset 0 only: a
// property or no-op before it would make the memory nodes be read with
// counts the tree does not give.
bool structure_walk_ends(const uint8_t *tree, const tree_blocks &b) {
  const uint8_t *block = tree + b.struct_offset;
  const uint32_t size = b.struct_size;
  if (size < 4 || load_be32(block) != FDT_BEGIN_NODE) return false;
  uint32_t offset = 0;
  uint32_t depth = 0;
  for (;;) {
    if (offset > size || size - offset < 4) return false;
    const uint32_t tag = load_be32(block + offset);
    offset += 4;
    switch (tag) {
      case FDT_BEGIN_NODE: {
        const void *end = memchr(block + offset, 0, size - offset);
        if (end == nullptr) return false;
        offset = static_cast<uint32_t>(static_cast<const uint8_t *>(end) - block) + 1;
        ++depth;
        break;
      }
      case FDT_END_NODE:
        if (depth == 0) return false;
        --depth;
        break;
      case FDT_PROP: {
        if (size - offset < 8) return false;  // length and name offset
        const uint32_t length = load_be32(block + offset);
        offset += 8;
        if (offset > size || length > size - offset) return false;
        offset += length;
        break;
      }
      case FDT_NOP:
        break;
      case FDT_END:
        return depth == 0;
      default:
        return false;
    }
    offset = (offset + tag_alignment - 1) & ~(tag_alignment - 1);
  }
}

// The tree as libfdt may read it: the tree itself when it is 8-byte aligned,
// else a copy of its first b.extent bytes in the scratch area when they fit
// there and the tree does not overlap it (the copy's total size is set to
// the extent, so libfdt reads nothing beyond); nullptr when neither.
const void *readable_tree(const uint8_t *tree, const tree_blocks &b, void *scratch, uint32_t scratch_size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(tree);
  if (address % tree_alignment == 0) return tree;
  if (address % tag_alignment != 0 || scratch == nullptr) return nullptr;
  uintptr_t copy = reinterpret_cast<uintptr_t>(scratch);
  const uintptr_t skip = (tree_alignment - copy % tree_alignment) % tree_alignment;
  if (scratch_size < skip || b.extent > scratch_size - skip) return nullptr;
  copy += skip;
  // Two ranges of the same length overlap when their starts lie closer than
  // that length (compared as a distance: an end may lie at 4 GiB).
  if ((address > copy ? address - copy : copy - address) < b.extent) return nullptr;
  auto *bytes = reinterpret_cast<uint8_t *>(copy);
  memcpy(bytes, tree, b.extent);
  store_be32(bytes + header_total_size, b.extent);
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

}  // namespace

extern "C" uint32_t read_root_cell_count(const void *devicetree, const char *name) {
  if (devicetree == nullptr) return 1;
  const int root = fdt_path_offset(devicetree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void *value = fdt_getprop(devicetree, root, name, &length);
  if (value == nullptr || length < 4) return 1;
  return load_be32(static_cast<const uint8_t *>(value));
}

extern "C" uint32_t select_memory_start(uint32_t guess, const void *devicetree, void *scratch,
                                       uint32_t scratch_size) {
  if (devicetree == nullptr) return guess;
  const auto *tree = static_cast<const uint8_t *>(devicetree);
  if (load_be32(tree) != devicetree_magic) return guess;
  tree_blocks blocks;
  if (!read_tree_blocks(tree, &blocks) || !structure_walk_ends(tree, blocks)) return guess;
  devicetree = readable_tree(tree, blocks, scratch, scratch_size);
  if (devicetree == nullptr) return guess;
  if (fdt_check_full(devicetree, devicetree == tree ? blocks.total_size : blocks.extent) != 0) return guess;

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
      const uint64_t size = size_cells == 1 ? load_be32(size_cell)
                                            : (uint64_t{load_be32(size_cell)} << 32) | load_be32(size_cell + 4);
      if (size == 0) continue;
      if (address_cells == 2 && load_be32(entry) != 0) continue;  // at or above 4 GiB
      const uint32_t base = load_be32(size_cell - 4);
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
  return ((lowest - 1) | memory_start_granule_mask) + 1;
}
