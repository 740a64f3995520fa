// Kernel placement: the 34 MiB claim, the 2 MiB kernel base, the kept
// 32 MiB region and what is given back.
#include "efi/placement.h"

#include "tests/host/efi/stub_fixture.h"

namespace {

using fake::service;

// An arena with `offset` bytes of firmware data at its 2 MiB-aligned start,
// so that the first free memory begins at base + offset.
fake::config arena_with_free_memory_at(uint32_t offset) {
  fake::config cfg;
  cfg.arena_pages = 0x4000;  // 64 MiB
  if (offset != 0) cfg.layout.push_back({EfiBootServicesData, offset / 4096});
  return cfg;
}

TEST(placement_test, KernelBaseAndRegionFromTheClaim) {
  struct placement_case {
    uint32_t offset;  // of the claim above a 2 MiB boundary
    uint32_t kernel_base;
    const char *line;  // the information line, if any (%x: claim, kernel base)
  };
  const placement_case cases[] = {
      {0x0, 0x0, nullptr},
      {0x1000, 0x0, nullptr},
      {0x3000, 0x0, nullptr},
      {0x4000, 0x200000, "Free memory starts at 0x%x, setting kernel_base to 0x%x"},
      {0x1ff000, 0x200000, "Free memory starts at 0x%x, setting kernel_base to 0x%x"},
  };
  for (const placement_case &c : cases) {
    SCOPED_TRACE(c.offset);
    reset_stub_globals();
    fake::firmware fw(arena_with_free_memory_at(c.offset));
    fw.install();
    const uint64_t arena = fw.arena_base();
    if (arena % 0x200000 != 0) GTEST_SKIP() << "the arena is not 2 MiB-aligned";
    const auto base = static_cast<uint32_t>(arena + c.offset);
    const auto kernel_base = static_cast<uint32_t>(arena + c.kernel_base);
    uint32_t image = 1, size = 1, reserve = 1, reserve_size = 1;
    ASSERT_EQ(efi::arm_place_kernel(&image, &size, &reserve, &reserve_size, fw.loaded_image()), EFI_SUCCESS);
    EXPECT_EQ(image, kernel_base + 0x8000);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(reserve, kernel_base + 0x3000);
    EXPECT_EQ(reserve_size, 0x2000000u);

    // Exactly the region stays allocated, as loader data.
    const auto live = fw.live_allocations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, reserve);
    EXPECT_EQ(live[0].size, 0x2000000u);
    EXPECT_EQ(live[0].memory_type, EfiLoaderData);

    // What was given back: below the region (when the claim starts below
    // it) and always above it, together 2 MiB.
    std::vector<std::pair<uint64_t, uint64_t>> freed;
    for (const auto &call : fw.memory_calls)
      if (call.which == service::FreePages) freed.emplace_back(call.address, call.count);
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    if (reserve > base) expected.emplace_back(base, (reserve - base) / 4096);
    expected.emplace_back(reserve + 0x2000000ull, (base + 0x2200000ull - reserve - 0x2000000ull) / 4096);
    EXPECT_EQ(freed, expected);

    char line[160] = "";
    if (c.line != nullptr) {
      std::snprintf(line, sizeof line, c.line, base, kernel_base);
      EXPECT_EQ(fw.plain_output(), std::string("EFI stub: ") + line + "\n");
    } else {
      EXPECT_EQ(fw.plain_output(), "");
    }
  }
}

TEST(placement_test, DebugLineOnlyAtDebugLevel) {
  reset_stub_globals();
  fake::firmware fw(arena_with_free_memory_at(0));
  fw.install();
  efi::stub_loglevel = 10;
  uint32_t image = 0, size = 0, reserve = 0, reserve_size = 0;
  ASSERT_EQ(efi::arm_place_kernel(&image, &size, &reserve, &reserve_size, fw.loaded_image()), EFI_SUCCESS);
  char line[128];
  std::snprintf(line, sizeof line, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n", image, reserve);
  EXPECT_EQ(fw.plain_output(), line);
  reset_stub_globals();
}

TEST(placement_test, NoRoomForTheClaim) {
  reset_stub_globals();
  fake::config cfg;
  cfg.arena_pages = 0x2000;  // 32 MiB: no 34 MiB stretch
  fake::firmware fw(cfg);
  fw.install();
  uint32_t image = 7, size = 7, reserve = 7, reserve_size = 7;
  EXPECT_EQ(efi::arm_place_kernel(&image, &size, &reserve, &reserve_size, fw.loaded_image()), EFI_NOT_FOUND);
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
  EXPECT_EQ(image, 7u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(reserve, 7u);
  EXPECT_EQ(reserve_size, 7u);
  EXPECT_EQ(fw.leak_report(), "");
}

}  // namespace
