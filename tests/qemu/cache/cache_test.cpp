// Bare-metal test of the boot core's cache and MMU operations under QEMU.
//
// Runs the three operations the way the head calls them (through
// call_cache_op in start.S), on several kernel destinations, and checks what
// QEMU lets us observe: the registers that must survive each call, the
// control register and the translation registers afterwards, every entry of
// the flat page table, and that nothing outside the table was written.
// QEMU has no cache model, so cleaning can only be checked to return.
//
// The processor family to expect comes from the semihosting command line
// ("family=v4", "v6", "v7", "v7-pmsa" or "mpu"; "high" adds a destination at
// 0xf0008000, for a machine with RAM up to 4 GiB).  The result is the line
// "cache test: PASS" and exit status 0, or FAIL lines and status 1.
//
// Compiled for ARMv4 and linked at 0; it keeps no globals and holds no
// addresses in data, so it runs wherever it is loaded.
#include <stddef.h>
#include <stdint.h>

#include "boot/layout.h"
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"

#pragma GCC visibility push(hidden)
extern "C" {
struct cache_call {
  uint32_t op;  // 0 enable, 1 disable, 2 clean
  uint32_t arg0, arg1;
  uint32_t kdest;  // the head's registers: boot/head.inc
  uint32_t spsr_in, sp_in, cpsr_in;
  uint32_t kdest_out, dtb_out, archid_out, roff_out, sp_out, spsr_out, cpsr_out;
};
static_assert(offsetof(cache_call, cpsr_out) == 52, "record layout shared with start.S");

uint32_t semihost(uint32_t operation, uint32_t argument);
void call_cache_op(cache_call *call);
uint32_t read_midr(void);
uint32_t read_ctr(void);
uint32_t read_sctlr(void);
uint32_t read_ttbr0(void);
uint32_t read_ttbcr(void);
uint32_t read_dacr(void);
uint32_t read_id_mmfr0(void);
uint32_t read_id_mmfr1(void);
uint32_t read_id_pfr1(void);
uint32_t read_mpu_dregion7(void);
uint32_t read_mpu_iregion7(void);
uint32_t read_mpu_dcacheable(void);
uint32_t read_mpu_icacheable(void);
uint32_t read_mpu_wbuffer(void);
uint32_t read_mpu_daccess(void);
uint32_t read_mpu_iaccess(void);
void write_sctlr(uint32_t value);
void set_vbar(uint32_t base);
extern const uint32_t test_vectors[];
extern const char executable_start[], executable_end[];  // link.ld: the program's code
void build_flat_page_table(void);
[[noreturn]] void report_exception(uint32_t vector, uint32_t lr, uint32_t spsr);
[[noreturn]] void cache_test_main(uint32_t load_address);
void *memset(void *dst, int value, size_t count);
void *memcpy(void *dst, const void *src, size_t count);
}
#pragma GCC visibility pop

namespace {

constexpr uint32_t sys_write0 = SEMIHOSTING_SYS_WRITE0;
constexpr uint32_t sys_get_cmdline = SEMIHOSTING_SYS_GET_CMDLINE;
constexpr uint32_t sys_exit = SEMIHOSTING_SYS_EXIT;
constexpr uint32_t adp_stopped_application_exit = ADP_STOPPED_APPLICATION_EXIT;
constexpr uint32_t adp_stopped_run_time_error = ADP_STOPPED_RUNTIME_ERROR;

constexpr uint32_t op_enable = 0, op_disable = 1, op_clean = 2;
constexpr uint32_t caches_deferred = CACHES_DEFERRED_BIT;
constexpr uint32_t spsr_pattern = 0x600000d0;  // Z and C, IRQ and FIQ masked, User
constexpr uint32_t cpsr_control_mask = 0x1ff;  // mode, T, F, I, A

constexpr uint32_t page_table_bytes = PAGE_TABLE_SIZE;
constexpr uint32_t guard_bytes = 0x1000;
constexpr uint32_t flags_v4 = 0x1e, flags_v7 = 0x0e, flags_uncached = 0x12;

// Output: one line at a time through SYS_WRITE0.
struct line {
  char text[160];
  uint32_t length = 0;
  line &add(const char *s) {
    while (*s != '\0' && length + 1 < sizeof text) text[length++] = *s++;
    return *this;
  }
  line &hex(uint32_t value) {
    char digits[9];
    for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 0xf];
    digits[8] = '\0';
    return add(digits);
  }
  line &dec(uint32_t value) {
    char digits[11];
    int i = 10;
    digits[i] = '\0';
    do digits[--i] = static_cast<char>('0' + value % 10); while ((value /= 10) != 0);
    return add(digits + i);
  }
  void print() {
    add("\n");
    text[length] = '\0';
    semihost(sys_write0, reinterpret_cast<uint32_t>(text));
    length = 0;
  }
};

