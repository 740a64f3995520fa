// The processor table as assembled and linked: which routines each MIDR
// gets, including processors that QEMU cannot run.  Reads the linked cache
// test program (an ELF file whose first argument names it), walks
// processor_cache_table like the dispatch does and decodes the slots: a
// branch names its target routine, "mov pc, lr" is no routine.
//
// Then the order of the maintenance operations in the routines, which QEMU
// (no caches, no write buffers, no speculation, CP15BEN not enforced)
// cannot show: the barriers, invalidations and workarounds that real
// processors need, read from the words of the routines; and, in the boot
// image (the second argument), the cleans of the head around a relocation
// and before the hand-over.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/host/elf_file.h"

namespace {

std::string elf_path, image_elf_path;

// The linked program, with a failure (and 0) for a word that no section
// holds.
struct linked_program : test_elf::elf_file {
  uint32_t word(uint32_t address) const {
    const std::optional<uint32_t> value = word_at(address);
    if (!value) ADD_FAILURE() << "no section holds " << std::hex << address;
    return value.value_or(0);
  }

  // What a slot leads to: a routine's name, "none" for a return, or an
  // explanation of what else it holds.
  std::string slot_target(uint32_t address) const {
    const uint32_t instruction = word(address);
    if (instruction == 0xe1a0f00e) return "none";  // mov pc, lr
    if ((instruction & 0xff000000) != 0xea000000) return "not a branch";
    int32_t offset = static_cast<int32_t>(instruction << 8) >> 6;
    const uint32_t target = address + 8 + static_cast<uint32_t>(offset);
    auto found = functions.find(target);
    return found == functions.end() ? "unnamed target" : found->second;
  }
};

struct selection {
  uint32_t row;
  std::string on, off, clean;
};

// A suite over one linked ELF file, read once: the cache test program or
// the boot image.
template <const std::string &path>
class linked_suite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    program = new linked_program;
    loaded = program->load(path);
  }
  static void TearDownTestSuite() { delete program; }
  void SetUp() override { ASSERT_TRUE(loaded) << "cannot read the linked program " << path; }

  static inline linked_program *program;
  static inline bool loaded;
};

class processor_table_test : public linked_suite<elf_path> {
 protected:
  static selection select(uint32_t midr) {
    const uint32_t table = program->symbols.at("processor_cache_table");
    const uint32_t end = program->symbols.at("processor_cache_table_end");
    for (uint32_t row = table; row < end; row += 20) {
      if (((midr ^ program->word(row)) & program->word(row + 4)) == 0)
        return {(row - table) / 20 + 1, program->slot_target(row + 8), program->slot_target(row + 12),
                program->slot_target(row + 16)};
    }
    return {0, "", "", ""};
  }
};

TEST_F(processor_table_test, HasNineteenRowsAndTheLastMatchesEverything) {
  const uint32_t rows = (program->symbols.at("processor_cache_table_end") -
                         program->symbols.at("processor_cache_table")) / 20;
  EXPECT_EQ(rows, 19u);
  const uint32_t last = program->symbols.at("processor_cache_table_end") - 20;
  EXPECT_EQ(program->word(last + 4), 0u);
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
  while (program->word(at) != 0xee010f10) at += 4;  // mcr p15, 0, r0, c1, c0, 0
  EXPECT_EQ(at % 32, 0u);
  EXPECT_EQ(program->word(at + 4), 0xee110f10u);  // mrc p15, 0, r0, c1, c0, 0
  EXPECT_EQ(program->word(at + 8), 0xe04ef020u);  // sub pc, lr, r0, lsr #32
  for (uint32_t pad = start + 16; pad < at; pad += 4) EXPECT_EQ(program->word(pad), 0xe1a00000u);
}

// ---- Order of the maintenance operations ----

