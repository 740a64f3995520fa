// The processor table as assembled and linked: which routines each MIDR
// gets, including processors that QEMU cannot run.  Reads the linked cache
// test program (an ELF file whose first argument names it), walks
// processor_cache_table like the dispatch does and decodes the slots: a
// branch names its target routine, "mov pc, lr" is no routine.
//
// Then the order of the maintenance operations in the routines, which QEMU
// (no caches, no write buffers, no speculation, CP15BEN not enforced)
// cannot show: the barriers, invalidations and workarounds that real
// processors need, read from the words of the routines; the operands of
// the walks and cleans (every line once), from the routines run over their
// words for processors that QEMU does not offer; and, in the boot image
// (the second argument), the cleans of the head around a relocation and
// before the hand-over.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

class cache_table_test : public linked_suite<elf_path> {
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

TEST_F(cache_table_test, HasNineteenRowsAndTheLastMatchesEverything) {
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

TEST_F(cache_table_test, EachMidrGetsItsRow) {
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

TEST_F(cache_table_test, MmuBlockIs32ByteAligned) {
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
    {4, 1, 0, 0, "HSCTLR"},    {0, 0, 2, 4, "ID_ISAR4"},  {0, 7, 6, 1, "DCIMVAC"}, {2, 0, 0, 0, "CSSELR"},
    {1, 0, 0, 0, "CCSIDR"},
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
TEST_F(cache_table_test, V7RoutinesUseCp15BarriersOnlyWithoutTheInstructions) {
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

TEST_F(cache_table_test, MaintenanceCompletesBeforeWhatDependsOnIt) {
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
      // In HYP mode HSCTLR rules the accesses: its data cache and MMU off,
      // and synchronised, before the walk (the HYP path of the routine).
      {"v7_caches_off", "", "HSCTLR=", "DCCISW", "HYP data cache off before the walk"},
      {"v7_caches_off", "HSCTLR=", "ISB", "DCCISW", "the HSCTLR write synchronised before the walk"},
      // Code written as data: the data cache's maintenance complete before
      // the instruction cache is invalidated.
      {"v7_caches_clean", "DCCIALL", "DSB", "ICIALLU", "data clean complete before the instruction invalidate"},
      // The walk reads the geometry of the level it selected.
      {"v7_caches_off", "CSSELR", "ISB", "=CCSIDR", "CSSELR synchronised before CCSIDR is read"},
      {"v7_caches_on", "CSSELR", "ISB", "=CCSIDR", "CSSELR synchronised before CCSIDR is read"},
      // A relocation's copy made with the caches deferred: invalidated to
      // the point of coherency by line before the instruction cache.
      {"v7_caches_clean", "", "DCIMVAC", "ICIALLU", "deferred range invalidated to the point of coherency"},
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

TEST_F(cache_table_test, V7CachesOffTouchesNoMemory) {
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
TEST_F(cache_table_test, InstructionCacheInvalidationHoldsOnArm11) {
  ASSERT_EQ(program->symbols.count("invalidate_icache_masked"), 1u);
  const uint32_t start = program->symbols.at("invalidate_icache_masked");
  std::vector<uint32_t> words;
  for (uint32_t at = start; at < start + program->sizes.at("invalidate_icache_masked"); at += 4)
    words.push_back(program->word(at));
  ASSERT_GE(words.size(), 20u);
  const uint32_t saved = (words[0] >> 12) & 15;
  EXPECT_EQ(words[0] & 0xffff0fff, 0xe10f0000u) << "mrs rS, cpsr first";
  // An msr of the control byte cannot set the asynchronous-abort mask.
  EXPECT_EQ(words[1], 0xf10c01c0u) << "cpsid aif: IRQ, FIQ and asynchronous aborts masked";
  size_t at = 2;
  while (at < words.size() && op_of(words[at]) != "ICIALLU") ++at;
  ASSERT_LE(at + 4, words.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(op_of(words[at + i]), "ICIALLU") << "invalidation " << i + 1 << " of 4";
  size_t nops = 0;
  for (at += 4; at < words.size() && words[at] == armv4_nop; ++at) ++nops;
  EXPECT_GE(nops, 11u);
  ASSERT_LE(at + 2, words.size());
  EXPECT_EQ(words[at], 0xe123f000u | saved) << "msr cpsr_xc, rS: the masks restored, A with them";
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
TEST_F(cache_table_test, DeferredCleanStillInvalidatesTheInstructionCache) {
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

// ---- The routines run over their words ----
//
// Where the operands matter (which lines a set/way walk reaches, which
// lines a clean by address reaches) the routines are run: a small A32
// interpreter over the linked words, with the identification registers of
// a processor given by the case.  It knows the instructions that these
// routines use and fails on any other; it records every CP15 write, the
// CCSIDR reads and the barriers in order, and the interrupt masks at each
// instruction-cache invalidation.  Stores go to a memory of their own (the
// page table), loads come from the program's words or from that memory.
struct processor_model {
  uint32_t midr, ctr = 0, clidr = 0, id_mmfr0 = 0, id_mmfr1 = 0;
  uint32_t id_isar4 = 0x00011142;  // DSB and ISB instructions
  std::vector<uint32_t> ccsidr;    // data or unified cache of level 1, 2, ...
  uint32_t cpsr = 0x600001d3;      // SVC, A, I and F masked, Z and C set
};

struct traced_op {
  std::string name;  // as op_of names it: "DCCISW", "SCTLR=", "=CCSIDR", "DSB"
  uint32_t value;    // the register written; for ICIALLU the CPSR's masks
};

struct run_result {
  std::vector<traced_op> trace;
  std::string error;  // empty when the routine returned
  uint32_t cpsr = 0, sctlr = 0, hsctlr = 0;
};

class a32_machine {
 public:
  a32_machine(const linked_program &p, const processor_model &m) : program(p), model(m), cpsr(m.cpsr) {}

  // Calls `routine` as the head does (bl, lr = a return address outside the
  // program) with r0, r1 and r4 given; runs until it returns.
  run_result call(const std::string &routine, uint32_t r0, uint32_t r1, uint32_t r4) {
    r[0] = r0, r[1] = r1, r[4] = r4, r[14] = return_address, r[13] = 0x7ff00000;
    uint32_t pc = program.symbols.at(routine);
    for (uint64_t steps = 0; error.empty(); ++steps) {
      if (pc == return_address) break;
      if (steps > 50'000'000) fail(pc, "does not return");
      const std::optional<uint32_t> word = program.word_at(pc);
      if (!word) {
        fail(pc, "runs outside the program");
        break;
      }
      pc = step(pc, *word);
    }
    return {trace, error, cpsr, sctlr, hsctlr};
  }

  uint32_t sctlr = 0x00c50078, hsctlr = 0x00001005;

 private:
  static constexpr uint32_t return_address = 0xfffffff0;
  const linked_program &program;
  const processor_model &model;
  uint32_t r[16] = {};
  uint32_t cpsr, csselr = 0;
  std::map<uint32_t, uint32_t> memory;
  std::vector<traced_op> trace;
  std::string error;

  void fail(uint32_t pc, const std::string &what) {
    if (!error.empty()) return;
    std::ostringstream text;
    text << what << " at 0x" << std::hex << pc;
    error = text.str();
  }
  bool flag(int bit) const { return (cpsr >> bit) & 1; }
  bool condition(uint32_t cond) const {
    const bool n = flag(31), z = flag(30), c = flag(29), v = flag(28);
    switch (cond) {
      case 0x0: return z;
      case 0x1: return !z;
      case 0x2: return c;
      case 0x3: return !c;
      case 0x4: return n;
      case 0x5: return !n;
      case 0x8: return c && !z;
      case 0x9: return !c || z;
      case 0xa: return n == v;
      case 0xb: return n != v;
      case 0xc: return !z && n == v;
      case 0xd: return z || n != v;
      default: return true;
    }
  }
  void set_nzcv(bool n, bool z, bool c, bool v) {
    cpsr = (cpsr & 0x0fffffff) | (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0);
  }
  uint32_t reg(uint32_t n, uint32_t pc) const { return n == 15 ? pc + 8 : r[n]; }

  // Shifter operand of a data-processing instruction, with its carry.
  uint32_t operand2(uint32_t word, uint32_t pc, bool &carry) {
    carry = flag(29);
    if (word & (1u << 25)) {
      const uint32_t rotate = ((word >> 8) & 15) * 2, imm = word & 0xff;
      const uint32_t value = rotate == 0 ? imm : (imm >> rotate) | (imm << (32 - rotate));
      if (rotate != 0) carry = (value >> 31) != 0;
      return value;
    }
    const uint32_t value = reg(word & 15, pc), type = (word >> 5) & 3;
    uint32_t amount;
    if (word & 0x10) {
      amount = reg((word >> 8) & 15, pc) & 0xff;
      if (amount == 0) return value;
    } else {
      amount = (word >> 7) & 31;
      if (amount == 0 && type == 0) return value;
      if (amount == 0) amount = 32;  // lsr, asr #32 (ror #0 is rrx: not used)
    }
    switch (type) {
      case 0:  // lsl
        if (amount > 32) return carry = false, 0;
        carry = (value >> (32 - amount)) & 1;
        return amount == 32 ? 0 : value << amount;
      case 1:  // lsr
        if (amount > 32) return carry = false, 0;
        carry = (value >> (amount - 1)) & 1;
        return amount == 32 ? 0 : value >> amount;
      case 2:  // asr
        if (amount >= 32) return carry = (value >> 31) != 0, carry ? 0xffffffff : 0;
        carry = (value >> (amount - 1)) & 1;
        return static_cast<uint32_t>(static_cast<int32_t>(value) >> amount);
      default:
        amount &= 31;
        if (amount == 0) return carry = (value >> 31) != 0, value;
        carry = (value >> (amount - 1)) & 1;
        return (value >> amount) | (value << (32 - amount));
    }
  }

  uint32_t load(uint32_t pc, uint32_t address) {
    if (const std::optional<uint32_t> word = program.word_at(address)) return *word;
    auto found = memory.find(address);
    if (found == memory.end()) fail(pc, "load from memory never written");
    return found == memory.end() ? 0 : found->second;
  }

  uint32_t cp15_read(uint32_t pc, uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
    const uint32_t key = opc1 << 12 | crn << 8 | crm << 4 | opc2;
    switch (key) {
      case 0x0000: return model.midr;
      case 0x0001: return model.ctr;
      case 0x0014: return model.id_mmfr0;
      case 0x0015: return model.id_mmfr1;
      case 0x0024: return model.id_isar4;
      case 0x1001: return model.clidr;
      case 0x1000: {
        trace.push_back({"=CCSIDR", csselr});
        const uint32_t level = csselr >> 1;
        if ((csselr & 1) != 0 || level >= model.ccsidr.size()) fail(pc, "CCSIDR of a level without a data cache");
        return level < model.ccsidr.size() ? model.ccsidr[level] : 0;
      }
      case 0x0100: return sctlr;
      case 0x4100:
        if ((cpsr & 0x1f) != 0x1a) fail(pc, "HSCTLR read outside HYP mode");
        return hsctlr;
      case 0x0202: return 0;  // TTBCR
      default:
        fail(pc, "read of an unmodelled CP15 register");
        return 0;
    }
  }

  void cp15_write(uint32_t pc, uint32_t word, uint32_t value) {
    std::string name = op_of(word);
    if (name == "other CP15") {
      const uint32_t opc1 = (word >> 21) & 7, crn = (word >> 16) & 15, crm = word & 15, opc2 = (word >> 5) & 7;
      if (opc1 == 0 && crn == 2 && crm == 0 && opc2 == 0) name = "TTBR0=";
      else if (opc1 == 0 && crn == 2 && crm == 0 && opc2 == 2) name = "TTBCR=";
      else if (opc1 == 0 && crn == 3 && crm == 0 && opc2 == 0) name = "DACR=";
      else fail(pc, "write of an unmodelled CP15 register");
    }
    if (name == "SCTLR=") sctlr = value;
    if (name == "HSCTLR=") {
      if ((cpsr & 0x1f) != 0x1a) fail(pc, "HSCTLR written outside HYP mode");
      hsctlr = value;
    }
    if (name == "CSSELR") csselr = value;
    if (name == "ICIALLU") value = cpsr & 0x1c0;
    trace.push_back({name, value});
  }

  // One instruction at pc; returns the next pc.
  uint32_t step(uint32_t pc, uint32_t w) {
    const uint32_t next = pc + 4, cond = w >> 28;
    if (cond == 0xf) {
      if ((w & 0xfffffff0) == 0xf57ff040) return trace.push_back({"DSB", 0}), next;
      if ((w & 0xfffffff0) == 0xf57ff060) return trace.push_back({"ISB", 0}), next;
      if ((w & 0xfff1fe20) == 0xf1000000) {  // cps
        const uint32_t masks = w & 0x1c0, imod = (w >> 18) & 3;
        if (imod == 3) cpsr |= masks;
        else if (imod == 2) cpsr &= ~masks;
        return next;
      }
      return fail(pc, "unknown unconditional instruction"), next;
    }
    if (!condition(cond)) return next;
    const uint32_t rd = (w >> 12) & 15, rn = (w >> 16) & 15;
    if ((w & 0x0fbf0fff) == 0x010f0000) {  // mrs rd, cpsr
      if (w & (1u << 22)) return fail(pc, "mrs of the SPSR"), next;
      r[rd] = cpsr;
      return next;
    }
    if ((w & 0x0fb0fff0) == 0x0120f000) {  // msr cpsr_<fields>, rm
      if (w & (1u << 22)) return fail(pc, "msr of the SPSR"), next;
      const uint32_t fields = (w >> 16) & 15, value = r[w & 15];
      uint32_t mask = 0;
      if (fields & 1) mask |= 0x000000ff;
      if (fields & 2) mask |= 0x00000300;  // E and A: never the IT bits
      if (fields & 8) mask |= 0xf8000000;
      if (fields & 4) return fail(pc, "msr of the status byte"), next;
      cpsr = (cpsr & ~mask) | (value & mask);
      return next;
    }
    if ((w & 0x0fff0ff0) == 0x016f0f10) {  // clz
      const uint32_t value = r[w & 15];
      r[rd] = value == 0 ? 32 : static_cast<uint32_t>(__builtin_clz(value));
      return next;
    }
    if ((w & 0x0fe00070) == 0x07e00050) {  // ubfx
      const uint32_t lsb = (w >> 7) & 31, width = ((w >> 16) & 31) + 1;
      r[rd] = (reg(w & 15, pc) >> lsb) & (width == 32 ? 0xffffffff : (1u << width) - 1);
      return next;
    }
    if ((w & 0x0e000000) == 0x0a000000) {  // b, bl
      if (w & (1u << 24)) r[14] = next;
      return branch_target(pc, w);
    }
    if ((w & 0x0f000010) == 0x0e000010 && ((w >> 8) & 15) == 15) {  // mcr, mrc p15
      const uint32_t opc1 = (w >> 21) & 7, crn = (w >> 16) & 15, crm = w & 15, opc2 = (w >> 5) & 7;
      if (w & (1u << 20)) {
        const uint32_t value = cp15_read(pc, opc1, crn, crm, opc2);
        if (rd == 15) cpsr = (cpsr & 0x0fffffff) | (value & 0xf0000000);
        else r[rd] = value;
      } else {
        cp15_write(pc, w, reg(rd, pc));
      }
      return next;
    }
    if ((w & 0x0c000000) == 0x04000000 && (w & 0x02000000) == 0) {  // ldr/str, immediate offset
      const bool pre = w & (1u << 24), up = w & (1u << 23), byte = w & (1u << 22), writeback = w & (1u << 21);
      const uint32_t offset = w & 0xfff, base = reg(rn, pc);
      const uint32_t moved = up ? base + offset : base - offset, address = pre ? moved : base;
      if (byte) return fail(pc, "byte access"), next;
      if (address & 3) return fail(pc, "unaligned access"), next;
      if (w & (1u << 20)) {
        const uint32_t value = load(pc, address);
        if (rd == 15) return fail(pc, "load into pc"), next;
        r[rd] = value;
      } else {
        memory[address] = reg(rd, pc);
      }
      if (!pre || writeback) r[rn] = moved;
      return next;
    }
    if ((w & 0x0c000000) == 0x04000000 && (w & 0x02000010) == 0x02000000) {  // ldr/str, register offset
      bool unused;
      const bool pre = w & (1u << 24), up = w & (1u << 23), writeback = w & (1u << 21);
      const uint32_t offset = operand2(w & ~(1u << 25), pc, unused), base = reg(rn, pc);
      const uint32_t moved = up ? base + offset : base - offset, address = pre ? moved : base;
      if ((w & (1u << 22)) || (address & 3)) return fail(pc, "byte or unaligned access"), next;
      if (w & (1u << 20)) r[rd] = load(pc, address);
      else memory[address] = reg(rd, pc);
      if (!pre || writeback) r[rn] = moved;
      return next;
    }
    if ((w & 0x0e000000) == 0x08000000) {  // ldm/stm
      if (!(w & (1u << 20)) || (w & 0x8000) || (w & 0x01800000) != 0x00800000)
        return fail(pc, "only ldmia without pc is modelled"), next;
      uint32_t address = r[rn];
      for (uint32_t i = 0; i < 15; ++i)
        if (w & (1u << i)) r[i] = load(pc, address), address += 4;
      if (w & (1u << 21)) r[rn] = address;
      return next;
    }
    if ((w & 0x0c000000) == 0 && !((w & 0x02000090) == 0x90)) {  // data processing
      const uint32_t opcode = (w >> 21) & 15;
      const bool s_bit = w & (1u << 20);
      if (opcode >= 8 && opcode <= 11 && !s_bit) return fail(pc, "unknown miscellaneous instruction"), next;
      bool carry;
      const uint32_t b = operand2(w, pc, carry), a = reg(rn, pc);
      uint64_t wide = 0;
      bool arithmetic = true, overflow = flag(28);
      uint32_t result;
      switch (opcode) {
        case 0: case 8: result = a & b, arithmetic = false; break;
        case 1: case 9: result = a ^ b, arithmetic = false; break;
        case 2: case 10: wide = uint64_t{a} + uint32_t(~b) + 1; break;
        case 3: wide = uint64_t{b} + uint32_t(~a) + 1; break;
        case 4: case 11: wide = uint64_t{a} + b; break;
        case 12: result = a | b, arithmetic = false; break;
        case 13: result = b, arithmetic = false; break;
        case 14: result = a & ~b, arithmetic = false; break;
        case 15: result = ~b, arithmetic = false; break;
        default: return fail(pc, "carry arithmetic is not modelled"), next;
      }
      if (arithmetic) {
        result = static_cast<uint32_t>(wide);
        carry = (wide >> 32) != 0;
        const uint32_t bb = opcode == 2 || opcode == 10 ? ~b : opcode == 3 ? b : b;
        const uint32_t aa = opcode == 3 ? ~a : a;
        overflow = ((~(aa ^ bb)) & (aa ^ result)) >> 31;
      }
      if (s_bit) {
        if (rd == 15 && opcode < 8) return fail(pc, "exception return"), next;
        set_nzcv(result >> 31, result == 0, carry, overflow);
      }
      if (opcode >= 8 && opcode <= 11) return next;
      if (rd == 15) return result;
      r[rd] = result;
      return next;
    }
    return fail(pc, "unknown instruction"), next;
  }
};

// The processors of the CPUID scheme that the walks are run for.
processor_model v7_processor(uint32_t clidr, std::vector<uint32_t> ccsidr) {
  processor_model m;
  m.midr = 0x412fc0f1;  // Cortex-A15 r2p1
  m.ctr = 0x8444c004;   // ARMv7 layout, 64-byte lines
  m.id_mmfr0 = 0x10201105;
  m.clidr = clidr;
  m.ccsidr = std::move(ccsidr);
  return m;
}

uint32_t ceil_log2(uint32_t n) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// The set/way operands that a walk must write, each once: every set and
// way of every level below the level of coherency that holds a data cache,
// in the format of the architecture (way in the top bits, set above the
// line offset, level in bits 3:1).
std::map<uint32_t, int> expected_set_way(const processor_model &m) {
  std::map<uint32_t, int> operands;
  const uint32_t loc = (m.clidr >> 24) & 7;
  for (uint32_t level = 0; level < loc; ++level) {
    if (((m.clidr >> (3 * level)) & 7) < 2) continue;
    const uint32_t ccsidr = m.ccsidr.at(level);
    const uint32_t line_bits = (ccsidr & 7) + 4, ways = ((ccsidr >> 3) & 0x3ff) + 1;
    const uint32_t sets = ((ccsidr >> 13) & 0x7fff) + 1, way_bits = ceil_log2(ways);
    for (uint32_t way = 0; way < ways; ++way)
      for (uint32_t set = 0; set < sets; ++set)
        ++operands[(way_bits == 0 ? 0 : way << (32 - way_bits)) | set << line_bits | level << 1];
  }
  return operands;
}

struct geometry_case {
  const char *name;
  uint32_t clidr;
  std::vector<uint32_t> ccsidr;
};

const geometry_case geometry_cases[] = {
    // What QEMU's processors report (docs/notes.md).
    {"cortex-a15 and cortex-a7", 0x0a200023, {0x701fe00a, 0x711fe07a}},
    {"cortex-a9", 0x09000003, {0xe00fe019}},
    {"cortex-a8: level 2 typed no cache", 0x0a000003, {0xe007e01a}},
    // Computed: one way (no way bits), three ways (two way bits, one value
    // unused), 32,768 sets (the field's largest), three levels.
    {"one way", 0x09000003, {0x0000e00a}},
    {"three ways", 0x09000003, {0x0010e012}},
    {"32768 sets, 4 ways", 0x0a200023, {0x701fe00a, 0xfffe001a}},
    {"three levels", 0x1b200023, {0x700fe019, 0x707fe07a, 0x73ffe07a}},
};

// For each geometry: v7_caches_off (clean by set and way, in SVC and in
// HYP mode) and v7_caches_on (invalidate by set and way) write every
// operand of the geometry exactly once; a DSB ends one level's operations
// before the next level's begin (Cortex-A7 erratum 814220); each CCSIDR
// read follows an ISB after the CSSELR write that selected its level.
TEST_F(cache_table_test, SetWayWalksReachEveryLineOnce) {
  struct routine_case {
    const char *routine, *operation;
    uint32_t cpsr;
  };
  const routine_case routines[] = {
      {"caches_disable", "DCCISW", 0x600001d3},
      {"caches_disable", "DCCISW", 0x600001da},  // HYP mode
      {"caches_enable", "DCISW", 0x600001d3},
  };
  for (const geometry_case &g : geometry_cases) {
    for (const routine_case &rc : routines) {
      processor_model m = v7_processor(g.clidr, g.ccsidr);
      m.cpsr = rc.cpsr;
      SCOPED_TRACE(testing::Message() << g.name << ", " << rc.routine << ", CPSR 0x" << std::hex << rc.cpsr);
      a32_machine machine(*program, m);
      const run_result run = machine.call(rc.routine, 0, 0, 0x40008000);
      ASSERT_EQ(run.error, "");
      std::map<uint32_t, int> seen;
      bool select_synchronised = false;
      uint32_t last_level = 0, operations = 0, missed_dsb = 0;
      bool dsb_since = false;
      for (const traced_op &op : run.trace) {
        if (op.name == "CSSELR") select_synchronised = false;
        if (op.name == "ISB") select_synchronised = true;
        if (op.name == "=CCSIDR") {
          EXPECT_TRUE(select_synchronised) << "CCSIDR read without an ISB after CSSELR";
        }
        if (op.name == "DSB") dsb_since = true;
        if (op.name != rc.operation) continue;
        const uint32_t level = (op.value >> 1) & 7;
        if (operations++ != 0 && level != last_level && !dsb_since) ++missed_dsb;
        last_level = level, dsb_since = false;
        ++seen[op.value];
      }
      EXPECT_EQ(missed_dsb, 0u) << "a level's operations began without a DSB after the previous level's";
      const std::map<uint32_t, int> expected = expected_set_way(m);
      EXPECT_EQ(operations, expected.size());
      uint32_t wrong = 0;
      for (const auto &[operand, count] : seen) {
        auto found = expected.find(operand);
        if ((found == expected.end() || count != 1) && wrong++ < 4)
          ADD_FAILURE() << "operand 0x" << std::hex << operand << " written " << std::dec << count << " times"
                        << (found == expected.end() ? ", not a line of the geometry" : "");
      }
      for (const auto &[operand, count] : expected)
        if (seen.count(operand) == 0 && wrong++ < 4) ADD_FAILURE() << "operand 0x" << std::hex << operand << " missed";
      EXPECT_EQ(wrong, 0u);

      // In HYP mode HSCTLR's data cache and MMU go off, synchronised,
      // before the first clean; in SVC mode HSCTLR is never touched (the
      // machine fails on an access).
      if (rc.cpsr == 0x600001da && std::string(rc.operation) == "DCCISW") {
        bool hsctlr_off = false, synchronised = false;
        for (const traced_op &op : run.trace) {
          if (op.name == "HSCTLR=") hsctlr_off = (op.value & 5) == 0, synchronised = false;
          if (op.name == "ISB") synchronised = true;
          if (op.name == rc.operation) {
            EXPECT_TRUE(hsctlr_off && synchronised) << "a clean while HSCTLR.C or M may still be set";
            break;
          }
        }
        EXPECT_EQ(run.hsctlr & 5, 0u);
        EXPECT_EQ(run.hsctlr & ~5u, 0x00001000u) << "HSCTLR's other bits kept";
      }
    }
  }
}

// The MPU row holds the ARM940T and the ARM946E-S, whose operands for a
// clean by segment and index differ: every (segment, index) of the
// processor's data cache is written exactly once, then the instruction
// cache invalidated and the write buffer drained.
TEST_F(cache_table_test, MpuCleanReachesEveryLineOnce) {
  struct mpu_case {
    const char *name;
    uint32_t midr, ctr, segments, indices, segment_shift, index_shift;
  };
  // ARM946E-S cache type: separate caches, Dsize and Isize fields of
  // size S (4 KiB << (S - 3)), 4 ways, 8-word lines.
  auto ctr_946 = [](uint32_t size) {
    const uint32_t field = size << 6 | 2 << 3 | 2;
    return 0x0f000000 | field << 12 | field;
  };
  const mpu_case cases[] = {
      {"ARM940T", 0x41129400, 0x41129400, 4, 64, 4, 26},
      {"ARM946E-S 4 KiB", 0x41059461, ctr_946(3), 4, 32, 30, 5},
      {"ARM946E-S 16 KiB", 0x41059461, ctr_946(5), 4, 128, 30, 5},
      {"ARM946E-S 1 MiB", 0x41059461, ctr_946(11), 4, 8192, 30, 5},
      {"QEMU's arm946 (Dsize 0: taken as 4 KiB)", 0x41059461, 0x0f004006, 4, 32, 30, 5},
  };
  for (const mpu_case &c : cases) {
    SCOPED_TRACE(c.name);
    processor_model m;
    m.midr = c.midr;
    m.ctr = c.ctr;
    a32_machine machine(*program, m);
    const run_result run = machine.call("caches_clean_range", 0, 0x1000, 0x00008000);
    ASSERT_EQ(run.error, "");
    std::map<uint32_t, int> seen;
    std::vector<std::string> after;
    for (const traced_op &op : run.trace) {
      if (op.name == "DCCISW") {
        ++seen[op.value];
        after.clear();
      } else {
        after.push_back(op.name);
      }
    }
    EXPECT_EQ(seen.size(), c.segments * c.indices);
    for (uint32_t segment = 0; segment < c.segments; ++segment)
      for (uint32_t index = 0; index < c.indices; ++index) {
        const uint32_t operand = segment << c.segment_shift | index << c.index_shift;
        EXPECT_EQ(seen[operand], 1) << "segment " << segment << " index " << index;
      }
    EXPECT_EQ(seen.size(), c.segments * c.indices) << "operands outside the geometry";
    EXPECT_EQ(joined(after), "ICIALLU CP15DSB");
  }
}

// The clean by address: every line of the range once (cleaned and
// invalidated; with caches_deferred, invalidated, so that no level keeps a
// stale line of a copy made with the data cache off), then a DSB before
// the instruction cache's invalidation, made with IRQ, FIQ and
// asynchronous aborts masked, and the masks as they were at the return.
TEST_F(cache_table_test, CleanByAddressReachesEveryLineOfTheRange) {
  struct range_case {
    uint32_t start, end, r4;
    const char *operation;
  };
  const range_case cases[] = {
      {0x40008000, 0x40010000, 0x40008000, "DCCIMVAC"},
      {0x40008004, 0x40008005, 0x40008000, "DCCIMVAC"},
      {0xffffff00, 0xffffffff, 0x40008000, "DCCIMVAC"},
      {0x48000020, 0x480101c1, 0x40008001, "DCIMVAC"},  // caches_deferred
      {0x48000040, 0x48000040, 0x40008001, "DCIMVAC"},
  };
  for (const uint32_t cpsr : {0x600001d3u, 0x60000013u}) {
    for (const range_case &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << "range 0x" << c.start << "-0x" << c.end << ", r4 0x" << c.r4
                                      << ", CPSR 0x" << cpsr);
      processor_model m = v7_processor(0x0a200023, {0x701fe00a, 0x711fe07a});
      m.cpsr = cpsr;
      a32_machine machine(*program, m);
      const run_result run = machine.call("caches_clean_range", c.start, c.end, c.r4);
      ASSERT_EQ(run.error, "");
      std::vector<uint32_t> lines;
      std::vector<std::string> rest;
      for (const traced_op &op : run.trace) {
        if (op.name == "DCCIMVAC" || op.name == "DCIMVAC" || op.name == "DCCISW" || op.name == "DCISW") {
          EXPECT_EQ(op.name, c.operation);
        }
        if (op.name == c.operation) {
          lines.push_back(op.value);
        } else {
          rest.push_back(op.name);
        }
        if (op.name == "ICIALLU") {
          EXPECT_EQ(op.value, 0x1c0u) << "an invalidation with a mask clear";
        }
      }
      std::vector<uint32_t> wanted;
      for (uint64_t line = c.start & ~63u; line < c.end; line += 64) wanted.push_back(static_cast<uint32_t>(line));
      EXPECT_EQ(lines, wanted);
      EXPECT_EQ(joined(rest), "DSB ICIALLU ICIALLU ICIALLU ICIALLU BPIALL DSB ISB");
      EXPECT_EQ(run.cpsr & 0x1ff, cpsr & 0x1ff) << "CPSR's mode and masks after the call";
    }
  }
}

// The boot image's head around its cache calls.
class cache_table_head_test : public linked_suite<image_elf_path> {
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
TEST_F(cache_table_head_test, HandOverCleansTheKernelAndTheImage) {
  const std::string calls = calls_from("decompress_and_enter", "caches_disable");
  const std::string tail = "run_decompression caches_clean_range caches_clean_range caches_disable";
  ASSERT_GE(calls.size(), tail.size()) << calls;
  EXPECT_EQ(calls.substr(calls.size() - tail.size()), tail);
}

// A relocation made with the caches on turns them off again after the
// clean of the copy, so that the copy turns them on with a page table that
// maps its own code executable (the first table maps only the original's).
TEST_F(cache_table_head_test, RelocationLeavesTheCachesToTheCopy) {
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
