/*
 * Reads a flattened devicetree in place, without copying or allocating. fdt_tree_open checks the
 * header and fills the fdt_tree whose offsets and sizes bound the later reads, so it must return
 * fdt_open_ok before a walk starts. fdt_walk_next then yields one item per call and keeps its
 * position only in the caller's fdt_walk, which lets a property lookup run in the middle of
 * another walk. Names and values handed out point into the blob and hold only as long as it stays
 * unchanged.
 */
#include "tests/qemu/probe/fdt_reader.h"

namespace {

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_header_size = 40;
constexpr uint32_t fdt_max_size = 0x10000000;  // more than any real tree

// Structure-block tokens (devicetree specification, 5.4.1).
constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;
constexpr uint32_t fdt_end = 9;

// Rounds up to the next multiple of 4: 13 gives 16, and 16 stays 16.
uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// Length of the NUL-terminated string at s if its NUL lies before s + max,
// else max (no terminator in range).
uint32_t bounded_length(const char *s, uint32_t max) {
  uint32_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

}  // namespace

uint32_t fdt_cell(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

fdt_open_result fdt_tree_open(fdt_tree *tree, uintptr_t address) {
  const uint8_t *blob = reinterpret_cast<const uint8_t *>(address);
  // The address tests come first, so that nothing is read through a null or misaligned pointer.
  if (address == 0 || (address & 3) != 0 || fdt_cell(blob) != fdt_magic) return fdt_open_no_tree;
  uint32_t total = fdt_cell(blob + 4);
  uint32_t off_struct = fdt_cell(blob + 8);
  uint32_t off_strings = fdt_cell(blob + 12);
  uint32_t version = fdt_cell(blob + 20);
  uint32_t last_compatible = fdt_cell(blob + 24);
  uint32_t size_strings = fdt_cell(blob + 32);
  uint32_t size_struct = fdt_cell(blob + 36);
  // Version 17 (compatible back to 16) is what dtc and QEMU write; it is the
  // first that states the structure block's size.
  if (version < 17 || last_compatible > 17) return fdt_open_bad_header;
  // The upper bound also keeps the later 32-bit sums of offsets and lengths far from wrapping.
  if (total < fdt_header_size || total > fdt_max_size) return fdt_open_bad_header;
  // The offset is compared with total before the subtraction, which would otherwise wrap; adding
  // offset and size instead could overflow with large header values.
  if (off_struct < fdt_header_size || (off_struct & 3) != 0 || off_struct > total ||
      size_struct > total - off_struct)
    return fdt_open_bad_header;
  if (off_strings < fdt_header_size || off_strings > total || size_strings > total - off_strings)
    return fdt_open_bad_header;
  tree->blob = blob;
  tree->total_size = total;
  tree->struct_offset = off_struct;
  tree->struct_size = size_struct;
  tree->strings_offset = off_strings;
  tree->strings_size = size_strings;
  return fdt_open_ok;
}

void fdt_walk_start(fdt_walk *walk) {
  walk->offset = 0;
  walk->depth = 0;
}

fdt_item fdt_walk_next(const fdt_tree *tree, fdt_walk *walk) {
  fdt_item item{};
  // Preset, so that each bare "return item" below reports a malformed block. Those returns leave
  // walk->offset at the offending token, and a further call reports the error again.
  item.kind = fdt_item_error;
  const uint8_t *block = tree->blob + tree->struct_offset;
  for (;;) {
    uint32_t at = walk->offset;
    // Padding can carry the offset past the end of the block, so this is tested before the
    // subtraction.
    if (at > tree->struct_size || tree->struct_size - at < 4) {
      item.kind = fdt_item_end;
      return item;
    }
    uint32_t token = fdt_cell(block + at);
    at += 4;
    switch (token) {
      case fdt_nop:
        walk->offset = at;
        continue;
      case fdt_end:
        item.kind = fdt_item_end;
        return item;
      case fdt_begin_node: {
        const char *name = reinterpret_cast<const char *>(block + at);
        uint32_t n = bounded_length(name, tree->struct_size - at);
        // A name without a NUL inside the block is an error, as is a node nested deeper than
        // fdt_max_depth levels; the deepest node therefore has depth 31.
        if (n == tree->struct_size - at || walk->depth >= fdt_max_depth) return item;
        // Skips the name, its NUL and the padding: with the token at 8 and the name "cpus" at 12,
        // 12 + 4 + 1 = 17 rounds up to 20.
        at = align4(at + n + 1);
        item.kind = fdt_item_begin_node;
        item.name = name;
        item.depth = walk->depth++;
        item.offset = at;
        walk->offset = at;
        return item;
      }
      case fdt_end_node:
        if (walk->depth == 0) return item;
        item.kind = fdt_item_end_node;
        // Decremented before use, so that a node's end carries the same depth as its begin.
        item.depth = --walk->depth;
        walk->offset = at;
        return item;
      case fdt_prop: {
        if (walk->depth == 0 || tree->struct_size - at < 8) return item;
        uint32_t length = fdt_cell(block + at);
        uint32_t name_offset = fdt_cell(block + at + 4);
        at += 8;
        // Both the value and the start of the name must lie inside their blocks before either is
        // used; the name's terminator is checked next, so callers may compare it as a C string.
        if (length > tree->struct_size - at || name_offset >= tree->strings_size) return item;
        const char *name = reinterpret_cast<const char *>(tree->blob + tree->strings_offset + name_offset);
        if (bounded_length(name, tree->strings_size - name_offset) == tree->strings_size - name_offset)
          return item;
        item.kind = fdt_item_property;
        item.depth = walk->depth - 1;
        item.name = name;
        item.value = block + at;
        item.length = length;
        walk->offset = align4(at + length);
        return item;
      }
      default:
        return item;
    }
  }
}

bool fdt_node_property(const fdt_tree *tree, uint32_t node_offset, const char *name, const uint8_t **value,
                       uint32_t *length) {
  // Depth 1 stands for the node itself, since fdt_walk_next rejects a property at depth 0. Any
  // other item, such as a child node, the node's end or an error, ends the search, and value and
  // length are then left as they were.
  fdt_walk walk{node_offset, 1};  // inside the node: its properties come first
  for (;;) {
    fdt_item item = fdt_walk_next(tree, &walk);
    if (item.kind != fdt_item_property) return false;
    if (fdt_name_equal(item.name, name)) {
      *value = item.value;
      *length = item.length;
      return true;
    }
  }
}

bool fdt_name_equal(const char *a, const char *b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  // Equal only if both strings ended together: "reg" against "regs" stops at NUL and 's'.
  return *a == *b;
}

bool fdt_node_name_is(const char *node_name, const char *base_name) {
  while (*base_name && *node_name == *base_name) {
    ++node_name;
    ++base_name;
  }
  // "memory@40000000" matches "memory" because the rest starts with '@'; "memory-map" does not.
  return *base_name == 0 && (*node_name == 0 || *node_name == '@');
}

bool fdt_value_is_text(const uint8_t *value, uint32_t length) {
  // The first byte is tested here because the loop below finds an empty string only by the NUL
  // before it.
  if (length == 0 || value[length - 1] != 0 || value[0] == 0) return false;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    uint8_t c = value[i];
    if (c == 0) {
      if (value[i + 1] == 0) return false;  // empty string inside the list
    } else if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

bool fdt_stringlist_contains(const uint8_t *value, uint32_t length, const char *s) {
  uint32_t at = 0;
  while (at < length) {
    const char *entry = reinterpret_cast<const char *>(value + at);
    uint32_t n = bounded_length(entry, length - at);
    // Tested before the comparison, which relies on the entry's NUL.
    if (n == length - at) return false;  // unterminated
    if (fdt_name_equal(entry, s)) return true;
    at += n + 1;
  }
  return false;
}

uintptr_t fdt_find_compatible_reg(const fdt_tree *tree, const char *compatible) {
  // Indexed by depth: the value that each open node gives for its children's addresses. Siblings
  // overwrite one another's entry, but a node reads only its parent's, at depth - 1.
  uint32_t address_cells[fdt_max_depth + 1];
  fdt_walk walk;
  fdt_walk_start(&walk);
  for (;;) {
    fdt_item item = fdt_walk_next(tree, &walk);
    if (item.kind == fdt_item_end || item.kind == fdt_item_error) return 0;
    if (item.depth > fdt_max_depth) continue;
    if (item.kind == fdt_item_begin_node) {
      // The default, until the walk reaches a #address-cells property of this node. Properties
      // precede child nodes, so the entry is settled before a child uses it.
      address_cells[item.depth] = 2;
      const uint8_t *value;
      uint32_t length;
      if (item.depth == 0 || !fdt_node_property(tree, item.offset, "compatible", &value, &length) ||
          !fdt_stringlist_contains(value, length, compatible))
        continue;
      uint32_t cells = address_cells[item.depth - 1];
      // The first compatible node decides: an unusable "reg" gives 0 rather than a search for
      // another match. The cell count is limited to 1 or 2 before it is multiplied.
      if (!fdt_node_property(tree, item.offset, "reg", &value, &length) || (cells != 1 && cells != 2) ||
          length < 4 * cells)
        return 0;
      if (cells == 2 && fdt_cell(value) != 0) return 0;
      // The low cell is the last one of the address: with two cells, 0x0 0x09000000 gives
      // 0x09000000, read at value + 4.
      return fdt_cell(value + 4 * (cells - 1));
    }
    if (item.kind == fdt_item_property && fdt_name_equal(item.name, "#address-cells") && item.length == 4)
      address_cells[item.depth] = fdt_cell(item.value);
  }
}
