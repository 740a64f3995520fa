// The built image: its boot header, PE/COFF header and extension table agree
// with each other and with the file, and its memory after the file (bss,
// stack, boot heap) lies inside what a PE loader reserves.
//
// Usage: image_layout_test IMAGE.img IMAGE.elf  (the ELF gives the symbols
// that the file itself does not record: bss and heap ends, payload start).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "tests/host/elf_file.h"

namespace {

std::string g_image_path, g_elf_path;

std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Through at(): a field past the file's end throws rather than reads on.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) { return read_le32(&b.at(at + 3) - 3); }
uint16_t le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(read_le16(&b.at(at + 1) - 1)); }

class image_layout_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    img_ = slurp(g_image_path);
    elf_loaded_ = elf_.load(g_elf_path);
  }
  void SetUp() override { ASSERT_TRUE(elf_loaded_) << "cannot read " << g_elf_path; }
  static uint32_t sym(const char *name) {
    const auto value = elf_.symbol(name);
    EXPECT_TRUE(value) << name;
    return value.value_or(0);
  }
  static inline std::vector<uint8_t> img_;
  static inline test_elf::elf_file elf_;
  static inline bool elf_loaded_ = false;
  static constexpr size_t kPe = 0x40, kCoff = 0x44, kOpt = 0x58, kSections = 0xe8;
};

TEST_F(image_layout_test, BootHeaderLeavesRegistersAloneAndBranchesToTheHead) {
  ASSERT_GE(img_.size(), 0x1000u);
  EXPECT_EQ(img_[0], 'M');
  EXPECT_EQ(img_[1], 'Z');
  EXPECT_EQ(le32(img_, 0), 0xe2255a4du);
  EXPECT_EQ(le32(img_, 4), 0xe2255a4du);  // the same eor again: r5 restored
  for (size_t at = 0x08; at < 0x20; at += 4) EXPECT_EQ(le32(img_, at), 0xe1a00000u) << at;
  const uint32_t branch = le32(img_, 0x20);
  ASSERT_EQ(branch & 0xff000000u, 0xea000000u);
  const int32_t words = static_cast<int32_t>(branch << 8) >> 8;
  EXPECT_EQ(0x20 + 8 + words * 4, 0x1000);
  EXPECT_EQ(sym("boot_entry"), 0x1000u);
  EXPECT_EQ(le32(img_, 0x24), 0x016f2818u);
  EXPECT_EQ(le32(img_, 0x28), 0u);
  EXPECT_EQ(le32(img_, 0x2c), img_.size());
  EXPECT_EQ(img_.size() % 512, 0u);
  EXPECT_EQ(le32(img_, 0x30), 0x04030201u);
  EXPECT_EQ(le32(img_, 0x34), 0x45454545u);
  EXPECT_EQ(le32(img_, 0x3c), kPe);
  EXPECT_EQ(le32(img_, 0x138), 0xe320f000u);
  EXPECT_EQ(le32(img_, 0x13c), 0xe320f000u);
  for (size_t at = 0x140; at < 0x1000; ++at) ASSERT_EQ(img_[at], 0) << at;
}

