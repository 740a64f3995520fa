// libFuzzer target of the memory-start check over arbitrary devicetrees.
//
// Input: a 4-byte big-endian guess, one byte of placement flags, then the
// tree's bytes.  The tree goes into a buffer of exactly its size: the input
// rounded up to the next multiple of 8 (bit 0 of the flags set: to 4 bytes
// past one, so that the tree lies 4- but not 8-byte aligned), at least a
// header long, zero-padded, with the header's total size set to the
// buffer's size.  The buffer ends at a page boundary followed by an
// inaccessible page, so that a read past its end faults even in libfdt,
// which is not instrumented; the bytes before it are poisoned for the
// instrumented code and an inaccessible page lies below them.
//
// The oracle: select_memory_start returns (libFuzzer's -timeout catches a
// hang); the tree's bytes are unchanged; the result is the guess, or the
// value that an independent reading of the tree's memory nodes gives; the
// initrd it reports is none, or (and, once the check has shown that it read
// the tree, exactly) the range that an independent reading of /chosen
// gives; and the tree's extent is its buffer when the magic word is there.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sanitizer/asan_interface.h>

#include <vector>

#include "boot/boot.h"

namespace {

constexpr size_t header_size = 40;
constexpr size_t max_input = 1 << 16;
constexpr uint32_t magic = 0xd00dfeed;

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// An independent reading of the tree, written from the devicetree format and
// the check's rules alone.  It says what the check must return, that the
// tree cannot be read soundly (then the check must keep the guess), or
// nothing (the layouts before version 16, which it does not read).
enum class verdict { result, unreadable, not_judged };

class reference_reader {
 public:
  reference_reader(const uint8_t *tree, size_t size) : tree_(tree), size_(size) {}

  verdict judge(uint32_t guess, uint32_t *out) {
    if (be32(tree_ + 20) < 16) return verdict::not_judged;
    return result(guess, out) ? verdict::result : verdict::unreadable;
  }

  // The initrd /chosen names, for a tree judge() found readable: the first
  // child of the root named "chosen" (or "chosen@..."), its
  // "tovir,initrd-start"/"-end" when both are one or two cells, else its
  // "linux,initrd-start"/"-end"; a range holding a byte below 4 GiB, its end
  // at 4 GiB held at 0xffffffff; {0, 0} for none.
  void initrd(uint64_t *start, uint64_t *end) const {
    *start = *end = 0;
    const int64_t chosen = chosen_node();
    if (chosen < 0) return;
    const uint32_t node = static_cast<uint32_t>(chosen);
    uint64_t s, e;
    if (!(address(node, "tovir,initrd-start", &s) && address(node, "tovir,initrd-end", &e)) &&
        !(address(node, "linux,initrd-start", &s) && address(node, "linux,initrd-end", &e)))
      return;
    if (e <= s || e > (uint64_t{1} << 32)) return;
    *start = s;
    *end = e == (uint64_t{1} << 32) ? e - 1 : e;
  }

 private:
  int64_t chosen_node() const {
    uint32_t depth = 0;
    uint32_t offset = 0;
    while (tag_fits(offset)) {
      const uint32_t t = tag(offset);
      if (t == 1) {
        ++depth;
        const char *name = reinterpret_cast<const char *>(tree_ + struct_offset_ + offset + 4);
        if (depth == 2 && strncmp(name, "chosen", 6) == 0 && (name[6] == 0 || name[6] == '@')) return offset;
      } else if (t == 2) {
        if (depth == 0) return -1;
        --depth;
      } else if (t == 9) {
        return -1;
      }
      const int64_t next = next_tag(offset);
      if (next < 0) return -1;
      offset = static_cast<uint32_t>(next);
    }
    return -1;
  }

  bool address(uint32_t node, const char *name, uint64_t *value) const {
    const uint8_t *cells;
    uint32_t length;
    if (!property(node, name, &cells, &length)) return false;
    if (length == 4) {
      *value = be32(cells);
      return true;
    }
    if (length != 8) return false;
    *value = uint64_t{be32(cells)} << 32 | be32(cells + 4);
    return true;
  }