// What one word does, as far as the order checks need: a CP15 operation by
// name ("TLBIALL", "SCTLR=" for a write of the register, "=ID_ISAR4" for a
// read), "DSB" and "ISB" for the instructions, "ret" for mov pc, lr, or "".
struct cp15_name {
  uint32_t opc1, crn, crm, opc2;
  const char *name;
};
constexpr cp15_name cp15_names[] = {
    {0, 7, 10, 4, "CP15DSB"},  {0, 7, 5, 4, "CP15ISB"},  {0, 7, 5, 0, "ICIALLU"}, {0, 7, 5, 6, "BPIALL"},
    {0, 7, 6, 0, "DCIALL"},    {0, 7, 6, 2, "DCISW"},    {0, 7, 7, 0, "IDCIALL"}, {0, 7, 14, 0, "DCCIALL"},
    {0, 7, 14, 1, "DCCIMVAC"}, {0, 7, 14, 2, "DCCISW"},   {0, 8, 7, 0, "TLBIALL"}, {0, 1, 0, 0, "SCTLR"},
    {4, 1, 0, 0, "HSCTLR"},    {0, 0, 2, 4, "ID_ISAR4"},
};
constexpr uint32_t mov_pc_lr = 0xe1a0f00e, mov_pc_r12 = 0xe1a0f00c, mov_r12_pc = 0xe1a0c00f;
constexpr uint32_t armv4_nop = 0xe1a00000;
constexpr uint32_t cond_al = 0xe, cond_ne = 0x1;

std::string op_of(uint32_t word) {
  if ((word & 0xfffffff0) == 0xf57ff040) return "DSB";
  if ((word & 0xfffffff0) == 0xf57ff060) return "ISB";
  if (word == mov_pc_lr) return "ret";
  if ((word & 0x0f000f10) == 0x0e000f10) {  // mcr/mrc p15
    const uint32_t opc1 = (word >> 21) & 7, crn = (word >> 16) & 15, crm = word & 15, opc2 = (word >> 5) & 7;
    const bool read = (word & (1u << 20)) != 0;
    for (const cp15_name &n : cp15_names) {
      if (n.opc1 != opc1 || n.crn != crn || n.crm != crm || n.opc2 != opc2) continue;
      const std::string name = n.name;
      if (read) return "=" + name;
      return name == "SCTLR" || name == "HSCTLR" ? name + "=" : name;
    }
    return "other CP15";
  }
  return "";
}

bool is_branch(uint32_t word) { return (word & 0x0e000000) == 0x0a000000 && (word >> 28) != 0xf; }
bool is_bl(uint32_t word) { return is_branch(word) && (word & (1u << 24)) != 0; }
uint32_t branch_target(uint32_t address, uint32_t word) {
  return address + 8 + static_cast<uint32_t>(static_cast<int32_t>(word << 8) >> 6);
}
bool is_cp15_barrier(const std::string &op) { return op == "CP15DSB" || op == "CP15ISB"; }
// Either form of a barrier counts where the order is what matters.
bool same_op(const std::string &op, const std::string &wanted) {
  return op == wanted || (wanted == "DSB" && op == "CP15DSB") || (wanted == "ISB" && op == "CP15ISB");
}

// The operations of a routine in address order, with the routines it calls
// (bl, or mov r12, pc followed by b) in their place.  Branches inside the
// routine are not followed: both ways of a choice appear, one after the
// other, which is all the checks below ask about.
std::vector<std::string> flat_ops(const linked_program &p, const std::string &routine, int depth = 0) {
  std::vector<std::string> ops;
  const uint32_t start = p.symbols.at(routine), size = p.sizes.at(routine);
  for (uint32_t at = start; at < start + size; at += 4) {
    const uint32_t word = p.word(at);
    const bool call = is_bl(word) || (is_branch(word) && at > start && p.word(at - 4) == mov_r12_pc);
    auto callee = call ? p.functions.find(branch_target(at, word)) : p.functions.end();
    if (callee != p.functions.end() && depth < 3) {
      for (const std::string &op : flat_ops(p, callee->second, depth + 1))
        if (op != "ret") ops.push_back(op);
      continue;
    }
    const std::string op = op_of(word);
    if (!op.empty()) ops.push_back(op);
  }
  return ops;
}

std::string joined(const std::vector<std::string> &ops) {
  std::string text;
  for (const std::string &op : ops) text += (text.empty() ? "" : " ") + op;
  return text;
}