TEST_F(image_layout_test, PeHeaderDescribesTheFile) {
  EXPECT_EQ(std::memcmp(&img_[kPe], "PE\0\0", 4), 0);
  EXPECT_EQ(le16(img_, kCoff + 0), 0x01c2);  // ARMTHUMB_MIXED
  EXPECT_EQ(le16(img_, kCoff + 2), 2);
  EXPECT_EQ(le16(img_, kCoff + 16), 0x90);
  EXPECT_EQ(le16(img_, kCoff + 18), 0x0306);
  EXPECT_EQ(le16(img_, kOpt + 0), 0x010b);
  const uint32_t size_of_code = le32(img_, kOpt + 4);
  const uint32_t size_of_init = le32(img_, kOpt + 8);
  const uint32_t entry = le32(img_, kOpt + 16);
  const uint32_t base_of_code = le32(img_, kOpt + 20);
  const uint32_t base_of_data = le32(img_, kOpt + 24);
  const uint32_t size_of_image = le32(img_, kOpt + 56);
  EXPECT_EQ(le32(img_, kOpt + 12), 0u);
  EXPECT_EQ(le32(img_, kOpt + 28), 0u);  // ImageBase
  EXPECT_EQ(le32(img_, kOpt + 32), 0x1000u);
  EXPECT_EQ(le32(img_, kOpt + 36), 0x200u);
  EXPECT_EQ(le32(img_, kOpt + 60), 0x1000u);  // SizeOfHeaders
  EXPECT_EQ(le16(img_, kOpt + 68), 0x000a);  // EFI application
  EXPECT_EQ(le32(img_, kOpt + 92), 6u);
  for (size_t at = kOpt + 96; at < kSections; ++at) ASSERT_EQ(img_[at], 0) << "data directory byte " << at;
  EXPECT_EQ(entry, sym("uefi_image_entry"));
  EXPECT_EQ(base_of_code, 0x1000u);

  // .text: code, read-only data and payload, file data = memory.
  EXPECT_EQ(std::memcmp(&img_[kSections], ".text\0\0\0", 8), 0);
  EXPECT_EQ(le32(img_, kSections + 8), size_of_code);
  EXPECT_EQ(le32(img_, kSections + 12), base_of_code);
  EXPECT_EQ(le32(img_, kSections + 16), size_of_code);
  EXPECT_EQ(le32(img_, kSections + 20), base_of_code);
  EXPECT_EQ(le32(img_, kSections + 36), 0x60000020u);
  EXPECT_EQ(size_of_code % 0x1000, 0u);
  EXPECT_EQ(base_of_code + size_of_code, base_of_data);
  EXPECT_GT(entry, base_of_code);
  EXPECT_LT(entry, base_of_data);

  // .data: the file's last part, then bss, stack and heap in memory only.
  const size_t d = kSections + 40;
  EXPECT_EQ(std::memcmp(&img_[d], ".data\0\0\0", 8), 0);
  const uint32_t data_vsize = le32(img_, d + 8);
  EXPECT_EQ(le32(img_, d + 12), base_of_data);
  EXPECT_EQ(le32(img_, d + 16), img_.size() - base_of_data);
  EXPECT_EQ(le32(img_, d + 20), base_of_data);
  EXPECT_EQ(le32(img_, d + 36), 0xc0000040u);
  EXPECT_EQ(size_of_init, data_vsize);
  EXPECT_EQ(data_vsize % 0x200, 0u);
  EXPECT_EQ(size_of_image, (base_of_data + data_vsize + 0xfff) & ~0xfffu);
  for (size_t at = 24; at < 36; ++at) EXPECT_EQ(img_[d + at], 0) << "relocation or line-number field " << at;
}

TEST_F(image_layout_test, MemoryAfterTheFileFitsInSizeOfImage) {
  const uint32_t size_of_image = le32(img_, kOpt + 56);
  const uint32_t bss_start = sym("bss_start"), bss_end = sym("bss_end");
  EXPECT_EQ(bss_start, img_.size());
  EXPECT_EQ(bss_end % 8, 0u);
  EXPECT_EQ(sym("boot_stack_top"), bss_end + 0x1000);
  EXPECT_EQ(sym("boot_heap_end"), bss_end + 0x1000 + 0x10000);
  EXPECT_LE(sym("boot_heap_end"), size_of_image);  // the heap's last byte is inside
  EXPECT_EQ(sym("boot_got"), le32(img_, kOpt + 24));  // first item of .data
}

TEST_F(image_layout_test, ExtensionTableNamesTheSizeWordBehindThePayload) {
  const uint32_t table = le32(img_, 0x38);
  EXPECT_EQ(table, sym("image_extension_table"));
  EXPECT_EQ(table % 4, 0u);
  EXPECT_EQ(le32(img_, table + 0), 6u);  // the length counts itself
  EXPECT_EQ(std::memcmp(&img_[table + 4], "KTSZ", 4), 0);
  const uint32_t size_word = le32(img_, table + 8);
  EXPECT_EQ(le32(img_, table + 16), 0x8000u);
  EXPECT_EQ(le32(img_, table + 20), 0x10000u);
  EXPECT_EQ(le32(img_, table + 24), 0u);  // end of the list

  // The payload: an XZ stream from payload_start to the size word, which
  // follows the stream's footer magic without alignment.
  const uint32_t stream = sym("payload_start");
  EXPECT_EQ(size_word, sym("decompressed_size_word"));
  EXPECT_EQ(std::memcmp(&img_[stream], "\xfd" "7zXZ\0", 6), 0);
  EXPECT_EQ(img_[size_word - 2], 'Y');
  EXPECT_EQ(img_[size_word - 1], 'Z');
  EXPECT_EQ(sym("payload_end"), size_word + 4);
  EXPECT_LE(size_word + 4, le32(img_, kOpt + 24));  // inside .text
  EXPECT_GT(le32(img_, size_word), 0u);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    fprintf(stderr, "usage: %s IMAGE.img IMAGE.elf\n", argv[0]);
    return 2;
  }
  g_image_path = argv[1];
  g_elf_path = argv[2];
  return RUN_ALL_TESTS();
}