  bool result(uint32_t guess, uint32_t *out) {
    if (size_ < header_size || be32(tree_) != magic || be32(tree_ + 4) != size_) return false;
    struct_offset_ = be32(tree_ + 8);
    strings_offset_ = be32(tree_ + 12);
    if (struct_offset_ > size_ || strings_offset_ > size_) return false;
    // Version 16 gives no block sizes: both blocks reach to the tree's end.
    const bool sized = be32(tree_ + 20) >= 17;
    struct_size_ = sized ? be32(tree_ + 36) : static_cast<uint32_t>(size_) - struct_offset_;
    strings_size_ = sized ? be32(tree_ + 32) : static_cast<uint32_t>(size_) - strings_offset_;
    if (struct_size_ > size_ - struct_offset_ || strings_size_ > size_ - strings_offset_) return false;

    // Root cell counts: the root is the node at offset 0.
    uint32_t a = 1, s = 1;
    if (!node_at(0)) return false;
    const uint8_t *value;
    uint32_t length;
    if (property(0, "#address-cells", &value, &length) && length >= 4) a = be32(value);
    if (property(0, "#size-cells", &value, &length) && length >= 4) s = be32(value);
    if (a == 0 || a > 2 || s == 0 || s > 2) {
      *out = guess;
      return true;
    }
    bool found = false;
    uint32_t lowest = 0;
    uint32_t offset = 0;
    while (true) {
      if (node_at(offset)) {
        if (property(offset, "device_type", &value, &length) && length >= 7 && memcmp(value, "memory", 7) == 0) {
          if (property(offset, "tovir,usable-memory", &value, &length) || property(offset, "reg", &value, &length)) {
            const uint32_t cells = length / 4;
            for (uint32_t i = 0; i + a + s <= cells; i += a + s) {
              const uint8_t *entry = value + 4 * i;
              const uint64_t size = s == 1 ? be32(entry + 4 * a)
                                           : (uint64_t{be32(entry + 4 * a)} << 32) | be32(entry + 4 * a + 4);
              if (size == 0 || (a == 2 && be32(entry) != 0)) continue;
              const uint32_t base = be32(entry + 4 * (a - 1));
              // The end in 128 bits: a 64-bit size may pass 2^64.
              if (guess >= base && static_cast<unsigned __int128>(guess) < static_cast<unsigned __int128>(base) + size) {
                *out = guess;
                return true;
              }
              if (!found || base < lowest) lowest = base;
              found = true;
            }
          }
        }
      }
      const int64_t next = next_tag(offset);
      if (next < 0) return false;
      if (tag(offset) == 9) break;  // FDT_END
      offset = static_cast<uint32_t>(next);
    }
    if (!found || lowest > 0xffe00000u) {
      *out = guess;
      return true;
    }
    *out = ((lowest - 1) | 0x1fffffu) + 1;
    return true;
  }

  uint32_t tag(uint32_t offset) const { return be32(tree_ + struct_offset_ + offset); }
  bool tag_fits(uint32_t offset) const { return offset <= struct_size_ && struct_size_ - offset >= 4; }
  bool node_at(uint32_t offset) const { return tag_fits(offset) && tag(offset) == 1; }

  // The offset of the tag after the one at offset; -1 where it runs out.
  int64_t next_tag(uint32_t offset) const {
    if (!tag_fits(offset)) return -1;
    const uint8_t *block = tree_ + struct_offset_;
    uint64_t next = offset + 4;
    switch (tag(offset)) {
      case 1: {
        while (next < struct_size_ && block[next] != 0) ++next;
        if (next >= struct_size_) return -1;
        ++next;
        break;
      }
      case 3: {
        if (next + 8 > struct_size_) return -1;
        next += 8 + uint64_t{be32(block + offset + 4)};
        if (next > struct_size_) return -1;
        break;
      }
      case 2:
      case 4:
      case 9:
        break;
      default:
        return -1;
    }
    return static_cast<int64_t>((next + 3) & ~uint64_t{3});
  }

