// select_memory_start and read_root_cell_count over real devicetrees: each
// case's source text is compiled by dtc while the test runs, and the blob is
// handed over in a buffer of exactly its size, so that AddressSanitizer sees
// any read beyond the tree.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "boot/boot.h"
#include "tests/host/dtc.h"

namespace {

// The blob of "/dts-v1/; / { ROOT };".
std::vector<uint8_t> compile_tree(const std::string &root) {
  return compile_dts("/dts-v1/;\n/ {\n" + root + "\n};\n");
}

// The tree in a heap buffer of its exact size.
struct tree_buffer {
  explicit tree_buffer(const std::vector<uint8_t> &blob) : bytes(new uint8_t[blob.size()]), size(blob.size()) {
    memcpy(bytes, blob.data(), size);
  }
  ~tree_buffer() { delete[] bytes; }
  tree_buffer(const tree_buffer &) = delete;
  tree_buffer &operator=(const tree_buffer &) = delete;
  uint8_t *bytes;
  size_t size;
};

// The scratch area the head passes (the boot heap), on the heap so that
// AddressSanitizer sees any write beyond it.
struct scratch_area {
  explicit scratch_area(size_t size = BOOT_HEAP_SIZE) : bytes(size) {}
  void *data() { return bytes.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
  std::vector<uint8_t> bytes;
};

uint32_t select_in_blob(const std::vector<uint8_t> &blob, uint32_t guess) {
  tree_buffer tree(blob);
  scratch_area scratch;
  return select_memory_start(guess, tree.bytes, scratch.data(), scratch.size(), nullptr);
}

uint32_t select_in_tree(const std::string &root, uint32_t guess) { return select_in_blob(compile_tree(root), guess); }

struct memory_case {
  const char *name;
  const char *root;  // the root node's body
  uint32_t guess;
  uint32_t expected;
};

constexpr const char cells_1_1[] = "#address-cells = <1>; #size-cells = <1>;\n";

const std::string one_by_one(const char *body) { return std::string(cells_1_1) + body; }

const memory_case memory_cases[] = {
    // Containment: the end is exclusive.
    {"guess_at_base_stands", "#address-cells = <1>; #size-cells = <1>;"
                             "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x10000000>; };",
     0x80000000, 0x80000000},
    {"guess_at_end_is_outside", "#address-cells = <1>; #size-cells = <1>;"
                                "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x10000000>; };",
     0x90000000, 0x80000000},
    {"guess_just_below_end_stands", "#address-cells = <1>; #size-cells = <1>;"
                                    "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x10000000>; };",
     0x8fffffff, 0x8fffffff},
    // 64-bit sizes: a range may reach past 4 GiB.
    {"size_cells_2_range_past_4g", "#address-cells = <1>; #size-cells = <2>;"
                                   "memory { device_type = \"memory\"; reg = <0xc0000000 0x1 0x00000000>; };",
     0xf8000000, 0xf8000000},
    {"size_cells_2_huge_size", "#address-cells = <2>; #size-cells = <2>;"
                               "memory { device_type = \"memory\"; reg = <0 0x40000000 0xffffffff 0xffffffff>; };",
     0xf8000000, 0xf8000000},
    {"size_cells_2_high_word_only", "#address-cells = <2>; #size-cells = <2>;"
                                    "memory { device_type = \"memory\"; reg = <0 0x40000000 0x1 0x0>; };",
     0x48000000, 0x48000000},
    // Rounding of the lowest base up to 2 MiB.
    {"lowest_rounded_up", "#address-cells = <1>; #size-cells = <1>;"
                          "memory@80100000 { device_type = \"memory\"; reg = <0x80100000 0x1000000>; };"
                          "memory@60100000 { device_type = \"memory\"; reg = <0x60100000 0x1000000>; };",
     0x08000000, 0x60200000},
    {"lowest_aligned_unchanged", "#address-cells = <1>; #size-cells = <1>;"
                                 "memory@80100000 { device_type = \"memory\"; reg = <0x80100000 0x1000000>; };"
                                 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x1000000>; };",
     0x08000000, 0x60000000},
    {"lowest_just_above_boundary", "#address-cells = <1>; #size-cells = <1>;"
                                   "memory { device_type = \"memory\"; reg = <0x60000001 0x1000>; };",
     0x08000000, 0x60200000},
    {"single_range_at_zero", "#address-cells = <1>; #size-cells = <1>;"
                             "memory@0 { device_type = \"memory\"; reg = <0x0 0x1000000>; };",
     0x48000000, 0x00000000},
    {"lowest_at_last_boundary", "#address-cells = <1>; #size-cells = <1>;"
                                "memory { device_type = \"memory\"; reg = <0xffe00000 0x100000>; };",
     0x08000000, 0xffe00000},
    // No 2 MiB boundary above the base within 32 bits: the guess stands
    // rather than a wrap to 0.
    {"lowest_above_last_boundary_keeps_guess", "#address-cells = <1>; #size-cells = <1>;"
                                               "memory { device_type = \"memory\"; reg = <0xfff00000 0x100000>; };",
     0x08000000, 0x08000000},
    // Several entries and nodes.
    {"guess_in_later_entry_stands", "#address-cells = <1>; #size-cells = <1>;"
                                    "memory { device_type = \"memory\"; reg = <0x10000000 0x1000 0x40000000 0x8000000>; };",
     0x40000000, 0x40000000},
    {"guess_in_later_node_stands", "#address-cells = <1>; #size-cells = <1>;"
                                   "memory@10000000 { device_type = \"memory\"; reg = <0x10000000 0x1000>; };"
                                   "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x8000000>; };",
     0x40000000, 0x40000000},
    {"nested_memory_node_found", "#address-cells = <1>; #size-cells = <1>;"
                                 "soc { bank { device_type = \"memory\"; reg = <0x20000000 0x1000>; }; };",
     0x08000000, 0x20000000},
    {"size_zero_entry_skipped", "#address-cells = <1>; #size-cells = <1>;"
                                "memory { device_type = \"memory\"; reg = <0x08000000 0x0 0x70000000 0x1000>; };",
     0x08000000, 0x70000000},
    {"only_size_zero_keeps_guess", "#address-cells = <1>; #size-cells = <1>;"
                                   "memory { device_type = \"memory\"; reg = <0x10000000 0x0>; };",
     0x08000000, 0x08000000},
    // Entries at or above 4 GiB neither hold the guess nor count as lowest.
    {"high_entry_does_not_hold_guess", "#address-cells = <2>; #size-cells = <2>;"
                                       "memory { device_type = \"memory\";"
                                       " reg = <0x1 0x40000000 0x0 0x10000000 0x0 0x80000000 0x0 0x1000000>; };",
     0x40000000, 0x80000000},
    {"high_entry_not_lowest", "#address-cells = <2>; #size-cells = <2>;"
                              "memory { device_type = \"memory\";"
                              " reg = <0x1 0x0 0x0 0x10000000 0x0 0x80000000 0x0 0x1000000>; };",
     0x08000000, 0x80000000},
    {"only_high_entries_keep_guess", "#address-cells = <2>; #size-cells = <2>;"
                                     "memory { device_type = \"memory\"; reg = <0x8 0x0 0x0 0x10000000>; };",
     0x08000000, 0x08000000},
    {"address_cells_2_size_cells_1", "#address-cells = <2>; #size-cells = <1>;"
                                     "memory { device_type = \"memory\"; reg = <0x0 0x48000000 0x100000>; };",
     0x48000000, 0x48000000},
    // Cell counts.
    {"size_cells_3_keeps_guess", "#address-cells = <1>; #size-cells = <3>;"
                                 "memory { device_type = \"memory\"; reg = <0x20000000 0x0 0x0 0x1000>; };",
     0x08000000, 0x08000000},
    {"address_cells_huge_keeps_guess", "#address-cells = <0x80000000>; #size-cells = <1>;"
                                       "memory { device_type = \"memory\"; reg = <0x20000000 0x1000>; };",
     0x08000000, 0x08000000},
    {"address_cells_0_keeps_guess", "#address-cells = <0>; #size-cells = <1>;"
                                    "memory { device_type = \"memory\"; reg = <0x1000 0x1000>; };",
     0x08000000, 0x08000000},
    {"size_cells_0_keeps_guess", "#address-cells = <1>; #size-cells = <0>;"
                                 "memory { device_type = \"memory\"; reg = <0x20000000>; };",
     0x08000000, 0x08000000},
    {"both_cells_0_keep_guess", "#address-cells = <0>; #size-cells = <0>;"
                                "memory { device_type = \"memory\"; reg = <0x20000000>; };",
     0x08000000, 0x08000000},
    {"missing_cell_counts_default_to_1", "memory { device_type = \"memory\"; reg = <0x20000000 0x1000>; };",
     0x08000000, 0x20000000},
    {"short_cell_counts_default_to_1", "#address-cells = [00 02]; #size-cells = [02];"
                                       "memory { device_type = \"memory\"; reg = <0x20000000 0x1000>; };",
     0x08000000, 0x20000000},
    {"long_cell_count_reads_first_cell", "#address-cells = <1 7>; #size-cells = <1>;"
                                         "memory { device_type = \"memory\"; reg = <0x20000000 0x1000>; };",
     0x08000000, 0x20000000},
    // "tovir,usable-memory" over "reg".
    {"usable_memory_over_reg", "#address-cells = <1>; #size-cells = <1>;"
                               "memory { device_type = \"memory\"; reg = <0x40000000 0x10000000>;"
                               " tovir,usable-memory = <0x44000000 0x1000000>; };",
     0x40000000, 0x44000000},
    {"short_usable_memory_does_not_fall_back", "#address-cells = <1>; #size-cells = <1>;"
                                               "memory@40000000 { device_type = \"memory\";"
                                               " reg = <0x40000000 0x10000000>; tovir,usable-memory = <0x44000000>; };"
                                               "memory@70000000 { device_type = \"memory\"; reg = <0x70000000 0x1000>; };",
     0x40000000, 0x70000000},
    {"empty_usable_memory_does_not_fall_back", "#address-cells = <1>; #size-cells = <1>;"
                                               "memory { device_type = \"memory\";"
                                               " reg = <0x40000000 0x10000000>; tovir,usable-memory; };",
     0x40000000, 0x40000000},
    // Property lengths: whole cells, whole entries.
    {"reg_12_bytes_reads_one_entry", "#address-cells = <1>; #size-cells = <1>;"
                                     "memory { device_type = \"memory\"; reg = <0x30000000 0x1000 0x08000000>; };",
     0x08000000, 0x30000000},
    {"reg_4_bytes_skips_node", "#address-cells = <1>; #size-cells = <1>;"
                               "memory { device_type = \"memory\"; reg = <0x08000000>; };",
     0x08000000, 0x08000000},
    {"reg_odd_length_ignores_tail", "#address-cells = <1>; #size-cells = <1>;"
                                    "memory { device_type = \"memory\"; reg = [30 00 00 00 00 00 10 00 08 00]; };",
     0x08000000, 0x30000000},
    {"reg_7_bytes_skips_node", "#address-cells = <1>; #size-cells = <1>;"
                               "memory { device_type = \"memory\"; reg = [08 00 00 00 00 00 10]; };",
     0x08000000, 0x08000000},
    {"partial_wide_entry_ignored", "#address-cells = <2>; #size-cells = <2>;"
                                   "memory { device_type = \"memory\"; reg = <0x0 0x30000000 0x0 0x1000 0x0>; };",
     0x08000000, 0x30000000},
    {"memory_node_without_ranges_skipped", "#address-cells = <1>; #size-cells = <1>;"
                                           "memory@0 { device_type = \"memory\"; };"
                                           "memory@30000000 { device_type = \"memory\"; reg = <0x30000000 0x1000>; };",
     0x08000000, 0x30000000},
    // Which nodes are memory nodes.
    {"device_type_prefix_ignored", "#address-cells = <1>; #size-cells = <1>;"
                                   "ram { device_type = \"memoryx\"; reg = <0x30000000 0x1000>; };",
     0x08000000, 0x08000000},
    {"device_type_short_ignored", "#address-cells = <1>; #size-cells = <1>;"
                                  "ram { device_type = \"memor\"; reg = <0x30000000 0x1000>; };",
     0x08000000, 0x08000000},
    {"device_type_without_nul_ignored", "#address-cells = <1>; #size-cells = <1>;"
                                        "ram { device_type = [6d 65 6d 6f 72 79]; reg = <0x30000000 0x1000>; };",
     0x08000000, 0x08000000},
    {"device_type_list_first_entry_counts", "#address-cells = <1>; #size-cells = <1>;"
                                            "ram { device_type = \"memory\", \"other\"; reg = <0x30000000 0x1000>; };",
     0x08000000, 0x30000000},
    {"node_without_device_type_ignored", "#address-cells = <1>; #size-cells = <1>;"
                                         "memory@30000000 { reg = <0x30000000 0x1000>; };",
     0x08000000, 0x08000000},
    {"root_node_tested_too", "#address-cells = <1>; #size-cells = <1>;"
                             "device_type = \"memory\"; reg = <0x50000000 0x1000>;",
     0x08000000, 0x50000000},
    {"no_memory_node_keeps_guess", "#address-cells = <1>; #size-cells = <1>; chosen { };", 0x48000000, 0x48000000},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const memory_case &c, std::ostream *os) { *os << c.name; }

class memory_start_cases_test : public testing::TestWithParam<memory_case> {};

TEST_P(memory_start_cases_test, SelectsExpectedStart) {
  const memory_case &c = GetParam();
  EXPECT_EQ(select_in_tree(c.root, c.guess), c.expected);
}

INSTANTIATE_TEST_SUITE_P(trees, memory_start_cases_test, testing::ValuesIn(memory_cases),
                         [](const testing::TestParamInfo<memory_case> &info) { return std::string(info.param.name); });

// Blobs that are not usable devicetrees leave the guess in place.
TEST(memory_start_blob_test, NoDevicetreeKeepsGuess) {
  scratch_area scratch;
  EXPECT_EQ(select_memory_start(0x48000000, nullptr, scratch.data(), scratch.size(), nullptr), 0x48000000u);
}

const std::string small_tree = one_by_one("memory { device_type = \"memory\"; reg = <0x20000000 0x1000>; };");

TEST(memory_start_blob_test, WrongMagicKeepsGuess) {
  std::vector<uint8_t> blob = compile_tree(small_tree);
  blob[3] ^= 0x01;
  EXPECT_EQ(select_in_blob(blob, 0x48000000), 0x48000000u);
}

TEST(memory_start_blob_test, LittleEndianMagicKeepsGuess) {
  const uint8_t swapped[64] = {0xed, 0x0d, 0xf0, 0xd0};
  scratch_area scratch;
  EXPECT_EQ(select_memory_start(0x48000000, swapped, scratch.data(), scratch.size(), nullptr), 0x48000000u);
}

TEST(memory_start_blob_test, MagicAloneKeepsGuess) {
  // A magic word followed by a header of zeros: nothing else may be read.
  uint8_t *bytes = new uint8_t[40]();
  bytes[0] = 0xd0, bytes[1] = 0x0d, bytes[2] = 0xfe, bytes[3] = 0xed;
  scratch_area scratch;
  EXPECT_EQ(select_memory_start(0x48000000, bytes, scratch.data(), scratch.size(), nullptr), 0x48000000u);
  delete[] bytes;
}

TEST(memory_start_blob_test, StructureBlockOutsideTreeKeepsGuess) {
  std::vector<uint8_t> blob = compile_tree(small_tree);
  fdt_set_off_dt_struct(blob.data(), 0x7fff0000);
  EXPECT_EQ(select_in_blob(blob, 0x48000000), 0x48000000u);
}

TEST(memory_start_blob_test, TruncatedStructureBlockEndsWalk) {
  // The structure block claims less than it holds: the walk stops at the
  // claimed end and finds no memory node there.
  std::vector<uint8_t> blob = compile_tree(small_tree);
  fdt_set_size_dt_struct(blob.data(), 16);
  EXPECT_EQ(select_in_blob(blob, 0x48000000), 0x48000000u);
}

// Trees that pass the header check but are malformed inside: each one once
// made libfdt loop for ever or read words at unaligned addresses.  The
// check keeps the guess for every one of them, and returns.
uint32_t offset_of_property_length(const std::vector<uint8_t> &blob, uint32_t value_length) {
  // The FDT_PROP tag followed by the given length, inside the structure block.
  const uint8_t pattern[8] = {0, 0, 0, FDT_PROP, 0, 0, 0, static_cast<uint8_t>(value_length)};
  const auto at = std::search(blob.begin() + fdt_off_dt_struct(blob.data()), blob.end(), pattern, pattern + 8);
  EXPECT_NE(at, blob.end());
  return static_cast<uint32_t>(at - blob.begin()) + 4;
}

const std::string tree_with_marker =
    one_by_one("memory { device_type = \"memory\"; reg = <0x20000000 0x1000>; marker = <1 2 3>; };");

TEST(memory_start_malformed_test, PropertyLengthThatWalksBackKeepsGuess) {
  // 0xfffffff4 = -12: libfdt's step over the property lands on its own tag.
  for (uint32_t length : {0xfffffff4u, 0xfffffff0u, 0x80000000u, 0x7ffffffcu}) {
    std::vector<uint8_t> blob = compile_tree(tree_with_marker);
    const uint32_t at = offset_of_property_length(blob, 12);
    blob[at] = static_cast<uint8_t>(length >> 24), blob[at + 1] = static_cast<uint8_t>(length >> 16);
    blob[at + 2] = static_cast<uint8_t>(length >> 8), blob[at + 3] = static_cast<uint8_t>(length);
    EXPECT_EQ(select_in_blob(blob, 0x08000000), 0x08000000u) << std::hex << length;
  }
}

TEST(memory_start_malformed_test, BlocksOffTheirAlignmentKeepGuess) {
  // The structure block 2 bytes later (the tree still 8-byte aligned), or
  // the reserve map 4 bytes later: libfdt would load words off alignment.
  const std::vector<uint8_t> blob = compile_tree(small_tree);
  std::vector<uint8_t> shifted_struct(blob);
  const uint32_t struct_offset = fdt_off_dt_struct(blob.data());
  shifted_struct.insert(shifted_struct.begin() + struct_offset, 2, 0);
  fdt_set_off_dt_struct(shifted_struct.data(), struct_offset + 2);
  fdt_set_off_dt_strings(shifted_struct.data(), fdt_off_dt_strings(blob.data()) + 2);
  fdt_set_totalsize(shifted_struct.data(), fdt_totalsize(blob.data()) + 2);
  EXPECT_EQ(select_in_blob(shifted_struct, 0x08000000), 0x08000000u);

  std::vector<uint8_t> shifted_map(blob);
  fdt_set_off_mem_rsvmap(shifted_map.data(), fdt_off_mem_rsvmap(blob.data()) + 4);
  EXPECT_EQ(select_in_blob(shifted_map, 0x08000000), 0x08000000u);
  // The same trees unshifted are read.
  EXPECT_EQ(select_in_blob(blob, 0x08000000), 0x20000000u);
}

TEST(memory_start_malformed_test, BrokenStructureKeepsGuess) {
  const std::vector<uint8_t> blob = compile_tree(tree_with_marker);
  const uint32_t at = offset_of_property_length(blob, 12);
  struct edit {
    const char *name;
    uint32_t offset;  // of a big-endian word in the blob
    uint32_t value;
  };
  const uint32_t struct_offset = fdt_off_dt_struct(blob.data());
  const uint32_t struct_end = struct_offset + fdt_size_dt_struct(blob.data());
  const edit edits[] = {
      {"unknown tag", at - 4, 7},
      {"property past the block", at, fdt_size_dt_struct(blob.data())},
      {"name offset past the strings", at + 4, 0x10000},
      {"root closed twice", struct_end - 4, FDT_END_NODE},
      {"no end tag", struct_end - 4, FDT_NOP},
      {"first tag not a node", struct_offset, FDT_END_NODE},
  };
  for (const edit &e : edits) {
    std::vector<uint8_t> broken(blob);
    for (int i = 0; i < 4; ++i) broken[e.offset + i] = static_cast<uint8_t>(e.value >> (24 - 8 * i));
    EXPECT_EQ(select_in_blob(broken, 0x08000000), 0x08000000u) << e.name;
  }
}

TEST(memory_start_malformed_test, TagsBeforeTheRootKeepGuess) {
  // libfdt finds the root and its cell counts only at offset 0 of the
  // structure block: a no-op or a property before it would have the memory
  // nodes read with counts the tree does not give.
  const std::vector<uint8_t> blob = compile_tree(small_tree);
  const std::vector<std::vector<uint8_t>> leading = {
      {0, 0, 0, FDT_NOP},
      {0, 0, 0, FDT_PROP, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const std::vector<uint8_t> &tags : leading) {
    std::vector<uint8_t> broken(blob);
    const uint32_t struct_offset = fdt_off_dt_struct(blob.data());
    const uint32_t grow = static_cast<uint32_t>(tags.size());
    broken.insert(broken.begin() + struct_offset, tags.begin(), tags.end());
    fdt_set_size_dt_struct(broken.data(), fdt_size_dt_struct(blob.data()) + grow);
    fdt_set_off_dt_strings(broken.data(), fdt_off_dt_strings(blob.data()) + grow);
    fdt_set_totalsize(broken.data(), fdt_totalsize(blob.data()) + grow);
    EXPECT_EQ(select_in_blob(broken, 0x08000000), 0x08000000u) << tags.size() << "-byte tag before the root";
  }
  EXPECT_EQ(select_in_blob(blob, 0x08000000), 0x20000000u);
}

TEST(memory_start_malformed_test, VersionsBefore16KeepGuess) {
  // libfdt's full check reads through a null pointer on some such trees,
  // for example one whose root holds only short properties.
  const std::vector<uint8_t> memory_tree = compile_tree(small_tree);
  const std::vector<uint8_t> root_only = compile_tree(cells_1_1);
  for (uint32_t version : {2u, 3u, 5u, 15u, 16u}) {
    std::vector<uint8_t> old(memory_tree), old_root_only(root_only);
    for (std::vector<uint8_t> *blob : {&old, &old_root_only}) {
      fdt_set_version(blob->data(), version);
      fdt_set_last_comp_version(blob->data(), 2);  // so that libfdt takes its header
    }
    EXPECT_EQ(select_in_blob(old, 0x08000000), version >= 16 ? 0x20000000u : 0x08000000u) << "version " << version;
    EXPECT_EQ(select_in_blob(old_root_only, 0x08000000), 0x08000000u) << "version " << version;
  }
}

// The tree's extent for keeping clear of it: its magic word and its
// header's total size suffice, whether or not the check reads the tree (a
// tree only 2-byte aligned, one whose structure the walk refuses, one too
// large for the aligned copy); without the magic word there is none.
TEST(memory_start_extent_test, MagicAndTotalSizeSuffice) {
  const std::vector<uint8_t> good = compile_tree(small_tree);
  std::vector<uint8_t> bad_magic(good);
  bad_magic[3] ^= 0x01;
  std::vector<uint8_t> outside(good);
  fdt_set_off_dt_struct(outside.data(), 0x7fff0000);
  std::vector<uint8_t> no_size(good);
  fdt_set_totalsize(no_size.data(), 0);
  // More than the 64 KiB scratch area holds, in use: read only in place.
  const std::vector<uint8_t> large =
      compile_tree(small_tree + "chosen { padding = [" + std::string(2 * 0x10100, '0') + "]; };");
  const struct {
    const char *name;
    const std::vector<uint8_t> &blob;
    size_t offset;  // in its storage: 4 makes the check read a copy
    bool kept_clear;
    uint32_t memory_start;  // what the check gives for the guess 0x08000000
  } cases[] = {
      {"tree", good, 0, true, 0x20000000},
      {"tree_4_byte_aligned", good, 4, true, 0x20000000},
      {"tree_2_byte_aligned", good, 2, true, 0x08000000},
      {"structure_outside", outside, 0, true, 0x08000000},
      {"large_tree_8_byte_aligned", large, 0, true, 0x20000000},
      {"large_tree_4_byte_aligned", large, 4, true, 0x08000000},
      {"wrong_magic", bad_magic, 0, false, 0x08000000},
      {"total_size_0", no_size, 0, false, 0x08000000},
  };
  for (const auto &c : cases) {
    std::vector<uint64_t> storage((c.blob.size() + c.offset + 7) / 8);
    uint8_t *tree = reinterpret_cast<uint8_t *>(storage.data()) + c.offset;
    memcpy(tree, c.blob.data(), c.blob.size());
    EXPECT_EQ(devicetree_extent_end(tree), c.kept_clear ? reinterpret_cast<uintptr_t>(tree) + c.blob.size() : 0u)
        << c.name;
    scratch_area scratch;
    EXPECT_EQ(select_memory_start(0x08000000, tree, scratch.data(), scratch.size(), nullptr), c.memory_start) << c.name;
  }
  EXPECT_EQ(devicetree_extent_end(nullptr), 0u);
}

// The initrd that /chosen names, where the check reads the tree: the EFI
// stub's pair before the pair QEMU's loader writes, one or two cells each;
// a pair that is not whole, or a range that holds no byte or passes 4 GiB,
// names none.
struct initrd_case {
  const char *name;
  const char *chosen;  // the body of /chosen
  uint64_t start, end;  // the range reported ({0, 0}: none)
};

const initrd_case initrd_cases[] = {
    {"tovir_pair_two_cells", "tovir,initrd-start = <0x0 0x48000000>; tovir,initrd-end = <0x0 0x48300000>;",
     0x48000000, 0x48300000},
    {"linux_pair_one_cell", "linux,initrd-start = <0x48000000>; linux,initrd-end = <0x48010000>;", 0x48000000,
     0x48010000},
    {"cells_mixed", "linux,initrd-start = <0x48000000>; linux,initrd-end = <0x0 0x48010000>;", 0x48000000,
     0x48010000},
    {"tovir_pair_first", "linux,initrd-start = <0x50000000>; linux,initrd-end = <0x50010000>;"
                         "tovir,initrd-start = <0x48000000>; tovir,initrd-end = <0x48010000>;",
     0x48000000, 0x48010000},
    {"half_tovir_pair_then_linux", "tovir,initrd-start = <0x48000000>;"
                                   "linux,initrd-start = <0x50000000>; linux,initrd-end = <0x50010000>;",
     0x50000000, 0x50010000},
    {"start_only", "linux,initrd-start = <0x48000000>;", 0, 0},
    {"three_byte_cell", "linux,initrd-start = [48 00 00]; linux,initrd-end = <0x48010000>;", 0, 0},
    {"three_cells", "linux,initrd-start = <0x0 0x0 0x48000000>; linux,initrd-end = <0x48010000>;", 0, 0},
    {"end_below_start", "linux,initrd-start = <0x48010000>; linux,initrd-end = <0x48000000>;", 0, 0},
    {"empty", "linux,initrd-start = <0x48000000>; linux,initrd-end = <0x48000000>;", 0, 0},
    {"end_at_4g_held", "tovir,initrd-start = <0x0 0xfff00000>; tovir,initrd-end = <0x1 0x0>;", 0xfff00000,
     0xffffffff},
    {"end_past_4g", "tovir,initrd-start = <0x0 0xfff00000>; tovir,initrd-end = <0x1 0x1>;", 0, 0},
    {"above_4g", "tovir,initrd-start = <0x1 0x0>; tovir,initrd-end = <0x1 0x1000>;", 0, 0},
    {"none", "bootargs = \"console=ttyAMA0\";", 0, 0},
};

class memory_start_initrd_test : public testing::TestWithParam<initrd_case> {};

TEST_P(memory_start_initrd_test, ReportsNamedInitrd) {
  const initrd_case &c = GetParam();
  // In place and, 4-byte aligned, from the check's copy.
  const std::vector<uint8_t> blob = compile_tree(small_tree + "chosen { " + c.chosen + " };");
  for (const size_t offset : {0, 4}) {
    std::vector<uint64_t> storage((blob.size() + offset + 7) / 8);
    uint8_t *tree = reinterpret_cast<uint8_t *>(storage.data()) + offset;
    memcpy(tree, blob.data(), blob.size());
    scratch_area scratch;
    loader_range initrd{1, 1};
    EXPECT_EQ(select_memory_start(0x08000000, tree, scratch.data(), scratch.size(), &initrd), 0x20000000u);
    EXPECT_EQ(initrd.start, c.start) << "offset " << offset;
    EXPECT_EQ(initrd.end, c.end) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(chosen, memory_start_initrd_test, testing::ValuesIn(initrd_cases),
                         [](const testing::TestParamInfo<initrd_case> &info) { return std::string(info.param.name); });

// Only a tree the check reads names an initrd: not one it refuses, nor
// none at all.
TEST(memory_start_initrd_refused_test, UnreadTreeNamesNoInitrd) {
  std::vector<uint8_t> blob = compile_tree(small_tree + "chosen { linux,initrd-start = <0x48000000>;"
                                                        " linux,initrd-end = <0x48010000>; };");
  fdt_set_off_dt_struct(blob.data(), 0x7fff0000);
  tree_buffer tree(blob);
  scratch_area scratch;
  loader_range initrd{1, 1};
  EXPECT_EQ(select_memory_start(0x08000000, tree.bytes, scratch.data(), scratch.size(), &initrd), 0x08000000u);
  EXPECT_EQ(initrd.start, 0u);
  EXPECT_EQ(initrd.end, 0u);
  initrd = {1, 1};
  select_memory_start(0x08000000, nullptr, scratch.data(), scratch.size(), &initrd);
  EXPECT_EQ(initrd.end, 0u);
}

// A boot loader need only align the tree to 4 bytes.  libfdt refuses one
// that is not 8-byte aligned; the check reads it from an aligned copy in the
// scratch area, which must hold the part libfdt reads and must not overlap
// the tree.  A tree that is not even 4-byte aligned is not read.
TEST(memory_start_alignment_test, Tree4ByteAlignedReadFromCopy) {
  const std::vector<uint8_t> blob = compile_tree(small_tree);
  for (size_t offset : {0, 4, 1, 2}) {
    uint8_t *storage = new uint8_t[blob.size() + offset];
    memcpy(storage + offset, blob.data(), blob.size());
    scratch_area scratch;
    const uint32_t expected = offset % 4 == 0 ? 0x20000000u : 0x08000000u;
    EXPECT_EQ(select_memory_start(0x08000000, storage + offset, scratch.data(), scratch.size(), nullptr), expected)
        << "offset " << offset;
    EXPECT_EQ(memcmp(storage + offset, blob.data(), blob.size()), 0) << "the tree itself is left alone";
    delete[] storage;
  }
}

TEST(memory_start_alignment_test, CopyOnlyWhereItFits) {
  // A tree padded to a large total size: only its blocks are copied.
  const std::vector<uint8_t> blob = compile_tree(small_tree);
  std::vector<uint8_t> padded(blob);
  padded.resize(blob.size() + 0x20000);
  fdt_set_totalsize(padded.data(), static_cast<uint32_t>(padded.size()));
  const size_t needed = blob.size();  // dtc's blocks end at its total size
  for (const auto &[scratch_size, expected] :
       {std::pair<size_t, uint32_t>{needed + 8, 0x20000000u}, {needed - 1, 0x08000000u}, {0, 0x08000000u}}) {
    uint8_t *storage = new uint8_t[padded.size() + 4];
    memcpy(storage + 4, padded.data(), padded.size());
    scratch_area scratch(scratch_size);
    EXPECT_EQ(select_memory_start(0x08000000, storage + 4, scratch.data(), scratch.size(), nullptr), expected)
        << "scratch of " << scratch_size;
    delete[] storage;
  }
  // No scratch area at all, and a scratch area that holds the tree itself.
  uint8_t *storage = new uint8_t[0x20000];
  memcpy(storage + 4, blob.data(), blob.size());
  EXPECT_EQ(select_memory_start(0x08000000, storage + 4, nullptr, 0, nullptr), 0x08000000u);
  EXPECT_EQ(select_memory_start(0x08000000, storage + 4, storage, 0x20000, nullptr), 0x08000000u);
  EXPECT_EQ(select_memory_start(0x08000000, storage + 4, storage + 0x10000, 0x10000, nullptr), 0x20000000u);
  delete[] storage;
}

// A header may declare blocks larger than what the tree uses, reaching
// past the end of RAM: here a strings block that makes the tree 64 KiB
// long (a copy of it would fit the scratch area), whose names fit in the
// bytes before an inaccessible page.  The 8-byte-aligned tree, which
// libfdt reads in place, and its 4-byte-aligned twin, read from a copy,
// give one result; neither reads past the bytes in use.
TEST(memory_start_alignment_test, DeclaredBlocksPastTheEndAreNotRead) {
  std::vector<uint8_t> blob = compile_tree(small_tree);
  ASSERT_EQ(fdt_off_dt_strings(blob.data()) + fdt_size_dt_strings(blob.data()), blob.size());
  fdt_set_size_dt_strings(blob.data(), 0x10000 - fdt_off_dt_strings(blob.data()));
  fdt_set_totalsize(blob.data(), 0x10000);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const size_t misalignment : {0, 4}) {
    auto *pages = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    // The tree's bytes end at most 11 bytes before the inaccessible page.
    const uintptr_t last_start = reinterpret_cast<uintptr_t>(pages + page - blob.size());
    auto *tree = reinterpret_cast<uint8_t *>(((last_start - 4) & ~uintptr_t{7}) + misalignment);
    memcpy(tree, blob.data(), blob.size());
    scratch_area scratch;
    EXPECT_EQ(select_memory_start(0x08000000, tree, scratch.data(), scratch.size(), nullptr), 0x20000000u)
        << "tree at offset " << misalignment << " from 8-byte alignment";
    munmap(pages, 2 * page);
  }
}

// read_root_cell_count on its own.
TEST(memory_start_read_root_cell_count_test, ReadsFirstCellOrDefaultsTo1) {
  tree_buffer tree(compile_tree("#address-cells = <2>; #size-cells = [00 00 01]; empty;"));
  EXPECT_EQ(read_root_cell_count(tree.bytes, "#address-cells"), 2u);
  EXPECT_EQ(read_root_cell_count(tree.bytes, "#size-cells"), 1u);   // 3 bytes
  EXPECT_EQ(read_root_cell_count(tree.bytes, "empty"), 1u);          // 0 bytes
  EXPECT_EQ(read_root_cell_count(tree.bytes, "#missing"), 1u);
  EXPECT_EQ(read_root_cell_count(nullptr, "#address-cells"), 1u);
}

TEST(memory_start_read_root_cell_count_test, UnreadableTreeDefaultsTo1) {
  std::vector<uint8_t> blob = compile_tree("#address-cells = <2>;");
  blob[0] = 0;  // no longer a devicetree: the root cannot be found
  tree_buffer tree(blob);
  EXPECT_EQ(read_root_cell_count(tree.bytes, "#address-cells"), 1u);
}

}  // namespace