[[noreturn]] void exit_with(bool success) {
  semihost(sys_exit, success ? adp_stopped_application_exit : adp_stopped_run_time_error);
  for (;;) {
  }
}

enum class family { v4, v6, v7, v7_pmsa, mpu, unknown };

bool has_mmu(family f) { return f == family::v4 || f == family::v6 || f == family::v7; }

// Filled in by code, not by initializers: a constant template for it
// would hold a string's link address.
struct test_context {
  family expected;
  bool high;
  uint32_t failures;
  const char *round;

  void fail(const char *what, uint32_t value, uint32_t expected_value) {
    ++failures;
    line().add("cache test: FAIL [").add(round).add("] ").add(what).add(": ").hex(value).add(", expected ")
        .hex(expected_value).print();
  }
  void expect_eq(const char *what, uint32_t value, uint32_t expected_value) {
    if (value != expected_value) fail(what, value, expected_value);
  }
  void expect_bits(const char *what, uint32_t value, uint32_t set, uint32_t clear) {
    const uint32_t want = (value & ~(set | clear)) | set;
    if (value != want) fail(what, value, want);
  }
};

bool word_is(const char *word, uint32_t length, const char *name) {
  uint32_t i = 0;
  for (; i < length && name[i] != '\0'; ++i)
    if (word[i] != name[i]) return false;
  return i == length && name[i] == '\0';
}

void read_command_line(test_context &c) {
  char buffer[128];
  uint32_t block[2] = {reinterpret_cast<uint32_t>(buffer), sizeof buffer};
  if (semihost(sys_get_cmdline, reinterpret_cast<uint32_t>(block)) != 0) return;
  buffer[sizeof buffer - 1] = '\0';
  for (const char *p = buffer; *p != '\0';) {
    while (*p == ' ') ++p;
    const char *word = p;
    while (*p != '\0' && *p != ' ') ++p;
    const uint32_t n = static_cast<uint32_t>(p - word);
    if (word_is(word, n, "family=v4")) c.expected = family::v4;
    if (word_is(word, n, "family=v6")) c.expected = family::v6;
    if (word_is(word, n, "family=v7")) c.expected = family::v7;
    if (word_is(word, n, "family=v7-pmsa")) c.expected = family::v7_pmsa;
    if (word_is(word, n, "family=mpu")) c.expected = family::mpu;
    if (word_is(word, n, "high")) c.high = true;
  }
}

bool cpuid_scheme(uint32_t midr) { return ((midr >> 16) & 0xf) == 0xf; }

// Exceptions end the test.  With the Security Extensions the vectors are the
// program's own (VBAR); otherwise branches at address 0 lead to them.
void install_vectors(uint32_t midr) {
  const uint32_t vectors = reinterpret_cast<uint32_t>(test_vectors);
  if (cpuid_scheme(midr) && ((read_id_pfr1() >> 4) & 0xf) != 0) {
    set_vbar(vectors);
    return;
  }
  volatile uint32_t *low = reinterpret_cast<volatile uint32_t *>(0);
  for (uint32_t i = 0; i < 8; ++i) low[i] = 0xea000000 | (((vectors - 8) >> 2) & 0x00ffffff);
}