// The ARMv7 routines run in HYP mode on the EFI path under firmware that may
// leave HSCTLR.CP15BEN clear, where a CP15 barrier is an undefined
// instruction.  So each CP15 barrier must stand where only a processor
// without the barrier instructions gets: behind "mrc ID_ISAR4; ands
// #0xf0000; bne", whose branch leads to the instruction form.
TEST_F(processor_table_test, V7RoutinesUseCp15BarriersOnlyWithoutTheInstructions) {
  for (const char *routine : {"v7_caches_on", "v7_caches_off", "v7_caches_clean"}) {
    SCOPED_TRACE(routine);
    const uint32_t start = program->symbols.at(routine), end = start + program->sizes.at(routine);
    uint32_t guarded = 0;
    for (uint32_t at = start; at < end; at += 4) {
      if (!is_cp15_barrier(op_of(program->word(at)))) continue;
      uint32_t first = at;
      while (first > start && is_cp15_barrier(op_of(program->word(first - 4)))) first -= 4;
      ASSERT_GE(first, start + 12) << "CP15 barrier at 0x" << std::hex << at << " without its test";
      const uint32_t branch = program->word(first - 4);
      EXPECT_EQ(op_of(program->word(first - 12)), "=ID_ISAR4") << "at 0x" << std::hex << at;
      EXPECT_EQ(program->word(first - 8) & 0x0ff00fff, 0x0210080fu) << "ands #0xf0000 before 0x" << std::hex << at;
      ASSERT_TRUE(is_branch(branch) && !is_bl(branch) && (branch >> 28) == cond_ne)
          << "bne expected before 0x" << std::hex << at;
      const std::string taken = op_of(program->word(branch_target(first - 4, branch)));
      EXPECT_TRUE(taken == "DSB" || taken == "ISB") << "the bne leads to " << taken;
      ++guarded;
    }
    EXPECT_GT(guarded, 0u) << "no barrier for the ARMv6 cores";
  }
}

// Orders that real processors need and QEMU does not show.  Each row: in
// the routine's operations, `needed` must come after the last `after` (or
// anywhere, when `after` is empty) and before the last `anchor`.
struct order_case {
  const char *routine, *after, *needed, *anchor, *why;
};

TEST_F(processor_table_test, MaintenanceCompletesBeforeWhatDependsOnIt) {
  const order_case cases[] = {
      // A TLB or branch-predictor operation is complete only after a DSB.
      {"v7_caches_on", "TLBIALL", "DSB", "SCTLR=", "TLBs invalid before the MMU goes on"},
      {"v7_caches_on", "BPIALL", "DSB", "SCTLR=", "predictor invalid before the MMU goes on"},
      {"v7_caches_on", "DSB", "ISB", "SCTLR=", "synchronised before the MMU goes on"},
      {"v4_caches_on", "TLBIALL", "DSB", "SCTLR=", "TLBs invalid before the MMU goes on"},
      {"impl66_caches_on", "TLBIALL", "DSB", "SCTLR=", "TLBs invalid before the MMU goes on"},
      {"v7_caches_off", "BPIALL", "DSB", "ret", "maintenance complete before the return"},
      {"v7_caches_off", "DSB", "ISB", "ret", "synchronised before the return"},
      {"v7_caches_clean", "BPIALL", "DSB", "ret", "maintenance complete before the return"},
      {"v7_caches_clean", "DSB", "ISB", "ret", "synchronised before the return"},
      // A loader that turned its caches off without invalidating them
      // leaves valid stale lines: invalidated before the first enable.
      {"v4_caches_on", "", "IDCIALL", "SCTLR=", "both caches invalid before they go on"},
      {"impl66_caches_on", "", "IDCIALL", "SCTLR=", "both caches invalid before they go on"},
      {"v6_caches_on", "", "ICIALLU", "SCTLR=", "instruction cache invalid, then all of v4_caches_on"},
      {"v7_caches_on", "", "ICIALLU", "SCTLR=", "instruction cache invalid before it goes on"},
      {"v7_caches_on", "", "DCISW", "SCTLR=", "data cache invalid by set and way (ARMv7)"},
      {"v7_caches_on", "", "DCIALL", "SCTLR=", "data cache invalid as a whole (ARMv6 cores)"},
      // Lines that the firmware, the EFI stub or the image left dirty would
      // be written back later, over what the kernel writes with its data
      // cache off: the whole data cache is cleaned once it is off (so that
      // nothing dirties it again), complete before the return.
      {"v7_caches_off", "SCTLR=", "DCCISW", "DSB", "data cache off, then cleaned by set and way (ARMv7)"},
      {"v7_caches_off", "SCTLR=", "DCCIALL", "DSB", "data cache off, then cleaned as a whole (ARMv6 cores)"},
      {"v7_caches_off", "SCTLR=", "ISB", "DCCIALL", "the SCTLR write synchronised before the clean"},
  };
  for (const order_case &c : cases) {
    const std::vector<std::string> ops = flat_ops(*program, c.routine);
    SCOPED_TRACE(testing::Message() << c.routine << ": " << c.why << "; operations: " << joined(ops));
    size_t anchor = ops.size(), from = 0;
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i] == c.anchor) anchor = i;
    ASSERT_LT(anchor, ops.size()) << "no " << c.anchor;
    if (*c.after != '\0') {
      bool after_found = false;
      for (size_t i = 0; i < anchor; ++i)
        if (same_op(ops[i], c.after)) from = i + 1, after_found = true;
      EXPECT_TRUE(after_found) << "no " << c.after << " before the last " << c.anchor;
      if (!after_found) continue;
    }
    bool found = false;
    for (size_t i = from; i < anchor; ++i) found = found || same_op(ops[i], c.needed);
    EXPECT_TRUE(found) << "no " << c.needed << (*c.after != '\0' ? " after the last " : "") << c.after
                       << " before the last " << c.anchor;
  }
}

