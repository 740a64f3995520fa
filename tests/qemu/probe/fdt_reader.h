// A small reader of flattened devicetrees (big-endian, magic 0xd00dfeed),
// independent of libfdt so that the probe checks the devicetree that it was
// handed with code of its own.  Every read is bounded by the header's sizes
// and done one byte at a time (the tree may sit at any address).
#ifndef TOVIR_TESTS_QEMU_PROBE_FDT_READER_H
#define TOVIR_TESTS_QEMU_PROBE_FDT_READER_H

#include <stdint.h>

struct fdt_tree {
  const uint8_t *blob;
  uint32_t total_size;
  uint32_t struct_offset;   // structure block, relative to blob
  uint32_t struct_size;
  uint32_t strings_offset;  // strings block, relative to blob
  uint32_t strings_size;
};

enum fdt_open_result : uint32_t {
  fdt_open_ok,
  fdt_open_no_tree,     // no magic at the address (or address 0)
  fdt_open_bad_header,  // magic present, sizes or version unusable
};

fdt_open_result fdt_tree_open(fdt_tree *tree, uintptr_t address);

enum fdt_item_kind : uint32_t {
  fdt_item_begin_node,
  fdt_item_end_node,
  fdt_item_property,
  fdt_item_end,    // FDT_END, or the end of the structure block
  fdt_item_error,  // malformed structure block
};

// One token of the structure block.  depth is the node's depth (root 0); for
// a property, the depth of the node that holds it.  For begin_node, offset
// is where the node's properties start (for fdt_node_property).
struct fdt_item {
  fdt_item_kind kind;
  uint32_t depth;
  const char *name;
  const uint8_t *value;
  uint32_t length;
  uint32_t offset;
};

constexpr uint32_t fdt_max_depth = 32;

struct fdt_walk {
  uint32_t offset;  // next token, relative to the structure block
  uint32_t depth;   // nodes open
};

void fdt_walk_start(fdt_walk *walk);
fdt_item fdt_walk_next(const fdt_tree *tree, fdt_walk *walk);

// Looks up a property of the node whose properties start at node_offset
// (fdt_item::offset of its begin_node).  Returns false when absent.
bool fdt_node_property(const fdt_tree *tree, uint32_t node_offset, const char *name, const uint8_t **value,
                       uint32_t *length);

// Big-endian 32-bit cell at p.
uint32_t fdt_cell(const uint8_t *p);

// True when the value is one or more printable NUL-terminated strings.
bool fdt_value_is_text(const uint8_t *value, uint32_t length);

// True when the string list value holds the string s.
bool fdt_stringlist_contains(const uint8_t *value, uint32_t length, const char *s);

bool fdt_name_equal(const char *a, const char *b);

// True for "NAME" and "NAME@unit".
bool fdt_node_name_is(const char *node_name, const char *base_name);

// The first node (below the root) compatible with `compatible`: the first
// address of its "reg", read with its parent's #address-cells (1 or 2; the
// devicetree default is 2).  0 when there is none, when "reg" is too short,
// or when the address lies at or above 4 GiB (unreachable with the MMU off).
uintptr_t fdt_find_compatible_reg(const fdt_tree *tree, const char *compatible);

#endif