// The pattern that the test leaves in memory the operations must not write.
uint32_t fill_word(uint32_t address) { return 0x5a5aa5a5 ^ address; }

void fill(uint32_t start, uint32_t end) {
  for (uint32_t a = start; a < end; a += 4) *reinterpret_cast<volatile uint32_t *>(a) = fill_word(a);
}

void expect_untouched(test_context &c, const char *what, uint32_t start, uint32_t end) {
  for (uint32_t a = start; a < end; a += 4) {
    const uint32_t value = *reinterpret_cast<volatile uint32_t *>(a);
    if (value != fill_word(a)) {
      c.fail(what, a, value);
      return;
    }
  }
}

// One call, checked for the registers and state the head keeps across it.
void call_checked(test_context &c, const char *what, uint32_t op, uint32_t kdest, uint32_t arg0 = 0,
                  uint32_t arg1 = 0) {
  cache_call call{};
  call.op = op;
  call.arg0 = arg0;
  call.arg1 = arg1;
  call.kdest = kdest;
  call.spsr_in = spsr_pattern;
  call_cache_op(&call);
  line().add("cache test: [").add(c.round).add("] ").add(what).add(" returned").print();
  c.expect_eq("kdest after the call", call.kdest_out, kdest);
  c.expect_eq("dtb after the call", call.dtb_out, 0x66666666);
  c.expect_eq("archid after the call", call.archid_out, 0x77777777);
  c.expect_eq("roff after the call", call.roff_out, 0x88888888);
  c.expect_eq("sp after the call", call.sp_out, call.sp_in);
  c.expect_eq("SPSR after the call", call.spsr_out, call.spsr_in);
  c.expect_eq("CPSR control bits after the call", call.cpsr_out & cpsr_control_mask, call.cpsr_in & cpsr_control_mask);
}

// The window is cacheable with the v4 flags in both families (on v7: XN
// set); only the sections of the running code take the family's own flags
// (on v7: executable).
uint32_t expected_entry(uint32_t index, uint32_t window_start, uint32_t window_end, uint32_t code_flags,
                        uint32_t code_first, uint32_t code_last) {
  const uint32_t base = index << 20;
  if (index >= code_first && index <= code_last) return base | 0xc00 | code_flags;
  const bool in_window = base >= window_start && base < window_end;
  return base | 0xc02 | (in_window ? flags_v4 : flags_uncached);
}

void check_page_table(test_context &c, uint32_t table, uint32_t code_flags) {
  const uint32_t window_start = table & ~uint32_t{0x3ffff};
  // A window whose end passes 4 GiB reaches up to the top.
  const uint32_t window_end = window_start >= 0xf0000000 ? 0xffffffff : window_start + 0x10000000;
  const uint32_t code_first = reinterpret_cast<uint32_t>(executable_start) >> 20;
  const uint32_t code_last = (reinterpret_cast<uint32_t>(executable_end) - 1) >> 20;
  const volatile uint32_t *entries = reinterpret_cast<const volatile uint32_t *>(table);
  uint32_t wrong = 0, cacheable = 0, executable = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t want = expected_entry(i, window_start, window_end, code_flags, code_first, code_last);
    if ((entries[i] & 0xc) == 0xc) ++cacheable;
    if ((entries[i] & 0x10) == 0) ++executable;
    if (entries[i] != want && wrong++ < 4) c.fail("page-table entry", entries[i], want);
  }
  c.expect_eq("page-table entries wrong", wrong, 0);
  line().add("cache test: [").add(c.round).add("] table at ").hex(table).add(", window ").hex(window_start)
      .add("-").hex(window_end).add(", ").dec(cacheable).add(" cacheable, ").dec(executable)
      .add(" without XN").print();
}

