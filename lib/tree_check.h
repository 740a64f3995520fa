// The check of a flattened devicetree that comes from outside, before
// anything reads it through libfdt: checked_tree, shared by the boot core's
// memory-start check, the EFI stub and the fuzz targets; inline, so that each
// is compiled for the processors it runs on.
//
// Why libfdt alone is not trusted with such a tree: its walks (fdt_next_tag,
// and so even fdt_check_full) loop for ever over a property whose length
// wraps the offset back; its word loads fault with the MMU off on blocks off
// their alignment; it refuses a tree that is not 8-byte aligned, which a
// boot loader may pass; and its full check reads through a null pointer on
// some trees older than version 16.  So the header's blocks are first
// checked for alignment and bounds, read byte by byte, and the structure
// block is walked once here, each step forward and inside the block; only
// then does libfdt's full check run, on the tree itself or on an aligned
// copy of the parts in use.
#ifndef TOVIR_LIB_TREE_CHECK_H
#define TOVIR_LIB_TREE_CHECK_H

// libfdt.h first: fdt.h needs the types of the libfdt_env.h it includes.
#include <libfdt.h>
#include <fdt.h>
#include <stdint.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/round.h"

namespace tree_check {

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
constexpr uint32_t devicetree_magic = 0xd00dfeed;

// The blocks that the header describes, each checked to lie inside the
// tree's total size.
struct tree_blocks {
  uint32_t version;
  uint32_t total_size;
  uint32_t struct_offset, struct_size;
  uint32_t strings_offset, strings_size;
  uint32_t reserve_map_offset;
  // What the tree uses of its blocks, found by structure_walk_ends: the
  // reserve map up to its terminating entry, the structure block up to its
  // end tag, the strings block up to the end of the last name used.  Their
  // end, in_use_end, is all that a copy must hold.
  uint32_t reserve_map_end;
  uint32_t struct_used, strings_used;
  uint32_t in_use_end;
};

inline uint32_t header_size_of(uint32_t version) {
  return version < version_with_block_sizes ? FDT_V16_SIZE : FDT_V17_SIZE;
}

// [offset, offset + size) inside [header_size, total): no sum formed.
inline bool block_inside(uint32_t offset, uint32_t size, uint32_t header_size, uint32_t total) {
  return offset >= header_size && offset <= total && size <= total - offset;
}

// Reads the header byte by byte (the tree may be only 4-byte aligned) and
// checks what libfdt relies on: a total size within libfdt's int, the
// reserve map 8-byte and the structure block 4-byte aligned, every block
// inside the total size, a reserve map that ends (an entry of size 0)
// inside it, and blocks that end below the top of the address space, where
// libfdt's sums of the tree's address and an offset would wrap around.
inline bool read_tree_blocks(const uint8_t *tree, tree_blocks *blocks) {
  tree_blocks &b = *blocks;
  b.version = read_be32(tree + header_version);
  b.total_size = read_be32(tree + header_total_size);
  // Trees older than version 16 (full paths as node names, values padded to
  // 8 bytes), which nothing has written for many years, are not read.
  if (b.version < oldest_version_read) return false;
  const uint32_t header_size = header_size_of(b.version);
  if (b.total_size < header_size || b.total_size > max_tree_size) return false;

  b.struct_offset = read_be32(tree + header_struct_offset);
  b.strings_offset = read_be32(tree + header_strings_offset);
  b.reserve_map_offset = read_be32(tree + header_reserve_map_offset);
  if (b.struct_offset % tag_alignment != 0 || b.reserve_map_offset % reserve_map_alignment != 0) return false;
  if (!block_inside(b.struct_offset, 0, header_size, b.total_size) ||
      !block_inside(b.strings_offset, 0, header_size, b.total_size) ||
      !block_inside(b.reserve_map_offset, 0, header_size, b.total_size))
    return false;
  // Version 16 gives no structure-block size: libfdt reads that block up to
  // the end of the tree.  The strings block's size is in both versions'
  // headers; libfdt bounds its reads by it only from version 17 on, but
  // copies only that much when it rewrites a tree (fdt_open_into), so every
  // name must lie inside it.
  const bool sized = b.version >= version_with_block_sizes;
  b.struct_size = sized ? read_be32(tree + header_struct_size) : b.total_size - b.struct_offset;
  b.strings_size = read_be32(tree + header_strings_size);
  if (!block_inside(b.struct_offset, b.struct_size, header_size, b.total_size) ||
      !block_inside(b.strings_offset, b.strings_size, header_size, b.total_size))
    return false;

  uint32_t reserve_end = b.reserve_map_offset;
  for (;;) {
    if (b.total_size - reserve_end < reserve_entry_size) return false;
    const uint8_t *entry = tree + reserve_end;
    reserve_end += reserve_entry_size;
    if (read_be32(entry + 8) == 0 && read_be32(entry + 12) == 0) break;  // its size is 0
  }
  b.reserve_map_end = reserve_end;
  uint32_t declared_end = reserve_end;
  if (b.struct_offset + b.struct_size > declared_end) declared_end = b.struct_offset + b.struct_size;
  if (b.strings_offset + b.strings_size > declared_end) declared_end = b.strings_offset + b.strings_size;
  if (declared_end - 1 > UINTPTR_MAX - reinterpret_cast<uintptr_t>(tree)) return false;
  return true;
}

// Steps through the structure block as libfdt does and accepts it only when
// it begins with the root node, every step moves forward and stays inside
// the block, every property's name lies in the strings block, nodes nest,
// and the walk reaches the end tag at depth 0.  Then no libfdt walk over
// the tree can come back to an offset it has already passed.  libfdt looks
// for the root and its cell counts at offset 0 only: a property or no-op
// before it would make the memory nodes be read with counts the tree does
// not give.  Records what the tree uses of its blocks in `b`.
inline bool structure_walk_ends(const uint8_t *tree, tree_blocks *b) {
  const uint8_t *block = tree + b->struct_offset;
  const uint32_t size = b->struct_size;
  const uint8_t *strings = tree + b->strings_offset;
  uint32_t strings_used = 0;
  if (size < 4 || read_be32(block) != FDT_BEGIN_NODE) return false;
  uint32_t offset = 0;
  uint32_t depth = 0;
  for (;;) {
    if (offset > size || size - offset < 4) return false;
    const uint32_t tag = read_be32(block + offset);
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
        const uint32_t length = read_be32(block + offset);
        const uint32_t name = read_be32(block + offset + 4);
        // The name: a NUL-terminated string inside the strings block.
        if (name >= b->strings_size) return false;
        const void *name_end = memchr(strings + name, 0, b->strings_size - name);
        if (name_end == nullptr) return false;
        const uint32_t name_used = static_cast<uint32_t>(static_cast<const uint8_t *>(name_end) - strings) + 1;
        if (name_used > strings_used) strings_used = name_used;
        offset += 8;
        if (offset > size || length > size - offset) return false;
        offset += length;
        break;
      }
      case FDT_NOP:
        break;
      case FDT_END: {
        if (depth != 0) return false;
        b->struct_used = offset;
        b->strings_used = strings_used;
        uint32_t end = b->reserve_map_end;
        if (b->struct_offset + offset > end) end = b->struct_offset + offset;
        if (b->strings_offset + strings_used > end) end = b->strings_offset + strings_used;
        b->in_use_end = end;
        return true;
      }
      default:
        return false;
    }
    offset = round_up(offset, tag_alignment);
  }
}