// From the moment v7_caches_off turns the data cache off, a store of its
// own (a register saved on the stack) would go to memory under a line that
// the clean then writes back over it.  So the routine touches no memory.
bool is_memory_access(uint32_t word) {
  if ((word >> 28) == 0xf) return false;
  const bool single = (word & 0x0c000000) == 0x04000000 && (word & 0x02000010) != 0x02000010;
  const bool multiple = (word & 0x0e000000) == 0x08000000;
  const bool extra = (word & 0x0e000090) == 0x00000090 && (word & 0x60) != 0;  // ldrh, strd, ...
  const bool swap = (word & 0x0fb00ff0) == 0x01000090;
  const bool coprocessor = (word & 0x0e000000) == 0x0c000000;
  return single || multiple || extra || swap || coprocessor;
}

TEST_F(processor_table_test, V7CachesOffTouchesNoMemory) {
  const uint32_t start = program->symbols.at("v7_caches_off"), end = start + program->sizes.at("v7_caches_off");
  for (uint32_t at = start; at < end; at += 4) {
    const uint32_t word = program->word(at);
    EXPECT_FALSE(is_memory_access(word)) << "at 0x" << std::hex << at << ": 0x" << word;
    EXPECT_FALSE(is_bl(word)) << "a call at 0x" << std::hex << at;
  }
}

