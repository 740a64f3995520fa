// Initrd loading through the LoadFile2 provider on the initrd media device
// path: the probe and load protocol, the page limit and every failure path.
#include "efi/initrd.h"

#include <cstring>
#include <vector>

#include "efi/memory.h"
#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_load_file2.h"

namespace {

using fake::service;

constexpr uint32_t untouched = 0xdeadbeef;
constexpr const char *loaded_line = "EFI stub: Loaded initrd from TOVIR_EFI_INITRD_MEDIA_GUID device path\n";

std::vector<uint8_t> file_of(size_t n) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
  return f;
}

class initrd_test : public stub_test {
 protected:
  EFI_STATUS load(uint32_t hard_limit = 0xffffffffu) {
    address = untouched;
    size = untouched;
    allocated = untouched;
    return efi::load_initrd_from_media_path(fw.loaded_image(), &address, &size, 0xffffffffu, hard_limit, &allocated);
  }

  uint32_t top() const { return static_cast<uint32_t>(fw.arena_base() + fw.arena_size()); }

  uint32_t address = untouched;
  uint32_t size = untouched;
  uint32_t allocated = untouched;
};

TEST_F(initrd_test, MediaGuidIsTheInitrdVendorGuid) {
  EXPECT_EQ(std::memcmp(&efi::TOVIR_EFI_INITRD_MEDIA_GUID, &fake::initrd_media_guid, 16), 0);
  const uint8_t bytes[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
  EXPECT_EQ(std::memcmp(&efi::TOVIR_EFI_INITRD_MEDIA_GUID, bytes, 16), 0);
}

TEST_F(initrd_test, NoProviderIsNoInitrd) {
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.calls(service::AllocatePages), 0u);
}

TEST_F(initrd_test, ProviderOnAnotherPathIsNoInitrd) {
  fake::load_file2_provider other(fw, file_of(100),
                                  EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x69));
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(other.calls.empty());
}

TEST_F(initrd_test, LoadsIntoWholePagesBelowTheLimit) {
  const std::vector<uint8_t> file = file_of(5000);
  fake::load_file2_provider provider(fw, file);
  // A limit inside the arena that is not on a page boundary.
  const uint32_t limit = static_cast<uint32_t>(fw.arena_base()) + 0x1000123;
  ASSERT_EQ(load(limit), EFI_SUCCESS);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
  EXPECT_LE(uint64_t{address} + 2 * EFI_PAGE_SIZE, limit);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(uintptr_t{address}), file.data(), file.size()), 0);
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].kind, fake::allocation::pages);
  EXPECT_EQ(live[0].address, address);
  EXPECT_EQ(live[0].size, 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(live[0].memory_type, EfiLoaderData);
  EXPECT_EQ(fw.plain_output(), loaded_line);

  // The probe, then the load, both on the rest of the path (the end node).
  ASSERT_EQ(provider.calls.size(), 2u);
  for (const auto &call : provider.calls) {
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(call.file_path)[0], DEVICE_PATH_TYPE_END);
    EXPECT_EQ(call.boot_policy, 0);
  }
  EXPECT_EQ(provider.calls[0].size_in, 0u);
  EXPECT_EQ(provider.calls[0].buffer, nullptr);
  EXPECT_EQ(provider.calls[1].size_in, 5000u);
  EXPECT_EQ(provider.calls[1].buffer, reinterpret_cast<void *>(uintptr_t{address}));
}

TEST_F(initrd_test, LimitOfTheRunOrderKeepsEveryByteBelowIt) {
  // The run order passes (kernel destination rounded down to 4 MiB) +
  // 512 MiB: for a destination of 1026 MiB + 32 KiB that is 1536 MiB.
  const uint32_t destination = (1026u << 20) + 0x8000;
  EXPECT_EQ((destination & ~0x3fffffu) + 0x20000000u, 1536u << 20);
  // The same rule with the arena's own addresses.
  const uint32_t arena_destination = static_cast<uint32_t>(fw.arena_base()) + (6u << 20) + 0x8000;
  const uint32_t limit = (arena_destination & ~0x3fffffu) + (8u << 20);
  fake::load_file2_provider provider(fw, file_of(3 * EFI_PAGE_SIZE));
  ASSERT_EQ(load(limit), EFI_SUCCESS);
  EXPECT_LE(uint64_t{address} + 3 * EFI_PAGE_SIZE, limit);
}

TEST_F(initrd_test, ShortCountOfTheLoadIsTheSize) {
  fake::load_file2_provider provider(fw, file_of(9000));
  provider.answers[2] = {EFI_SUCCESS, 8000, true};
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(size, 8000u);
  EXPECT_EQ(fw.live_allocations().at(0).size, 3 * EFI_PAGE_SIZE) << "the pages fit the probed size";
  EXPECT_EQ(allocated, 9000u) << "the size to release them by";
}

