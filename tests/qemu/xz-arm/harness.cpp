// xz-arm-harness: the image's XZ decoder objects as a Linux user-mode
// program for qemu-arm, with raw system calls and no C library.
//
//   qemu-arm -cpu CPU xz-arm-harness-LOOP MANIFEST
//
// MANIFEST (corpus.cpp writes it) holds one case per line:
//   NAME KIND MODE ROOM INPUT EXPECTED
// KIND xz or lzma2, MODE single or multi, ROOM a byte count in decimal or
// "unbounded", EXPECTED a file of the right output or "-".  For each case
// the harness prints "NAME" and, once decoded, the rest of its result line
// (decode_case.h): " status=S out=N crc=C room_crc=R cmp=match|differs|-",
// numbers in hex.
//
// The input and the output each end at a page that no access may touch
// (PROT_NONE), and so does every block the decoder takes from
// xz_memory_alloc: a read or write past any of them ends the program with
// SIGSEGV in the middle of the case's line.  An unbounded room is the
// expected file's size: the decoder is told there is no bound, as at boot,
// and must stop at the stream's end by itself.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tests/qemu/xz-arm/decode_case.h"

namespace {

// --- Linux system calls (ARM EABI: number in r7, svc 0) -------------------------
enum : long {
  sys_exit_group = 248,
  sys_read = 3,
  sys_write = 4,
  sys_open = 5,
  sys_close = 6,
  sys_lseek = 19,
  sys_munmap = 91,
  sys_mprotect = 125,
  sys_mmap2 = 192,
};
enum : long { prot_none = 0, prot_read_write = 3, map_private_anonymous = 0x22, seek_set = 0, seek_end = 2 };
constexpr uint32_t page_size = 4096;

long system_call(long number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  register long r0 asm("r0") = a0;
  register long r1 asm("r1") = a1;
  register long r2 asm("r2") = a2;
  register long r3 asm("r3") = a3;
  register long r4 asm("r4") = a4;
  register long r5 asm("r5") = a5;
  register long r7 asm("r7") = number;
  asm volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7) : "memory");
  return r0;
}

void write_text(const char *text, size_t n) {
  while (n > 0) {
    const long done = system_call(sys_write, 1, reinterpret_cast<long>(text), static_cast<long>(n));
    if (done <= 0) return;
    text += done;
    n -= static_cast<size_t>(done);
  }
}

void print(const char *text) { write_text(text, strlen(text)); }

void print_hex(uint32_t v) {
  char digits[11] = "0x";
  for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xF];
  write_text(digits, 10);
}

[[noreturn]] void fail(const char *what) {
  print("\nxz-arm-harness: ");
  print(what);
  print("\n");
  system_call(sys_exit_group, 2);
  __builtin_unreachable();
}

// --- Memory that ends at an inaccessible page ------------------------------------
struct guarded {
  uint8_t *mapping;
  uint32_t mapping_size;
  uint8_t *bytes;  // the block: its last byte lies just below the guard page
};

guarded map_guarded(uint32_t size, uint32_t alignment) {
  const uint32_t rounded = (size + alignment - 1) & ~(alignment - 1);
  const uint32_t pages = (rounded + page_size - 1) / page_size + 1;
  const long base = system_call(sys_mmap2, 0, static_cast<long>(pages * page_size), prot_read_write,
                                map_private_anonymous, -1, 0);
  if (base < 0 && base > -4096) fail("mmap failed");
  auto *mapping = reinterpret_cast<uint8_t *>(base);
  uint8_t *guard = mapping + (pages - 1) * page_size;
  if (system_call(sys_mprotect, reinterpret_cast<long>(guard), page_size, prot_none) != 0) fail("mprotect failed");
  return {mapping, pages * page_size, guard - rounded};
}

void unmap(const guarded &g) { system_call(sys_munmap, reinterpret_cast<long>(g.mapping), g.mapping_size); }