  // The first property of the node at offset with this name: the properties
  // follow the node's name directly, with no-ops between them.
  bool property(uint32_t node, const char *name, const uint8_t **value, uint32_t *length) const {
    int64_t offset = next_tag(node);
    while (offset >= 0 && tag_fits(static_cast<uint32_t>(offset))) {
      const uint32_t at = static_cast<uint32_t>(offset);
      const uint32_t t = tag(at);
      if (t == 4) {
        offset = next_tag(at);
        continue;
      }
      if (t != 3) return false;
      const int64_t next = next_tag(at);
      if (next < 0) return false;
      const uint8_t *block = tree_ + struct_offset_;
      const uint32_t name_offset = be32(block + at + 8);
      if (name_offset >= strings_size_) return false;
      const uint8_t *strings = tree_ + strings_offset_;
      const size_t room = strings_size_ - name_offset;
      const size_t name_length = strlen(name);
      if (name_length < room && memcmp(strings + name_offset, name, name_length + 1) == 0) {
        *length = be32(block + at + 4);
        *value = block + at + 12;
        return true;
      }
      offset = next;
    }
    return false;
  }

  const uint8_t *tree_;
  size_t size_;
  uint32_t struct_offset_ = 0, struct_size_ = 0, strings_offset_ = 0, strings_size_ = 0;
};

// Pages: [guard][tree pages, the tree at their end][guard].
struct guarded_tree {
  explicit guarded_tree(size_t size) : size(size) {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span = (size + page - 1) / page * page;
    base = static_cast<uint8_t *>(mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) __builtin_trap();
    mprotect(base, page, PROT_NONE);
    mprotect(base + page + span, page, PROT_NONE);
    bytes = base + page + span - size;
    ASAN_POISON_MEMORY_REGION(base + page, span - size);
  }
  ~guarded_tree() {
    ASAN_UNPOISON_MEMORY_REGION(base + page, span - size);
    munmap(base, span + 2 * page);
  }
  guarded_tree(const guarded_tree &) = delete;
  guarded_tree &operator=(const guarded_tree &) = delete;
  size_t size, page = 0, span = 0;
  uint8_t *base = nullptr;
  uint8_t *bytes = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5 || size > max_input) return 0;
  const uint32_t guess = be32(data);
  const bool four_byte_aligned = (data[4] & 1) != 0;
  data += 5;
  size -= 5;

  size_t tree_size = size < header_size ? header_size : size;
  tree_size = (tree_size + 7) & ~size_t{7};
  if (four_byte_aligned) tree_size += 4;
  std::vector<uint8_t> tree(tree_size, 0);
  memcpy(tree.data(), data, size);
  for (int i = 0; i < 4; ++i) tree[4 + i] = static_cast<uint8_t>(tree_size >> (24 - 8 * i));

  guarded_tree buffer(tree_size);
  memcpy(buffer.bytes, tree.data(), tree_size);
  std::vector<uint8_t> scratch(BOOT_HEAP_SIZE);
  loader_range initrd{1, 1};
  const uint32_t result =
      select_memory_start(guess, buffer.bytes, scratch.data(), static_cast<uint32_t>(scratch.size()), &initrd);

  if (memcmp(buffer.bytes, tree.data(), tree_size) != 0) __builtin_trap();  // the tree is read only
  // The check read the tree when it moved the guess or named an initrd.
  if (result != guess || initrd.end != 0) {
    uint32_t expected = guess;
    reference_reader reader(tree.data(), tree_size);
    const verdict v = reader.judge(guess, &expected);
    if (v == verdict::unreadable || (v == verdict::result && expected != result)) __builtin_trap();
    if (v == verdict::result) {
      uint64_t start, end;
      reader.initrd(&start, &end);
      if (initrd.start != start || initrd.end != end) __builtin_trap();
    }
  } else if (initrd.start != 0) {
    __builtin_trap();  // no initrd is {0, 0}
  }
  const uintptr_t extent = reinterpret_cast<uintptr_t>(buffer.bytes) + tree_size;
  if (devicetree_extent_end(buffer.bytes) != (be32(tree.data()) == magic ? extent : 0)) __builtin_trap();
  return 0;
}
