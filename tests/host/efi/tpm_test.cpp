// The TPM event log table: both log formats, the size of the last event,
// the final-events count and the failure paths.
#include "efi/tpm.h"

#include <cstring>
#include <vector>

#include "efi/firmware.h"
#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_tcg2.h"

namespace {

using fake::agile_event;
using fake::bytes;
using fake::service;
using fake::spec_id_event;
using fake::tcg12_event;
using fake::tpm_alg_sha1;
using fake::tpm_alg_sha256;

constexpr uint32_t format_tcg_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
constexpr uint32_t format_tcg_1_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr uint32_t scratch_pages = 64;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bytes data_of(size_t n, uint8_t first) {
  bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(first + i);
  return d;
}

bytes concat(const std::vector<bytes> &parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::pair<uint16_t, uint16_t>> sha256_only = {{tpm_alg_sha256, 32}};
const std::vector<std::pair<uint16_t, uint16_t>> sha1_sha256 = {{tpm_alg_sha1, 20}, {tpm_alg_sha256, 32}};

// The firmware owns the first pages of its arena; the logs live there.
fake::config tpm_config() {
  fake::config cfg;
  cfg.layout = {{EfiBootServicesData, scratch_pages}};
  return cfg;
}

class tpm_test : public ::testing::Test {
 protected:
  tpm_test() : fw(tpm_config()) {
    reset_stub_globals();
    fw.install();
  }
  ~tpm_test() override { reset_stub_globals(); }

  const uint8_t *table() const { return static_cast<const uint8_t *>(fw.config_table(efi::TPM_LOG_TABLE_GUID)); }

  // The installed table's log, checking its header and its three zero
  // bytes at the end.
  bytes installed_log(uint8_t format, uint32_t preboot_final_bytes) {
    const uint8_t *t = table();
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return {};
    const uint32_t size = le32(t);
    EXPECT_EQ(le32(t + 4), preboot_final_bytes);
    EXPECT_EQ(t[8], format);
    const auto live = fw.live_allocations();
    EXPECT_EQ(live.size(), 1u);
    if (!live.empty()) {
      EXPECT_EQ(live[0].size, size + 12u);
      EXPECT_EQ(live[0].memory_type, EfiLoaderData);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t[9 + size + i], 0);
    return bytes(t + 9, t + 9 + size);
  }

  void install_final_events(uint64_t count, const std::vector<bytes> &events) {
    final_table = fake::final_events_table(count, events);
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
  }

  fake::firmware fw;
  fake::tcg2_device tcg2{fw, fw.arena_base(), scratch_pages * EFI_PAGE_SIZE};
  bytes final_table;
};

TEST_F(tpm_test, Tcg12LogWhenTheCryptoAgileOneIsMissing) {
  const std::vector<bytes> events = {tcg12_event(0, 8, data_of(10, 1)), tcg12_event(4, 0x80000003, data_of(7, 2)),
                                     tcg12_event(7, 0x80000001, data_of(33, 3))};
  tcg2.serve(format_tcg_1_2, events);
  install_final_events(1, {agile_event(0, 1, sha256_only, {})});  // not read for this format
  efi::publish_tpm_event_log();
  EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{format_tcg_2, format_tcg_1_2}));
  EXPECT_EQ(installed_log(1, 0), concat(events)) << "the log ends 32 + EventSize after the last event's start";
  EXPECT_EQ(fw.plain_output(), "");
}

TEST_F(tpm_test, CryptoAgileLogWithStartZeroFallsBackToTcg12) {
  tcg2.tcg_2 = {EFI_SUCCESS, 0, 0};
  const std::vector<bytes> events = {tcg12_event(0, 8, data_of(4, 1))};
  tcg2.serve(format_tcg_1_2, events);
  efi::publish_tpm_event_log();
  EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{format_tcg_2, format_tcg_1_2}));
  EXPECT_EQ(installed_log(1, 0), concat(events));
}

TEST_F(tpm_test, NoLogInEitherFormatGivesNoTable) {
  struct {
    fake::tcg2_device::answer tcg_2, tcg_1_2;
  } cases[] = {
      {{EFI_UNSUPPORTED, 0, 0}, {EFI_UNSUPPORTED, 0, 0}},
      {{EFI_SUCCESS, 0, 0x1000}, {EFI_SUCCESS, 0, 0x1000}},
      {{EFI_DEVICE_ERROR, 0, 0}, {EFI_SUCCESS, 0, 0}},
  };
  for (const auto &c : cases) {
    tcg2.tcg_2 = c.tcg_2;
    tcg2.tcg_1_2 = c.tcg_1_2;
    efi::publish_tpm_event_log();
    EXPECT_EQ(table(), nullptr);
  }
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
  EXPECT_EQ(fw.plain_output(), "");
}

