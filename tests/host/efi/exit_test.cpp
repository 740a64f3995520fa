// The runtime map of the exit of boot services: each runtime region's
// virtual address and the copies handed to SetVirtualAddressMap.  The exit
// itself runs in devicetree_test.cpp, through the step that ends with it.
#include "efi/exit.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "tests/host/efi/stub_fixture.h"

namespace {

TEST(exit_runtime_map_test, PacksRegionsUpwardInMapOrder) {
  reset_stub_globals();
  struct region {
    uint64_t start, pages, attribute;
    uint64_t virtual_start;  // expected; ~0: not a runtime region (not copied, unchanged)
  };
  const region regions[] = {
      {0x3f000000, 16, EFI_MEMORY_RUNTIME, 0x20000000},
      {0x3f011000, 2, EFI_MEMORY_RUNTIME, 0x20011000},
      {0x40000000, 0x1000, EFI_MEMORY_WB, ~0ull},
      {0x40000000, 512, EFI_MEMORY_RUNTIME, 0x20200000},
      {0x40300000, 1, EFI_MEMORY_RUNTIME, 0x20400000},
  };
  for (const uint32_t stride : {40u, 48u}) {
    SCOPED_TRACE(stride);
    std::vector<uint8_t> map(stride * std::size(regions), 0xee);
    for (size_t i = 0; i < std::size(regions); ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = EfiRuntimeServicesData;
      d.PhysicalStart = regions[i].start;
      d.VirtualStart = 0x1234;
      d.NumberOfPages = regions[i].pages;
      d.Attribute = regions[i].attribute;
      std::memcpy(map.data() + i * stride, &d, sizeof d);
    }
    std::vector<uint8_t> runtime(map.size(), 0);
    uint32_t count = 99;
    efi::build_runtime_map(map.data(), static_cast<uint32_t>(map.size()), stride, runtime.data(), &count);
    EXPECT_EQ(count, 4u);
    size_t copied = 0;
    for (size_t i = 0; i < std::size(regions); ++i) {
      EFI_MEMORY_DESCRIPTOR in_map;
      std::memcpy(&in_map, map.data() + i * stride, sizeof in_map);
      if (regions[i].virtual_start == ~0ull) {
        EXPECT_EQ(in_map.VirtualStart, 0x1234u);
        continue;
      }
      EXPECT_EQ(in_map.VirtualStart, regions[i].virtual_start) << i;
      EXPECT_EQ(std::memcmp(runtime.data() + copied * stride, map.data() + i * stride, stride), 0)
          << "the whole descriptor is copied, " << i;
      ++copied;
    }
  }
  // With mapping off nothing is copied and every runtime region keeps its
  // physical address.
  efi::opt_novamap = 1;
  std::vector<uint8_t> map(40, 0);
  EFI_MEMORY_DESCRIPTOR d{};
  d.PhysicalStart = 0x3f000000;
  d.NumberOfPages = 1;
  d.Attribute = EFI_MEMORY_RUNTIME;
  std::memcpy(map.data(), &d, sizeof d);
  uint32_t count = 99;
  efi::build_runtime_map(map.data(), 40, 40, nullptr, &count);
  EXPECT_EQ(count, 0u);
  std::memcpy(&d, map.data(), sizeof d);
  EXPECT_EQ(d.VirtualStart, 0x3f000000u);
  reset_stub_globals();
}

}  // namespace