TEST_F(initrd_test, ProviderOutOfTurnIsALoadError) {
  struct {
    const char *name;
    uint32_t call;
    fake::load_file2_provider::answer answer;
    bool allocates;
  } cases[] = {
      {"probe answers success", 1, {EFI_SUCCESS, 100}, false},
      {"probe answers not found", 1, {EFI_NOT_FOUND, 100}, false},
      {"probe answers a device error", 1, {EFI_DEVICE_ERROR, 100}, false},
      {"probe reports an empty initrd", 1, {EFI_BUFFER_TOO_SMALL, 0}, false},
      {"load fails", 2, {EFI_DEVICE_ERROR, 0}, true},
      {"load answers not found", 2, {EFI_NOT_FOUND, 0}, true},
      // The failing load rewrites the size: the pages are released by the
      // size that was allocated, not by what the provider wrote.
      {"load asks for more", 2, {EFI_BUFFER_TOO_SMALL, 50000}, true},
      {"load reports more than the pages hold", 2, {EFI_SUCCESS, 5001, true}, true},
      // Nothing delivered is no initrd: the pages would belong to no one.
      {"load delivers nothing", 2, {EFI_SUCCESS, 0, true}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::load_file2_provider provider(fw, file_of(5000));
    provider.answers[c.call] = c.answer;
    const uint32_t pages_before = fw.calls(service::AllocatePages);
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(fw.calls(service::AllocatePages) - pages_before, c.allocates ? 1u : 0u);
    EXPECT_EQ(fw.leak_report(), "");
    EXPECT_EQ(fw.plain_output(), "");
  }
}

// A provider whose file is empty but whose probe claims bytes: its load
// copies nothing (from an empty file) and reports 0.
TEST_F(initrd_test, ProbeClaimsBytesOfAnEmptyFile) {
  fake::load_file2_provider provider(fw, {});
  provider.answers[1] = {EFI_BUFFER_TOO_SMALL, 100};
  provider.answers[2] = {EFI_SUCCESS, 0, true};
  EXPECT_EQ(load(), EFI_LOAD_ERROR);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(fw.leak_report(), "");
}

// The run order's hard limit: 512 MiB above the destination taken down to
// 4 MiB, saturated at the top of the 32-bit space instead of wrapping.
TEST(initrd_limit_test, SaturatesInsteadOfWrapping) {
  const struct {
    uint32_t destination, limit;
  } cases[] = {
      {(1026u << 20) + 0x8000, 1536u << 20},
      {0x40008000, 0x60000000},
      {0xdfc08000, 0xffc00000},
      {0xe0008000, 0xffffffff},  // the sum would be 0 (no limit)
      {0xe0408000, 0xffffffff},  // the sum would be 4 MiB
      {0xffc08000, 0xffffffff},
  };
  for (const auto &c : cases) EXPECT_EQ(efi::initrd_hard_limit(c.destination), c.limit) << std::hex << c.destination;
}

TEST_F(initrd_test, ServiceFailures) {
  struct {
    const char *name;
    service s;
    EFI_STATUS status;
    EFI_STATUS expected;  // EFI_SUCCESS: no initrd
  } cases[] = {
      {"LocateDevicePath not found", service::LocateDevicePath, EFI_NOT_FOUND, EFI_SUCCESS},
      {"LocateDevicePath fails", service::LocateDevicePath, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"HandleProtocol not found", service::HandleProtocol, EFI_NOT_FOUND, EFI_SUCCESS},
      {"HandleProtocol unsupported", service::HandleProtocol, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
      {"pages not found", service::AllocatePages, EFI_NOT_FOUND, EFI_SUCCESS},
      {"pages out of resources", service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
  };
  fake::load_file2_provider provider(fw, file_of(5000));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fw.fail(c.s, fw.calls(c.s) + 1, c.status);
    EXPECT_EQ(load(), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(size, 0u);
    } else {
      EXPECT_EQ(address, untouched);
      EXPECT_EQ(size, untouched);
    }
    EXPECT_EQ(fw.leak_report(), "");
    EXPECT_EQ(fw.plain_output(), "");
  }
}

TEST_F(initrd_test, NoPagesBelowTheLimit) {
  fake::load_file2_provider provider(fw, file_of(5000));
  const uint32_t below_arena = static_cast<uint32_t>(fw.arena_base()) - 1;
  EXPECT_EQ(load(below_arena), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(provider.calls.size(), 1u);
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(initrd_test, NullOutputsAreRefused) {
  fake::load_file2_provider provider(fw, file_of(10));
  uint32_t value = untouched;
  uint32_t other = untouched;
  EXPECT_EQ(efi::load_initrd_from_media_path(nullptr, nullptr, &value, 0, 0xffffffffu, &other), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::load_initrd_from_media_path(nullptr, &value, nullptr, 0, 0xffffffffu, &other), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::load_initrd_from_media_path(nullptr, &value, &other, 0, 0xffffffffu, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(other, untouched);
  EXPECT_EQ(value, untouched);
  EXPECT_TRUE(provider.calls.empty());
}

}  // namespace