TEST_F(tpm_test, CryptoAgileLastEventSizes) {
  struct {
    const char *name;
    std::vector<std::pair<uint16_t, uint16_t>> algorithms;
    std::vector<std::pair<uint16_t, uint16_t>> digests;
    size_t data;
    size_t expected;  // size of the last event
  } cases[] = {
      {"SHA-256 only", sha256_only, {{tpm_alg_sha256, 32}}, 17, 50 + 17},
      {"SHA-1 and SHA-256", sha1_sha256, {{tpm_alg_sha1, 20}, {tpm_alg_sha256, 32}}, 5, 72 + 5},
      {"digests in another order than the table", sha1_sha256, {{tpm_alg_sha256, 32}, {tpm_alg_sha1, 20}}, 0, 72},
      // 12 + 2 + 3 + 2 + 20: EventSize at offset 39, not word-aligned.
      {"unaligned EventSize", {{0x0012, 3}, {tpm_alg_sha1, 20}}, {{0x0012, 3}, {tpm_alg_sha1, 20}}, 9,
       12 + 5 + 22 + 4 + 9},
      {"the first of two entries for one algorithm", {{tpm_alg_sha256, 32}, {tpm_alg_sha256, 48}},
       {{tpm_alg_sha256, 32}, {tpm_alg_sha256, 32}}, 3, 12 + 68 + 4 + 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes spec = spec_id_event(c.algorithms);
    const bytes middle = agile_event(0, 1, c.digests, data_of(20, 7));
    const bytes last = agile_event(7, 0x800000e0, c.digests, data_of(c.data, 9));
    ASSERT_EQ(last.size(), c.expected);
    EXPECT_EQ(efi::crypto_agile_event_size(spec.data(), last.data()), c.expected);
    tcg2.serve(format_tcg_2, {spec, middle, last});
    efi::publish_tpm_event_log();
    EXPECT_EQ(installed_log(2, 0), concat({spec, middle, last}));
    EXPECT_EQ(tcg2.formats_asked.back(), format_tcg_2);
    const void *t = table();
    efi::boot_services()->InstallConfigurationTable(&efi::TPM_LOG_TABLE_GUID, nullptr);
    efi::boot_services()->FreePool(const_cast<void *>(t));
  }
  EXPECT_EQ(fw.leak_report(), "");
}

// Spec-ID events that are not valid, and events that do not fit a valid
// one: the last event is left out and the final events count 0.
TEST_F(tpm_test, LastEventThatCannotBeSizedIsLeftOut) {
  auto spec_with = [](size_t offset, uint8_t value) {
    bytes s = spec_id_event(sha256_only);
    s.at(offset) = value;
    return s;
  };
  const bytes good_last = agile_event(1, 5, {{tpm_alg_sha256, 32}}, data_of(4, 1));
  struct {
    const char *name;
    bytes spec;
    bytes last;
    bool spec_valid;  // then the final events still count
  } cases[] = {
      {"signature version 02", spec_with(0x20 + 13, '2'), good_last, false},
      {"signature without its zero byte", spec_with(0x2f, '!'), good_last, false},
      {"PCRIndex 1", spec_with(0, 1), good_last, false},
      {"EventType 4", spec_with(4, 4), good_last, false},
      {"a digest byte set", spec_with(8 + 19, 1), good_last, false},
      {"no algorithms", spec_id_event({}), agile_event(1, 5, {}, data_of(4, 1)), false},
      {"algorithm table longer than the event", spec_with(0x38, 200), good_last, false},
      {"digest count differs", spec_id_event(sha256_only), agile_event(1, 5, sha1_sha256, data_of(4, 1)), true},
      {"algorithm not in the table", spec_id_event(sha256_only), agile_event(1, 5, {{tpm_alg_sha1, 20}}, {}), true},
      {"EventType and EventSize 0", spec_id_event(sha256_only), agile_event(1, 0, {{tpm_alg_sha256, 32}}, {}),
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes middle = agile_event(0, 1, {{tpm_alg_sha256, 32}}, data_of(3, 1));
    EXPECT_EQ(efi::crypto_agile_event_size(c.spec.data(), c.last.data()), 0u);
    tcg2.serve(format_tcg_2, {c.spec, middle, c.last});
    install_final_events(1, {middle});
    efi::publish_tpm_event_log();
    EXPECT_EQ(installed_log(2, c.spec_valid ? static_cast<uint32_t>(middle.size()) : 0), concat({c.spec, middle}));
    const void *t = table();
    efi::boot_services()->InstallConfigurationTable(&efi::TPM_LOG_TABLE_GUID, nullptr);
    efi::boot_services()->FreePool(const_cast<void *>(t));
  }
}

TEST_F(tpm_test, EventTypeZeroWithDataCounts) {
  const bytes spec = spec_id_event(sha256_only);
  const bytes last = agile_event(0, 0, {{tpm_alg_sha256, 32}}, data_of(1, 1));
  EXPECT_EQ(efi::crypto_agile_event_size(spec.data(), last.data()), last.size());
}

TEST_F(tpm_test, EmptyLogStillCountsTheFinalEvents) {
  const bytes spec = spec_id_event(sha1_sha256);
  tcg2.serve(format_tcg_2, {spec});
  tcg2.tcg_2.last_event = 0;
  const bytes e1 = agile_event(0, 1, sha1_sha256, data_of(5, 1));
  const bytes e2 = agile_event(0, 1, sha1_sha256, data_of(9, 1));
  install_final_events(2, {e1, e2});
  efi::publish_tpm_event_log();
  EXPECT_EQ(installed_log(2, static_cast<uint32_t>(e1.size() + e2.size())), bytes{});
}

TEST_F(tpm_test, FinalEventsCount) {
  const bytes spec = spec_id_event(sha256_only);
  const bytes e1 = agile_event(0, 1, sha256_only, data_of(5, 1));
  const bytes e2 = agile_event(0, 1, sha256_only, data_of(11, 1));
  const bytes zero = agile_event(0, 0, sha256_only, {});
  struct {
    const char *name;
    bool table;
    uint64_t count;
    std::vector<bytes> events;
    uint32_t expected;
  } cases[] = {
      {"no table", false, 0, {}, 0},
      {"NumberOfEvents 0", true, 0, {e1}, 0},
      {"two events", true, 2, {e1, e2, e1}, static_cast<uint32_t>(e1.size() + e2.size())},
      {"low 32 bits 0", true, 0x100000000ull, {e1}, 0},
      {"bit 31 set", true, 0x80000001ull, {e1}, 0},
      {"an event of size 0 ends the walk", true, 3, {e1, zero, e2}, static_cast<uint32_t>(e1.size())},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tcg2.serve(format_tcg_2, {spec, e1});
    if (c.table) install_final_events(c.count, c.events);  // "no table" comes first
    efi::publish_tpm_event_log();
    EXPECT_EQ(installed_log(2, c.expected), concat({spec, e1}));
    const void *t = table();
    efi::boot_services()->InstallConfigurationTable(&efi::TPM_LOG_TABLE_GUID, nullptr);
    efi::boot_services()->FreePool(const_cast<void *>(t));
  }
}

TEST_F(tpm_test, AllocationFailurePrintsItsLine) {
  tcg2.serve(format_tcg_1_2, {tcg12_event(0, 8, data_of(10, 1))});
  fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  efi::publish_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(tpm_test, InstallationFailureFreesTheBlockSilently) {
  tcg2.serve(format_tcg_1_2, {tcg12_event(0, 8, data_of(10, 1))});
  fw.fail(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  efi::publish_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.calls(service::FreePool), 1u);
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(tpm_test, AddressesThatDescribeNoLogAreRefused) {
  const bytes log = concat({tcg12_event(0, 8, data_of(10, 1)), tcg12_event(0, 8, data_of(10, 1))});
  const uint64_t at = tcg2.place(log);
  struct {
    const char *name;
    uint64_t start, last;
  } cases[] = {
      {"last event before the log's start", at + 42, at},
      // A TCG 1.2 last event whose EventSize reaches past 4 GiB.
      {"log reaching past 4 GiB", at, tcg2.place(tcg12_event(0, 8, {}))},
  };
  uint8_t *huge = reinterpret_cast<uint8_t *>(cases[1].last);
  const uint32_t huge_size = 0xfffffff0u;
  std::memcpy(huge + 28, &huge_size, 4);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tcg2.tcg_1_2 = {EFI_SUCCESS, c.start, c.last};
    efi::publish_tpm_event_log();
    EXPECT_EQ(table(), nullptr);
  }
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
}

TEST(tpm_without_protocol, NoTableAndNoOutput) {
  reset_stub_globals();
  fake::firmware fw;
  fw.install();
  efi::publish_tpm_event_log();
  EXPECT_EQ(fw.config_tables().size(), 0u);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
  EXPECT_EQ(fw.plain_output(), "");
}

}  // namespace
