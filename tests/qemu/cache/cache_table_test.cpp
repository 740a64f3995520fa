// The processor table as assembled and linked: which routines each MIDR
// gets, including processors that QEMU cannot run.  Reads the linked cache
// test program (an ELF file whose first argument names it), walks
// processor_cache_table like the dispatch does and decodes the slots: a
// branch names its target routine, "mov pc, lr" is no routine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/host/elf_file.h"

namespace {

std::string elf_path;

// What a slot of the linked program leads to: a routine's name, "none" for
// a return, or an explanation of what else it holds.
std::string slot_target(const test_elf::elf_file &program, uint32_t address) {
  const std::optional<uint32_t> instruction = program.word_at(address);
  if (!instruction) return "outside the program";
  if (*instruction == 0xe1a0f00e) return "none";  // mov pc, lr
  if ((*instruction & 0xff000000) != 0xea000000) return "not a branch";
  int32_t offset = static_cast<int32_t>(*instruction << 8) >> 6;
  const uint32_t target = address + 8 + static_cast<uint32_t>(offset);
  auto found = program.functions.find(target);
  return found == program.functions.end() ? "unnamed target" : found->second;
}

struct selection {
  uint32_t row;
  std::string on, off, clean;
};

class processor_table_test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    program = new test_elf::elf_file;
    loaded = program->load(elf_path);
  }
  static void TearDownTestSuite() { delete program; }
  void SetUp() override { ASSERT_TRUE(loaded) << "cannot read the linked program " << elf_path; }

  static selection select(uint32_t midr) {
    const uint32_t table = program->symbols.at("processor_cache_table");
    const uint32_t end = program->symbols.at("processor_cache_table_end");
    for (uint32_t row = table; row < end; row += 20) {
      if (((midr ^ word(row)) & word(row + 4)) == 0)
        return {(row - table) / 20 + 1, slot_target(*program, row + 8), slot_target(*program, row + 12),
                slot_target(*program, row + 16)};
    }
    return {0, "", "", ""};
  }

  static uint32_t word(uint32_t address) {
    const std::optional<uint32_t> value = program->word_at(address);
    if (!value) ADD_FAILURE() << "no section holds " << std::hex << address;
    return value.value_or(0);
  }

  static test_elf::elf_file *program;
  static bool loaded;
};

test_elf::elf_file *processor_table_test::program;
bool processor_table_test::loaded;

TEST_F(processor_table_test, HasNineteenRowsAndTheLastMatchesEverything) {
  const uint32_t rows = (program->symbols.at("processor_cache_table_end") -
                         program->symbols.at("processor_cache_table")) / 20;
  EXPECT_EQ(rows, 19u);
  const uint32_t last = program->symbols.at("processor_cache_table_end") - 20;
  EXPECT_EQ(word(last + 4), 0u);
}

struct midr_case {
  uint32_t midr;
  uint32_t row;
  const char *on, *off, *clean;
};

TEST_F(processor_table_test, EachMidrGetsItsRow) {
  const midr_case cases[] = {
      {0x41560300, 1, "none", "none", "none"},         // Arm, bits 15:12 = 0
      {0x41007100, 2, "none", "none", "none"},         // ARM7 without cache
      {0x41807203, 3, "v4_caches_on", "v4_caches_off", "none"},
      {0x41807400, 4, "mpu_v3_caches_on", "mpu_v3_caches_off", "v3_caches_clean"},
      {0x41059461, 5, "mpu_region_caches_on", "mpu_region_caches_off", "mpu_region_caches_clean"},
      {0x41069265, 6, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"},  // ARM926
      {0x41007700, 7, "none", "none", "none"},         // ARM7TDMI: bits 15:12 = 7
      {0x54007000, 7, "none", "none", "none"},
      {0x4401a100, 8, "v4_caches_on", "v4_caches_off", "v4_caches_clean"},
      {0x4401a11f, 8, "v4_caches_on", "v4_caches_off", "v4_caches_clean"},
      {0x6901b119, 9, "v4_caches_on", "v4_caches_off", "v4_caches_clean"},    // SA-1110
      {0x56056901, 10, "v4_caches_on", "v4_caches_off", "v4_caches_clean"},   // first of rows 10 and 12
      {0x56158123, 11, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"},
      {0x56251234, 12, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"},
      {0x66015261, 13, "impl66_caches_on", "v4_caches_off", "impl66_caches_clean"},
      {0x54029252, 14, "v4_caches_on", "v4_caches_off", "v4_caches_clean"},   // TI925T
      {0x69054110, 15, "v4_caches_on", "v4_caches_off", "v4_caches_clean"},   // PXA270
      {0x4106a262, 16, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"}, // ARM1026
      {0x4117b363, 17, "v6_caches_on", "v4_caches_off", "v6_caches_clean"},   // ARM1136
      {0x410fb767, 18, "v7_caches_on", "v7_caches_off", "v7_caches_clean"},   // ARM1176
      {0x410fc0c0, 18, "v7_caches_on", "v7_caches_off", "v7_caches_clean"},   // Arm, arch F, 15:12 = 0xc
      {0x412fc0f1, 18, "v7_caches_on", "v7_caches_off", "v7_caches_clean"},   // Cortex-A15
      {0x66015260, 19, "none", "none", "none"},        // FA526 layout, revision bit 0 clear
      {0x00000000, 19, "none", "none", "none"},
      {0x12345678, 19, "none", "none", "none"},
  };
  for (const midr_case &c : cases) {
    const selection s = select(c.midr);
    SCOPED_TRACE(testing::Message() << "MIDR 0x" << std::hex << c.midr);
    EXPECT_EQ(s.row, c.row);
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.off, c.off);
    EXPECT_EQ(s.clean, c.clean);
  }
}

TEST_F(processor_table_test, MmuBlockIs32ByteAligned) {
  // enable_mmu_common's SCTLR write, read-back and return share one line.
  const uint32_t start = program->symbols.at("enable_mmu_common");
  uint32_t at = start;
  while (word(at) != 0xee010f10) at += 4;  // mcr p15, 0, r0, c1, c0, 0
  EXPECT_EQ(at % 32, 0u);
  EXPECT_EQ(word(at + 4), 0xee110f10u);  // mrc p15, 0, r0, c1, c0, 0
  EXPECT_EQ(word(at + 8), 0xe04ef020u);  // sub pc, lr, r0, lsr #32
  for (uint32_t pad = start + 16; pad < at; pad += 4) EXPECT_EQ(word(pad), 0xe1a00000u);
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s LINKED-CACHE-TEST.elf\n", argv[0]);
    return 2;
  }
  elf_path = argv[1];
  return RUN_ALL_TESTS();
}