void run_round(test_context &c, uint32_t destination, const char *name) {
  c.round = name;
  const uint32_t table = (destination - page_table_bytes) & ~(page_table_bytes - 1);
  fill(table - guard_bytes, table + page_table_bytes + guard_bytes);
  // A previous stage may leave WXN and UWXN set: caches_enable must clear
  // them (QEMU keeps them on every ARMv7 processor, and lets them alone on
  // the older ones).
  if (c.expected == family::v7)
    write_sctlr(read_sctlr() | SCTLR_WXN_BIT | SCTLR_UWXN_BIT);
  const uint32_t sctlr_before = read_sctlr();

  call_checked(c, "caches_enable", op_enable, destination);
  const uint32_t sctlr_on = read_sctlr();
  line().add("cache test: [").add(name).add("] destination ").hex(destination).add(" SCTLR ").hex(sctlr_before)
      .add(" -> ").hex(sctlr_on).print();
  switch (c.expected) {
    case family::v4:
    case family::v6:
      c.expect_bits("SCTLR after caches_enable", sctlr_on, SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_I_BIT, 0);
      if (c.expected == family::v6) c.expect_bits("SCTLR A/U (v6)", sctlr_on, SCTLR_U_BIT, SCTLR_A_BIT);
      c.expect_eq("TTBR0", read_ttbr0(), table);
      c.expect_eq("DACR", read_dacr(), 0xffffffff);
      check_page_table(c, table, flags_v4);
      break;
    case family::v7:
      // XP: on ARM1176 and ARM11 MPCore the descriptor format in which
      // bit 4 of a section is XN (ARMv7 reads it as one).
      c.expect_bits("SCTLR after caches_enable", sctlr_on, SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_I_BIT | SCTLR_XP_BIT,
                    SCTLR_A_BIT | SCTLR_TRE_BIT | SCTLR_WXN_BIT | SCTLR_UWXN_BIT);
      c.expect_eq("TTBR0", read_ttbr0(), table);
      c.expect_eq("DACR", read_dacr(), 0xfffffffd);
      c.expect_eq("TTBCR EAE, PD0, N", read_ttbcr() & 0x80000017, 0);
      check_page_table(c, table, flags_v7);
      break;
    case family::v7_pmsa:
      c.expect_bits("SCTLR after caches_enable", sctlr_on, SCTLR_C_BIT | SCTLR_I_BIT, SCTLR_M_BIT);
      break;
    case family::mpu: {
      uint32_t required = SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_D_BIT | SCTLR_I_BIT;
      if ((sctlr_on & SCTLR_M_BIT) == 0) {
        // Does the processor keep the protection unit's enable bit at all?
        write_sctlr(sctlr_on | SCTLR_M_BIT);
        const uint32_t probe = read_sctlr();
        write_sctlr(sctlr_on);
        if ((probe & SCTLR_M_BIT) == 0) {
          line().add("cache test: [").add(name).add("] SCTLR.M reads as 0 even when written directly: not checked")
              .print();
          required &= ~SCTLR_M_BIT;
        }
      }
      c.expect_bits("SCTLR after caches_enable", sctlr_on, required, 0);
      c.expect_eq("data region 7", read_mpu_dregion7(), 0x3f);
      c.expect_eq("instruction region 7", read_mpu_iregion7(), 0x3f);
      c.expect_eq("data cacheable", read_mpu_dcacheable() & 0xff, 0x80);
      c.expect_eq("instruction cacheable", read_mpu_icacheable() & 0xff, 0x80);
      c.expect_eq("write buffer", read_mpu_wbuffer() & 0xff, 0x80);
      c.expect_eq("data access", read_mpu_daccess() & 0xffff, 0xc000);
      c.expect_eq("instruction access", read_mpu_iaccess() & 0xffff, 0xc000);
      break;
    }
    case family::unknown:
      break;
  }
  if (!has_mmu(c.expected)) expect_untouched(c, "page-table area written", table, table + page_table_bytes);
  expect_untouched(c, "memory below the table written", table - guard_bytes, table);
  expect_untouched(c, "memory above the table written", table + page_table_bytes,
                   table + page_table_bytes + guard_bytes);

  // Cleaning: deferred and not, an empty range, a range up to the top of
  // the address space (the by-line loop must stop there).
  call_checked(c, "caches_clean_range deferred", op_clean, destination | caches_deferred, destination,
               destination + 0x100000);
  call_checked(c, "caches_clean_range", op_clean, destination, destination, destination + 0x100000);
  call_checked(c, "caches_clean_range empty", op_clean, destination, destination + 0x40, destination + 0x40);
  call_checked(c, "caches_clean_range to 4 GiB", op_clean, destination, 0xffffff00, 0xffffffff);
  c.expect_eq("SCTLR after the cleans", read_sctlr(), sctlr_on);

  call_checked(c, "caches_disable", op_disable, destination);
  const uint32_t sctlr_off = read_sctlr();
  line().add("cache test: [").add(name).add("] SCTLR after caches_disable ").hex(sctlr_off).print();
  c.expect_bits("SCTLR after caches_disable", sctlr_off, sctlr_on & SCTLR_I_BIT,
                SCTLR_M_BIT | SCTLR_C_BIT |
                    (c.expected == family::v7 || c.expected == family::v7_pmsa ? 0 : SCTLR_W_BIT));
  // With the MMU off again the table is plain memory: the guards show that
  // the disable wrote nothing either.
  expect_untouched(c, "memory below the table written", table - guard_bytes, table);
}

}  // namespace

