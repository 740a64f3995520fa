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

class tpm_test : public stub_test {
 protected:
  tpm_test() : stub_test(tpm_config()) {}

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

  // The firmware keeps its final-events table in its own memory, which the
  // memory map describes.
  void install_final_events(uint64_t count, const std::vector<bytes> &events) {
    const uint64_t at = tcg2.place(fake::final_events_table(count, events));
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(at));
  }

  void withdraw_table() {
    const void *t = table();
    efi::boot_services()->InstallConfigurationTable(&efi::TPM_LOG_TABLE_GUID, nullptr);
    efi::boot_services()->FreePool(const_cast<void *>(t));
  }

  fake::tcg2_device tcg2{fw, fw.arena_base(), scratch_pages * EFI_PAGE_SIZE};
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
    EXPECT_EQ(efi::crypto_agile_event_size(spec.data(), spec.size(), last.data(), last.size()), c.expected);
    tcg2.serve(format_tcg_2, {spec, middle, last});
    efi::publish_tpm_event_log();
    EXPECT_EQ(installed_log(2, 0), concat({spec, middle, last}));
    EXPECT_EQ(tcg2.formats_asked.back(), format_tcg_2);
    withdraw_table();
  }
  EXPECT_EQ(fw.leak_report(), "");
}

// "Spec ID Event03" events that are not valid, and events that do not fit
// a valid one: the last event is left out and the final events count 0.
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
    EXPECT_EQ(efi::crypto_agile_event_size(c.spec.data(), c.spec.size(), c.last.data(), c.last.size()), 0u);
    tcg2.serve(format_tcg_2, {c.spec, middle, c.last});
    install_final_events(1, {middle});
    efi::publish_tpm_event_log();
    EXPECT_EQ(installed_log(2, c.spec_valid ? static_cast<uint32_t>(middle.size()) : 0), concat({c.spec, middle}));
    withdraw_table();
  }
}

TEST_F(tpm_test, EventTypeZeroWithDataCounts) {
  const bytes spec = spec_id_event(sha256_only);
  const bytes last = agile_event(0, 0, {{tpm_alg_sha256, 32}}, data_of(1, 1));
  EXPECT_EQ(efi::crypto_agile_event_size(spec.data(), spec.size(), last.data(), last.size()), last.size());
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
    withdraw_table();
  }
}

TEST_F(tpm_test, AllocationFailurePrintsItsLine) {
  tcg2.serve(format_tcg_1_2, {tcg12_event(0, 8, data_of(10, 1))});
  fw.fail(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);  // the first holds the memory map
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
  EXPECT_EQ(fw.calls(service::FreePool), 2u);  // the memory map and the block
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
      // Only the low 32 bits would serve as pointers: the log is not there.
      {"log above 4 GiB", at + (uint64_t{1} << 32), at + (uint64_t{1} << 32) + 42},
      {"last event above 4 GiB", at, at + (uint64_t{1} << 32) + 42},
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
  EXPECT_EQ(fw.leak_report(), "");
}

