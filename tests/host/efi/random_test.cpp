// Random bytes from the firmware: the seed table for the kernel, with a seed
// that an earlier loader left, and the stub's own random bytes.
#include "efi/random.h"

#include <cstring>
#include <optional>
#include <vector>

#include "efi/firmware.h"
#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_rng.h"

namespace {

using fake::service;

// Checks how the stub publishes a seed table for the kernel and how it reads random bytes for
// itself. A table is a 32-bit size, read here with le32(), and then the seed: 32 fresh bytes,
// followed by those of an earlier table if it is carried over. The fake device counts up from 0x10
// and earlier tables count up from 0xe0, so a byte shows where it came from. Errors are injected
// through the fake firmware and the device, and the tests then check status, warnings,
// configuration table and live allocations.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Gives each test a random number device; random_no_rng_test below is the counterpart without one.
class random_seed_test : public stub_test {
 protected:
  // An earlier loader's table in pool memory: seed_size, then `bytes` bytes
  // of 0xe0, 0xe1, ...
  uint8_t *earlier_table(uint32_t seed_size, uint32_t bytes) {
    void *memory = nullptr;
    // The block is sized by `bytes`, not by seed_size, so a test can make a header that claims far
    // more than is there. It comes from the pool because a carried table is released with
    // FreePool.
    EXPECT_EQ(efi::boot_services()->AllocatePool(EfiBootServicesData, 4 + bytes, &memory), EFI_SUCCESS);
    auto *table = static_cast<uint8_t *>(memory);
    std::memcpy(table, &seed_size, 4);
    // The cast wraps the pattern after 0xff: byte 32 is 0x00 again.
    for (uint32_t i = 0; i < bytes; ++i) table[4 + i] = static_cast<uint8_t>(0xe0 + i);
    fw.install_table(efi::RNG_SEED_TABLE_GUID, table);
    return table;
  }

  // Null when no table is installed, which the failure test relies on.
  const uint8_t *installed() const { return static_cast<const uint8_t *>(fw.config_table(efi::RNG_SEED_TABLE_GUID)); }

  // The base class is constructed before this member, so fw exists when the device takes it.
  fake::rng_device rng{fw};
};

TEST_F(random_seed_test, FreshSeedWithoutAnEarlierTable) {
  ASSERT_EQ(efi::publish_random_seed(), EFI_SUCCESS);
  const uint8_t *table = installed();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(le32(table), 32u);
  // The seed starts behind the 4-byte size, so the block is 4 + 32 = 36 bytes.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(table[4 + i], 0x10 + i);
  const auto a = live(table);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 36u);
  EXPECT_EQ(a->memory_type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.live_allocations().size(), 1u);
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_TRUE(rng.calls[0].raw);
  EXPECT_EQ(rng.calls[0].length, 32u);
  EXPECT_EQ(fw.plain_output(), "");
}

