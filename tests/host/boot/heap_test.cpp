// The boot heap: bump allocation, 4-byte rounding, the exhaustion rule and
// the reset when the last live block is released.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "boot/boot.h"

namespace {

class heap_test : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = reinterpret_cast<uintptr_t>(arena_.data());
    boot_heap_base = base_;
    boot_heap_limit = base_ + 65536;
    // Zero means that nothing has been handed out yet: the first allocation then starts at
    // boot_heap_base.
    boot_heap_next = 0;
    boot_heap_live_count = 0;
  }
  // Tests compare offsets because the arena's address differs between runs. A null block wraps to
  // a huge offset and so fails the comparison.
  uintptr_t at(void *p) const { return reinterpret_cast<uintptr_t>(p) - base_; }
  // One arena serves all tests and is never resized, so its address holds. It reaches 64 bytes
  // past the limit set in SetUp.
  alignas(8) static inline std::vector<uint8_t> arena_ = std::vector<uint8_t>(65536 + 64);
  uintptr_t base_ = 0;
};

TEST_F(heap_test, DecoderRecordsFollowEachOtherAndTheHeapEmptiesAgain) {
  // The XZ decoder's three requests in one boot.
  EXPECT_EQ(at(boot_heap_alloc(1208)), 0u);
  EXPECT_EQ(at(boot_heap_alloc(56)), 1208u);
  // 1208 + 56 = 1264, and 1264 + 28456 = 29720; all sizes are multiples of 4, so no padding comes
  // between.
  EXPECT_EQ(at(boot_heap_alloc(28456)), 1264u);
  EXPECT_EQ(boot_heap_next - base_, 29720u);
  EXPECT_EQ(boot_heap_live_count, 3);
  // A release counts even for a null pointer; only the number of releases matters.
  for (int i = 0; i < 3; ++i) boot_heap_release(nullptr);
  EXPECT_EQ(boot_heap_live_count, 0);
  EXPECT_EQ(boot_heap_next, boot_heap_base);
}

TEST_F(heap_test, BlocksStartOnFourByteBoundaries) {
  EXPECT_EQ(at(boot_heap_alloc(5)), 0u);
  // The first block ends at 5, rounded up to 8; this one ends at 9, so the next starts at 12.
  EXPECT_EQ(at(boot_heap_alloc(1)), 8u);
  EXPECT_EQ(at(boot_heap_alloc(3)), 12u);
  EXPECT_EQ(at(boot_heap_alloc(0)), 16u);
}

TEST_F(heap_test, ZeroSizeOnAnEmptyHeapIsALiveBlockAtTheStart) {
  EXPECT_EQ(at(boot_heap_alloc(0)), 0u);
  EXPECT_EQ(boot_heap_live_count, 1);
}

TEST_F(heap_test, NegativeSizeChangesNothing) {
  // A live block first, so that a wrongly changed position or count would show.
  ASSERT_NE(boot_heap_alloc(16), nullptr);
  const uintptr_t next = boot_heap_next;
  EXPECT_EQ(boot_heap_alloc(-1), nullptr);
  EXPECT_EQ(boot_heap_alloc(INT32_MIN), nullptr);
  EXPECT_EQ(boot_heap_next, next);
  EXPECT_EQ(boot_heap_live_count, 1);
}

TEST_F(heap_test, ABlockMustEndBelowTheLimit) {
  EXPECT_EQ(boot_heap_alloc(65536), nullptr);  // would end exactly at the limit
  // The refused request leaves the heap failing, and no live block exists whose release would
  // reset it.
  SetUp();
  EXPECT_NE(boot_heap_alloc(65535), nullptr);
}

TEST_F(heap_test, AfterAFailureEveryRequestFailsUntilTheLastRelease) {
  void *kept = boot_heap_alloc(100);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(boot_heap_alloc(70000), nullptr);
  // One byte would fit after the first 100, but the earlier failure still holds. Failed requests
  // are not counted as live, so a single release empties the heap.
  EXPECT_EQ(boot_heap_alloc(1), nullptr);
  EXPECT_EQ(boot_heap_live_count, 1);
  boot_heap_release(kept);
  EXPECT_EQ(boot_heap_next, boot_heap_base);
  EXPECT_EQ(at(boot_heap_alloc(1)), 0u);
}

TEST_F(heap_test, ReleasesInAnyOrderResetOnlyAtZero) {
  void *a = boot_heap_alloc(10);
  void *b = boot_heap_alloc(10);
  boot_heap_release(b);
  EXPECT_EQ(boot_heap_live_count, 1);
  EXPECT_NE(boot_heap_next, boot_heap_base);  // b's room is not handed out again
  // a takes 0 to 10 and b 12 to 22, so the next boundary is 24. Two blocks are live again, hence
  // the two releases below.
  EXPECT_EQ(at(boot_heap_alloc(4)), 24u);
  boot_heap_release(a);
  boot_heap_release(nullptr);
  EXPECT_EQ(boot_heap_next, boot_heap_base);
}

TEST_F(heap_test, HugeRequestNearTheTopOfTheAddressSpaceDoesNotWrap) {
  // The heap at the top of the 32-bit space: start + size passes 4 GiB.
  boot_heap_base = 0xffff0000u;
  // Only addresses are compared here, as both requests must fail. 0xffff0000 + 0x7fffffff cut to
  // 32 bits is 0x7ffeffff, which would seem to lie below the limit.
  boot_heap_limit = 0xffffff00u;
  EXPECT_EQ(boot_heap_alloc(INT32_MAX), nullptr);
  // The position stays at or past the limit, which keeps later requests failing.
  EXPECT_GE(boot_heap_next, boot_heap_limit);
  EXPECT_EQ(boot_heap_alloc(1), nullptr);
}

}  // namespace