// A whole file, its last byte just below a guard page.
guarded read_file(const char *path, uint32_t &size) {
  const long fd = system_call(sys_open, reinterpret_cast<long>(path), 0, 0);
  if (fd < 0) fail("cannot open a file of the manifest");
  const long end = system_call(sys_lseek, fd, 0, seek_end);
  if (end < 0 || system_call(sys_lseek, fd, 0, seek_set) != 0) fail("cannot seek");
  size = static_cast<uint32_t>(end);
  const guarded g = map_guarded(size, 1);
  for (uint32_t at = 0; at < size;) {
    const long n = system_call(sys_read, fd, reinterpret_cast<long>(g.bytes + at), static_cast<long>(size - at));
    if (n <= 0) fail("cannot read a file of the manifest");
    at += static_cast<uint32_t>(n);
  }
  system_call(sys_close, fd);
  return g;
}

// The decoder's memory: each block on pages of its own, up to a guard page.
guarded blocks[8];

}  // namespace

extern "C" {

void *xz_memory_alloc(int32_t size) {
  if (size < 0) return nullptr;
  for (guarded &b : blocks) {
    if (b.mapping == nullptr) {
      b = map_guarded(static_cast<uint32_t>(size), 4);
      return b.bytes;
    }
  }
  fail("more than eight live blocks");
}

void xz_memory_release(void *block) {
  for (guarded &b : blocks) {
    if (b.mapping != nullptr && b.bytes == block) {
      unmap(b);
      b.mapping = nullptr;
      return;
    }
  }
  fail("a block released twice, or never allocated");
}

[[noreturn]] void harness_main(uint32_t *initial_stack) {
  const uint32_t argc = initial_stack[0];
  char **argv = reinterpret_cast<char **>(initial_stack + 1);
  if (argc != 2) fail("usage: xz-arm-harness MANIFEST");
  uint32_t manifest_size;
  const guarded manifest_file = read_file(argv[1], manifest_size);
  // Lines split in place: the manifest's blanks and line ends become NULs.
  char *text = reinterpret_cast<char *>(manifest_file.bytes);
  const decode_case::crc32 crc;
  uint32_t cases = 0;
  for (uint32_t at = 0; at < manifest_size;) {
    char *field[6];
    uint32_t n = 0;
    while (at < manifest_size && text[at] != '\n') {
      while (at < manifest_size && text[at] == ' ') text[at++] = '\0';
      if (at < manifest_size && text[at] != '\n') {
        if (n == 6) fail("a manifest line with more than six fields");
        field[n++] = text + at;
        while (at < manifest_size && text[at] != ' ' && text[at] != '\n') ++at;
      }
    }
    if (at < manifest_size) text[at++] = '\0';
    if (n == 0) continue;
    if (n != 6) fail("a manifest line without six fields");
    const uint32_t kind = strcmp(field[1], "lzma2") == 0 ? decode_case::kind_lzma2 : decode_case::kind_xz;
    const uint32_t mode = strcmp(field[2], "multi") == 0 ? decode_case::mode_multi : decode_case::mode_single;
    const bool unbounded = strcmp(field[3], "unbounded") == 0;
    uint32_t room = 0;
    for (const char *p = field[3]; !unbounded && *p != '\0'; ++p) room = room * 10 + static_cast<uint32_t>(*p - '0');

    uint32_t input_size, expected_size = 0;
    const guarded input = read_file(field[4], input_size);
    const bool have_expected = strcmp(field[5], "-") != 0;
    guarded expected{};
    if (have_expected) expected = read_file(field[5], expected_size);
    if (unbounded) room = expected_size;
    const guarded output = map_guarded(room, 1);

    print(field[0]);
    const decode_case::result r = decode_case::run(kind, mode, input.bytes, input_size, output.bytes,
                                                   unbounded ? decode_case::room_unbounded : room);
    print(" status=");
    print_hex(r.status);
    print(" out=");
    print_hex(r.output_pos);
    print(" crc=");
    print_hex(r.output_pos <= room ? crc.of(output.bytes, r.output_pos) : 0);
    print(" room_crc=");
    print_hex(crc.of(output.bytes, room));
    print(!have_expected ? " cmp=-\n"
          : r.output_pos == expected_size && memcmp(output.bytes, expected.bytes, expected_size) == 0
              ? " cmp=match\n"
              : " cmp=differs\n");
    unmap(output);
    if (have_expected) unmap(expected);
    unmap(input);
    ++cases;
  }
  print("cases ");
  print_hex(cases);
  print("\n");
  system_call(sys_exit_group, 0);
  __builtin_unreachable();
}

}  // extern "C"