TEST_F(random_seed_test, EarlierSeedIsCarriedWipedAndFreed) {
  // 1 and 512 are the ends of the range that is carried; 0 and 513 are tested further down.
  for (uint32_t earlier_size : {1u, 100u, 512u}) {
    SCOPED_TRACE(earlier_size);
    uint8_t *earlier = earlier_table(earlier_size, earlier_size);
    ASSERT_EQ(efi::publish_random_seed(), EFI_SUCCESS);
    const uint8_t *table = installed();
    ASSERT_NE(table, earlier);
    EXPECT_EQ(le32(table), 32 + earlier_size);
    ASSERT_TRUE(live(table));
    EXPECT_EQ(live(table)->size, 36 + earlier_size);
    // Carried bytes follow the fresh seed, at 4 + 32 = 36. For an earlier size of 100 the new size
    // word is 132 and the block has 136 bytes.
    for (uint32_t i = 0; i < earlier_size; ++i) ASSERT_EQ(table[36 + i], static_cast<uint8_t>(0xe0 + i)) << i;
    EXPECT_FALSE(live(earlier)) << "the earlier table is freed";
    // The new table replaces the entry under the same GUID instead of adding a second one.
    EXPECT_EQ(fw.config_tables().size(), 1u);
    // Start the next round from no table.
    efi::boot_services()->InstallConfigurationTable(&efi::RNG_SEED_TABLE_GUID, nullptr);
    // Freed only after the entry is removed, so that the configuration never points at freed
    // memory.
    efi::boot_services()->FreePool(const_cast<uint8_t *>(table));
  }
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(random_seed_test, CarriedBytesAreWipedBeforeTheFree) {
  uint8_t *earlier = earlier_table(64, 64);
  // FreePool of the earlier table fails, so that its bytes can be looked at.
  fw.fail(service::FreePool, 1, EFI_DEVICE_ERROR);
  // Publishing still succeeds although the earlier table can't be freed.
  ASSERT_EQ(efi::publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(le32(earlier), 64u) << "the size word stays";
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(earlier[4 + i], 0) << i;
}

TEST_F(random_seed_test, EarlierTablesThatAreNotCarriedStayAsTheyAre) {
  // 0 and 513 lie just outside the carried range. 0x80000000 claims far more than the 16 bytes
  // present, so the size must be checked before any seed byte is copied or wiped.
  for (uint32_t earlier_size : {0u, 513u, 0x80000000u}) {
    SCOPED_TRACE(earlier_size);
    uint8_t *earlier = earlier_table(earlier_size, 16);
    ASSERT_EQ(efi::publish_random_seed(), EFI_SUCCESS);
    const uint8_t *table = installed();
    EXPECT_NE(table, earlier);
    EXPECT_EQ(le32(table), 32u);
    ASSERT_TRUE(live(table));
    // Just 4 + 32 bytes: no room is set aside for the seed that is not carried.
    EXPECT_EQ(live(table)->size, 36u);
    ASSERT_TRUE(live(earlier)) << "not freed";
    EXPECT_EQ(le32(earlier), earlier_size);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(earlier[4 + i], 0xe0 + i) << "not wiped";
  }
}

// The raw algorithm is asked first, and EFI_UNSUPPORTED leads to a second call with the default
// one. The seed then has the same size and layout.
TEST_F(random_seed_test, DefaultAlgorithmWhenRawIsUnsupported) {
  rng.raw_status = EFI_UNSUPPORTED;
  ASSERT_EQ(efi::publish_random_seed(), EFI_SUCCESS);
  ASSERT_EQ(rng.calls.size(), 2u);
  EXPECT_TRUE(rng.calls[0].raw);
  EXPECT_FALSE(rng.calls[1].raw);
  EXPECT_EQ(le32(installed()), 32u);
  EXPECT_EQ(installed()[4], 0x10);
}

TEST_F(random_seed_test, Failures) {
  struct {
    const char *name;
    // A plain function pointer, so the lambdas can't capture and get the firmware and the device
    // as parameters.
    void (*arrange)(fake::firmware &, fake::rng_device &);
    EFI_STATUS status;
    const char *warning;
    size_t rng_calls;
  } cases[] = {
      {"allocation",
       [](fake::firmware &fw, fake::rng_device &) {
         // Calls are counted from the start of the test, so the count so far plus one picks the
         // next AllocatePool, whatever earlier rounds have used.
         fw.fail(service::AllocatePool, fw.calls(service::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n", 0},
      {"device error, not retried",
       [](fake::firmware &, fake::rng_device &rng) { rng.raw_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n", 1},
      {"both algorithms unsupported",
       [](fake::firmware &, fake::rng_device &rng) { rng.raw_status = rng.default_status = EFI_UNSUPPORTED; },
       EFI_UNSUPPORTED, "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n", 2},
      {"default algorithm fails",
       [](fake::firmware &, fake::rng_device &rng) {
         // Only EFI_UNSUPPORTED leads to the second call, so the raw status must be this one for
         // the default algorithm's own error to be reached and returned.
         rng.raw_status = EFI_UNSUPPORTED;
         rng.default_status = EFI_NOT_READY;
       },
       EFI_NOT_READY, "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n", 2},
      {"installation",
       [](fake::firmware &fw, fake::rng_device &) {
         fw.fail(service::InstallConfigurationTable, fw.calls(service::InstallConfigurationTable) + 1,
                 EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n", 1},
  };
  for (const auto &c : cases) {
    // Each failure runs without and with an earlier table, which must survive and adds the second
    // warning.
    for (bool with_earlier : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (with_earlier ? ", earlier table" : ""));
      rng.calls.clear();
      // Undoes the statuses that the previous case left in the shared device.
      rng.raw_status = rng.default_status = EFI_SUCCESS;
      fw.clear_output();
      uint8_t *earlier = with_earlier ? earlier_table(8, 8) : nullptr;
      const std::vector<fake::allocation> before = fw.live_allocations();
      // Arranged after earlier_table(), whose own AllocatePool or InstallConfigurationTable call
      // would otherwise take the injected error.
      c.arrange(fw, rng);
      EXPECT_EQ(efi::publish_random_seed(), c.status);
      EXPECT_EQ(rng.calls.size(), c.rng_calls);
      // Without an earlier table this compares with null, so it also proves that no half-built
      // table was installed.
      EXPECT_EQ(installed(), earlier) << "the configuration is as before";
      EXPECT_EQ(fw.live_allocations().size(), before.size()) << "the new block is freed";
      std::string expected = c.warning;
      // The second warning has no newline of its own.
      if (with_earlier) expected += "EFI stub: WARNING: Retaining bootloader-supplied seed only";
      EXPECT_EQ(fw.plain_output(), expected);
      if (earlier != nullptr) {
        // After a failure the earlier seed is the only one left, so it must be neither wiped nor
        // freed.
        EXPECT_EQ(le32(earlier), 8u);
        EXPECT_EQ(earlier[4], 0xe0);
        efi::boot_services()->InstallConfigurationTable(&efi::RNG_SEED_TABLE_GUID, nullptr);
        efi::boot_services()->FreePool(earlier);
      }
    }
  }
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(random_seed_test, FailedSeedIsWipedBeforeTheFree) {
  fw.fail(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  // The failing FreePool keeps the block live, so its bytes can still be read below.
  fw.fail(service::FreePool, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi::publish_random_seed(), EFI_OUT_OF_RESOURCES);
  const auto live_now = fw.live_allocations();
  ASSERT_EQ(live_now.size(), 1u);
  const auto *block = reinterpret_cast<const uint8_t *>(live_now[0].address);
  // All 4 + 32 bytes are zero: here the size word is wiped too, unlike that of a carried table.
  for (uint32_t i = 0; i < 36; ++i) EXPECT_EQ(block[i], 0) << i;
}

class random_no_rng_test : public stub_test {};

// A missing protocol is noticed before anything is allocated, and it gives no warning. The
// caller's buffer keeps its contents.
TEST_F(random_no_rng_test, NothingHappensWithoutTheProtocol) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(efi::read_firmware_random(4, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(efi::publish_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
  EXPECT_EQ(fw.config_tables().size(), 0u);
  EXPECT_EQ(fw.plain_output(), "");
}

// Four bytes from the device are 0x10 to 0x13, and the one call does not ask for raw output.
TEST_F(random_seed_test, ReadFirmwareRandomUsesTheDefaultAlgorithm) {
  uint8_t buffer[4] = {};
  EXPECT_EQ(efi::read_firmware_random(4, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x10);
  EXPECT_EQ(buffer[3], 0x13);
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_FALSE(rng.calls[0].raw);
  EXPECT_EQ(rng.calls[0].length, 4u);

  // An error of the default algorithm goes straight to the caller: the count grows by one only,
  // and nothing is printed.
  rng.default_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(efi::read_firmware_random(4, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(rng.calls.size(), 2u) << "no retry";
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.leak_report(), "");
}

}  // namespace