extern "C" void *memset(void *dst, int value, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dst);
  while (count-- != 0) *d++ = static_cast<unsigned char>(value);
  return dst;
}

extern "C" void *memcpy(void *dst, const void *src, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dst);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  while (count-- != 0) *d++ = *s++;
  return dst;
}

extern "C" void report_exception(uint32_t vector, uint32_t lr, uint32_t spsr) {
  line().add("cache test: FAIL exception through vector ").dec(vector).add(", lr ").hex(lr).add(", spsr ").hex(spsr)
      .print();
  exit_with(false);
}

extern "C" void cache_test_main(uint32_t load_address) {
  test_context c;
  c.expected = family::unknown;
  c.high = false;
  c.failures = 0;
  c.round = "start";
  read_command_line(c);
  const uint32_t midr = read_midr();
  install_vectors(midr);
  line l;
  l.add("cache test: MIDR ").hex(midr).add(" CTR ").hex(read_ctr());
  if (cpuid_scheme(midr)) l.add(" ID_MMFR0 ").hex(read_id_mmfr0()).add(" ID_MMFR1 ").hex(read_id_mmfr1());
  l.add(" loaded at ").hex(load_address).print();
  if (c.expected == family::unknown) {
    line().add("cache test: FAIL no family=... on the semihosting command line").print();
    exit_with(false);
  }

  // Deferred clean and disable before anything is on: both must return.
  c.round = "idle";
  call_checked(c, "caches_clean_range deferred", op_clean, (load_address + 0x200000) | caches_deferred,
               load_address, load_address + 0x1000);
  call_checked(c, "caches_disable", op_disable, load_address + 0x200000);

  const uint32_t ram_base = load_address & 0xfff00000;
  // The head's usual case: 16 KiB-aligned RAM start + 0x8000.
  run_round(c, ram_base + 0x8000, "ram+0x8000");
  // A destination that is not 16 KiB aligned, with a window that starts
  // inside a section and leaves the running code outside it.
  run_round(c, ram_base + 0x44a004, "ram+0x44a004");
  // The window would pass 4 GiB: it ends at the top instead.
  if (c.high) run_round(c, 0xf0008000, "0xf0008000");

  if (c.failures != 0) {
    line().add("cache test: FAIL, ").dec(c.failures).add(" failed checks").print();
    exit_with(false);
  }
  line().add("cache test: PASS").print();
  exit_with(true);
}