// Copies what the tree uses (header, reserve map, structure block and names,
// each at its own offset) to `copy`, in_use_end bytes that must not overlap
// the tree; the copy's header states only that much (total size, block
// sizes), so that libfdt reads nothing beyond.  The gaps between the parts
// are left as they are: nothing reads them.
inline void copy_in_use(const uint8_t *tree, const tree_blocks &b, uint8_t *copy) {
  memcpy(copy, tree, header_size_of(b.version));
  memcpy(copy + b.reserve_map_offset, tree + b.reserve_map_offset, b.reserve_map_end - b.reserve_map_offset);
  memcpy(copy + b.struct_offset, tree + b.struct_offset, b.struct_used);
  memcpy(copy + b.strings_offset, tree + b.strings_offset, b.strings_used);
  write_be32(copy + header_total_size, b.in_use_end);
  write_be32(copy + header_strings_size, b.strings_used);
  if (b.version >= version_with_block_sizes) write_be32(copy + header_struct_size, b.struct_used);
}

// The one check of a tree from outside: its magic word, its header's blocks
// (read_tree_blocks), its structure (structure_walk_ends), then libfdt's
// full check on the tree that `readable`(tree, blocks) gives: the tree
// itself when libfdt may read it in place, or an 8-byte-aligned copy made
// by copy_in_use; nullptr when there is none.  The result: the tree that
// libfdt may read, or nullptr when the tree is refused.
template <typename Readable>
inline const void *checked_tree(const uint8_t *tree, Readable readable) {
  if (read_be32(tree) != devicetree_magic) return nullptr;
  tree_blocks blocks;
  if (!read_tree_blocks(tree, &blocks) || !structure_walk_ends(tree, &blocks)) return nullptr;
  const void *checked = readable(tree, blocks);
  if (checked == nullptr || fdt_check_full(checked, fdt_totalsize(checked)) != 0) return nullptr;
  return checked;
}

}  // namespace tree_check

#endif