// Logs whose events would be read past the memory that holds them: past
// the end of RAM (the arena is 64 MiB, so 0x04000000 bytes from anywhere in
// it reach past its end), past 4 GiB, past the last event's start, or into
// memory that the map does not describe as RAM.  No table, no output, and
// nothing of the log is read beyond its memory (ASan watches the arena).
TEST_F(tpm_test, LogsReachingPastTheirMemoryAreRefused) {
  const bytes spec = spec_id_event(sha256_only);
  const bytes middle = agile_event(0, 1, sha256_only, data_of(3, 1));
  const bytes last = agile_event(7, 0x800000e0, sha256_only, data_of(4, 2));
  constexpr size_t spec_event_size = 28, spec_count = 0x38, last_event_size = 12 + 2 + 32;
  auto with32 = [](bytes b, size_t offset, uint32_t value) {
    std::memcpy(b.data() + offset, &value, 4);
    return b;
  };
  // Memory regions from the page where the log's page begins; type
  // EfiMaxMemoryType stands for a gap in the map.
  using regions = std::vector<std::pair<EFI_MEMORY_TYPE, uint64_t>>;
  const regions gap_after_one_page = {{EfiBootServicesData, 1}, {EfiMaxMemoryType, 1}, {EfiBootServicesData, 8}};
  struct {
    const char *name;
    uint32_t format;
    std::vector<bytes> events;
    uint64_t offset = 0;  // of the log in its page
    regions map = {};     // empty: the firmware's own map
  } cases[] = {
      {"last event's EventSize 0x04000000", format_tcg_2, {spec, middle, with32(last, last_event_size, 0x04000000)}},
      {"Spec ID Event03 with EventSize 0xfffffff0 and 0x3ffffff0 algorithms", format_tcg_2,
       {with32(with32(spec, spec_event_size, 0xfffffff0u), spec_count, 0x3ffffff0u), middle, last}},
      {"Spec ID Event03 reaching into the last event", format_tcg_2,
       {with32(spec, spec_event_size, static_cast<uint32_t>(spec.size() - 32 + middle.size() + 1)), middle, last}},
      {"the only event, a Spec ID Event03 of EventSize 0x04000000", format_tcg_2,
       {with32(spec, spec_event_size, 0x04000000)}},
      {"TCG 1.2 last event's EventSize 0x04000000", format_tcg_1_2,
       {tcg12_event(0, 8, data_of(10, 1)), with32(tcg12_event(0, 8, data_of(10, 1)), 28, 0x04000000)}},
      // The memory map's own cases come last: each replaces the map.
      {"last event in a page that the map leaves out", format_tcg_2, {spec, middle, last}, EFI_PAGE_SIZE - 104,
       gap_after_one_page},
      {"last event reaching into a page that the map leaves out", format_tcg_2, {spec, middle, last},
       EFI_PAGE_SIZE - 8 - (spec.size() + middle.size() + 7) / 8 * 8, gap_after_one_page},
      {"TCG 1.2 last event's header reaching past the end of RAM", format_tcg_1_2,
       {tcg12_event(0, 8, data_of(10, 1)), tcg12_event(0, 8, {})}, EFI_PAGE_SIZE - 64, {{EfiBootServicesData, 1}}},
      {"TCG 1.2 last event reaching past 4 GiB in memory that the map runs on beyond it", format_tcg_1_2,
       {tcg12_event(0, 8, data_of(10, 1)), with32(tcg12_event(0, 8, {}), 28, 0xd0000000u)}, 0,
       {{EfiBootServicesData, uint64_t{1} << 60}}},
      {"log in device memory", format_tcg_2, {spec, middle, last}, 0, {{EfiMemoryMappedIO, 8}}},
      {"log in memory with errors", format_tcg_1_2, {tcg12_event(0, 8, data_of(10, 1))}, 0,
       {{EfiUnusableMemory, 8}}},
      // Reserved memory is often secure or kept out of every mapping on Arm.
      {"log in reserved memory", format_tcg_2, {spec, middle, last}, 0, {{EfiReservedMemoryType, 8}}},
      {"last event reaching into reserved memory", format_tcg_2, {spec, middle, last},
       EFI_PAGE_SIZE - 8 - (spec.size() + middle.size() + 7) / 8 * 8,
       {{EfiBootServicesData, 1}, {EfiReservedMemoryType, 8}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t page = (tcg2.place({}) + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
    if (page + c.offset > tcg2.place({})) tcg2.place(bytes(page + c.offset - tcg2.place({}), 0));
    if (!c.map.empty()) {
      std::vector<EFI_MEMORY_DESCRIPTOR> map;
      uint64_t at = page;
      for (const auto &[type, pages] : c.map) {
        if (type != EfiMaxMemoryType) map.push_back({type, at, 0, pages, EFI_MEMORY_WB});
        at += pages * EFI_PAGE_SIZE;
      }
      fw.set_map_override(map, sizeof(EFI_MEMORY_DESCRIPTOR));
    }
    tcg2.serve(c.format, c.events);
    ASSERT_EQ(c.format == format_tcg_2 ? tcg2.tcg_2.log_start : tcg2.tcg_1_2.log_start, page + c.offset);
    if (c.format == format_tcg_1_2) tcg2.tcg_2 = {};
    install_final_events(1, {middle});
    efi::publish_tpm_event_log();
    EXPECT_EQ(table(), nullptr);
    if (table() != nullptr) withdraw_table();
  }
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(tpm_test, LastEventStartingPastTheEndOfRamIsRefused) {
  tcg2.serve(format_tcg_2, {spec_id_event(sha256_only)});
  tcg2.tcg_2.last_event = fw.arena_base() + fw.arena_size() + 0x100;
  efi::publish_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.leak_report(), "");
}

// A log over several descriptors that meet without a gap, of different
// types and in any order in the map, is copied as it stands.
TEST_F(tpm_test, LogOverAdjacentDescriptorsIsCopied) {
  const uint64_t base = fw.arena_base();
  fw.set_map_override({{EfiACPIMemoryNVS, base + EFI_PAGE_SIZE, 0, 1, EFI_MEMORY_WB},
                       {EfiBootServicesData, base, 0, 1, EFI_MEMORY_WB},
                       {EfiRuntimeServicesData, base + 2 * EFI_PAGE_SIZE, 0, 1, EFI_MEMORY_WB}},
                      48);
  tcg2.place(bytes(EFI_PAGE_SIZE - 40, 0));
  const bytes spec = spec_id_event(sha256_only);
  const std::vector<bytes> events = {spec, agile_event(0, 1, sha256_only, data_of(EFI_PAGE_SIZE, 1)),
                                     agile_event(7, 2, sha256_only, data_of(9, 2))};
  tcg2.serve(format_tcg_2, events);
  efi::publish_tpm_event_log();
  EXPECT_EQ(installed_log(2, 0), concat(events));
}

// The final events are counted only as far as they lie in RAM; the log
// itself is still published.
TEST_F(tpm_test, FinalEventsAreCountedInsideRam) {
  const bytes spec = spec_id_event(sha256_only);
  const bytes e1 = agile_event(0, 1, sha256_only, data_of(5, 1));
  bytes past_ram = agile_event(0, 1, sha256_only, data_of(5, 1));
  const uint32_t huge = 0x04000000;
  std::memcpy(past_ram.data() + 46, &huge, 4);
  tcg2.serve(format_tcg_2, {spec, e1});

  install_final_events(3, {e1, past_ram, e1});
  efi::publish_tpm_event_log();
  EXPECT_EQ(installed_log(2, static_cast<uint32_t>(e1.size())), concat({spec, e1}));
  withdraw_table();

  // A table that the memory map does not describe at all.
  const bytes outside = fake::final_events_table(1, {e1});
  fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t *>(outside.data()));
  efi::publish_tpm_event_log();
  EXPECT_EQ(installed_log(2, 0), concat({spec, e1}));
}

// An event cut short at any byte is never read past its end: the size
// exceeds the room.  A "Spec ID Event03" event cut short sizes nothing.
TEST_F(tpm_test, EventSizeStaysInsideItsRoom) {
  const bytes spec = spec_id_event(sha1_sha256);
  const bytes event = agile_event(3, 4, sha1_sha256, data_of(6, 1));
  for (size_t room = 0; room <= event.size(); ++room) {
    SCOPED_TRACE(room);
    const bytes cut(event.begin(), event.begin() + static_cast<ptrdiff_t>(room));  // ASan bounds the copy
    const uint64_t size = efi::crypto_agile_event_size(spec.data(), spec.size(), cut.data(), room);
    if (room < event.size()) EXPECT_GT(size, room);
    else EXPECT_EQ(size, event.size());
  }
  for (size_t room = 0; room < spec.size(); ++room) {
    const bytes cut(spec.begin(), spec.begin() + static_cast<ptrdiff_t>(room));
    EXPECT_EQ(efi::crypto_agile_event_size(cut.data(), room, event.data(), event.size()), 0u) << room;
  }
}

TEST(tpm_without_protocol_test, NoTableAndNoOutput) {
  reset_stub_globals();
  fake::firmware fw;
  fw.install();
  efi::publish_tpm_event_log();
  EXPECT_EQ(fw.config_tables().size(), 0u);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
  EXPECT_EQ(fw.plain_output(), "");
}

}  // namespace