// ARM1136 before r1p4, ARM1156 and ARM1176: one "invalidate entire
// instruction cache" can miss lines that a linefill brings in meanwhile.
// The workaround: four back to back with IRQ and FIQ masked, then no-ops.
// Every routine that these processors reach invalidates the instruction
// cache only through it.
TEST_F(processor_table_test, InstructionCacheInvalidationHoldsOnArm11) {
  ASSERT_EQ(program->symbols.count("invalidate_icache_masked"), 1u);
  const uint32_t start = program->symbols.at("invalidate_icache_masked");
  std::vector<uint32_t> words;
  for (uint32_t at = start; at < start + program->sizes.at("invalidate_icache_masked"); at += 4)
    words.push_back(program->word(at));
  ASSERT_GE(words.size(), 21u);
  const uint32_t saved = (words[0] >> 12) & 15, masked = (words[1] >> 12) & 15;
  EXPECT_EQ(words[0] & 0xffff0fff, 0xe10f0000u) << "mrs rS, cpsr first";
  EXPECT_EQ(words[1] & 0xffff0fff, 0xe38000c0u | saved << 16) << "orr rM, rS, #0xc0: IRQ and FIQ masked";
  EXPECT_EQ(words[2], 0xe121f000u | masked) << "msr cpsr_c, rM";
  size_t at = 3;
  while (at < words.size() && op_of(words[at]) != "ICIALLU") ++at;
  ASSERT_LE(at + 4, words.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(op_of(words[at + i]), "ICIALLU") << "invalidation " << i + 1 << " of 4";
  size_t nops = 0;
  for (at += 4; at < words.size() && words[at] == armv4_nop; ++at) ++nops;
  EXPECT_GE(nops, 11u);
  ASSERT_LE(at + 2, words.size());
  EXPECT_EQ(words[at], 0xe121f000u | saved) << "msr cpsr_c, rS: the masks restored";
  EXPECT_EQ(words[at + 1], mov_pc_r12);

  for (const char *routine : {"v6_caches_on", "v6_caches_clean", "v7_caches_on", "v7_caches_clean"}) {
    SCOPED_TRACE(routine);
    const uint32_t first = program->symbols.at(routine), last = first + program->sizes.at(routine);
    uint32_t calls = 0;
    for (uint32_t a = first; a < last; a += 4) {
      const uint32_t word = program->word(a);
      EXPECT_NE(op_of(word), "ICIALLU") << "a single invalidation at 0x" << std::hex << a;
      if (is_branch(word) && program->word(a - 4) == mov_r12_pc && branch_target(a, word) == start) ++calls;
    }
    EXPECT_EQ(calls, 1u);
  }
}

// With caches_deferred set the clean routines of ARMv3 to ARMv5 leave the
// data cache alone, but the instruction cache, which a loader may have left
// on, must not keep lines of what lay under a relocation's copy.
TEST_F(processor_table_test, DeferredCleanStillInvalidatesTheInstructionCache) {
  for (const char *routine :
       {"v4_caches_clean", "v5tej_caches_clean", "impl66_caches_clean", "mpu_region_caches_clean"}) {
    SCOPED_TRACE(routine);
    const uint32_t start = program->symbols.at(routine);
    EXPECT_EQ(program->word(start), 0xe3140001u) << "tst r4, #1 (caches_deferred) first";
    const uint32_t branch = program->word(start + 4);
    ASSERT_TRUE(is_branch(branch) && !is_bl(branch) && (branch >> 28) == cond_ne) << "bne when deferred";
    auto target = program->functions.find(branch_target(start + 4, branch));
    ASSERT_NE(target, program->functions.end());
    EXPECT_EQ(joined(flat_ops(*program, target->second)), "ICIALLU CP15DSB ret") << target->second;
  }
}

// The boot image's head around its cache calls.
class boot_image_head_test : public linked_suite<image_elf_path> {
 protected:
  // The routines that the bl instructions from `label` on call, up to the
  // first call of `last` (within 200 words); a conditional call is marked.
  static std::string calls_from(const char *label, const char *last) {
    std::vector<std::string> calls;
    const uint32_t start = program->symbols.at(label);
    for (uint32_t at = start; at < start + 800; at += 4) {
      const uint32_t word = program->word(at);
      if (!is_bl(word)) continue;
      auto callee = program->functions.find(branch_target(at, word));
      const std::string name = callee == program->functions.end() ? "?" : callee->second;
      calls.push_back((word >> 28) == cond_al ? name : name + "?");
      if (name == last) break;
    }
    return joined(calls);
  }
};

// Before the hand-over: the kernel cleaned, then everything that the image
// wrote with the caches on (its data, bss, stack and heap), then the caches
// off.  On ARMv7 the clean is by range, and a dirty line of the image's own
// would be written back later over what the kernel keeps there.
TEST_F(boot_image_head_test, HandOverCleansTheKernelAndTheImage) {
  const std::string calls = calls_from("decompress_and_enter", "caches_disable");
  const std::string tail = "run_decompression caches_clean_range caches_clean_range caches_disable";
  ASSERT_GE(calls.size(), tail.size()) << calls;
  EXPECT_EQ(calls.substr(calls.size() - tail.size()), tail);
}

// A relocation made with the caches on turns them off again after the
// clean of the copy, so that the copy turns them on with a page table that
// maps its own code executable (the first table maps only the original's).
TEST_F(boot_image_head_test, RelocationLeavesTheCachesToTheCopy) {
  EXPECT_EQ(calls_from("relocate_image", "caches_disable"),
            "hyp_stub_set_vbar caches_clean_range caches_disable?");
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    fprintf(stderr, "usage: %s LINKED-CACHE-TEST.elf BOOT-IMAGE.elf\n", argv[0]);
    return 2;
  }
  elf_path = argv[1];
  image_elf_path = argv[2];
  return RUN_ALL_TESTS();
}
