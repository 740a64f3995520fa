// Division routines of the run-time ABI as the image uses them.
#include <gtest/gtest.h>

#include <cstdint>

#include "boot/boot.h"
#include "lib/divide.h"
#include "tests/host/boot/boot_fakes.h"

namespace {

// Expected values are literals: 0x80000000 / 3 is 0x2aaaaaaa with 2 left over. In 5 / 9 the
// dividend is below the divisor, so the quotient is 0 and the remainder is the dividend.
TEST(divide_test, Unsigned32) {
  struct {
    uint32_t n, d, q, r;
  } cases[] = {
      {0, 1, 0, 0},           {7, 2, 3, 1},           {0xffffffff, 1, 0xffffffff, 0},
      {0xffffffff, 0xffffffff, 1, 0}, {0x80000000, 3, 0x2aaaaaaa, 2}, {5, 9, 0, 5},
      {4096 * 48, 48, 4096, 0},
  };
  for (const auto &c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(divide_u32(c.n, c.d, &r), c.q) << c.n << "/" << c.d;
    EXPECT_EQ(r, c.r) << c.n << "%" << c.d;
    EXPECT_EQ(__aeabi_uidiv(c.n, c.d), c.q);
  }
}

// Dividing by 2^32 splits the number into its high and low words. In the row with both top bits
// set, the divisor is larger by one, so the quotient must be 0; a signed comparison would not
// notice that the operands are so large.
TEST(divide_test, Unsigned64) {
  struct {
    uint64_t n, d, q, r;
  } cases[] = {
      {0, 7, 0, 0},
      {UINT64_MAX, 10, UINT64_MAX / 10, UINT64_MAX % 10},
      {0x123456789abcdef0ull, 0x100000000ull, 0x12345678, 0x9abcdef0},
      {UINT64_MAX, UINT64_MAX - 1, 1, 1},
      {0x8000000000000000ull, 0x8000000000000001ull, 0, 0x8000000000000000ull},
      {1000, 48, 20, 40},
  };
  for (const auto &c : cases) {
    uint64_t r = 0;
    EXPECT_EQ(divide_u64(c.n, c.d, &r), c.q) << c.n << "/" << c.d;
    EXPECT_EQ(r, c.r);
  }
}

TEST(divide_test, SignedRoundsTowardZero) {
  // The exact value is -3.5: truncation gives -3, where rounding down would give -4.
  EXPECT_EQ(__aeabi_idiv(-7, 2), -3);
  EXPECT_EQ(__aeabi_idiv(7, -2), -3);
  EXPECT_EQ(__aeabi_idiv(-7, -2), 3);
  EXPECT_EQ(__aeabi_idiv(INT32_MIN, 1), INT32_MIN);
  EXPECT_EQ(__aeabi_idiv(INT32_MIN, -1), INT32_MIN);  // wraps, as the hardware does
}

TEST(divide_test, ZeroDivisorHalts) {
  // The recorded text outlives each halt, and the exact comparison below would include leftovers.
  boot_fakes::recorded().clear();
  EXPECT_THROW(__aeabi_uidiv(1, 0), boot_fakes::halted);
  EXPECT_EQ(boot_fakes::recorded(), "\n\nAttempting division by 0!\n\n -- System halted");
  boot_fakes::recorded().clear();
  EXPECT_THROW(__aeabi_idiv(-1, 0), boot_fakes::halted);
  EXPECT_NE(boot_fakes::recorded().find("Attempting division by 0!"), std::string::npos);
}

}  // namespace
