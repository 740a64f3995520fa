// libFuzzer target: the TPM event log in both formats, with arbitrary
// sizes and placements of the log, its last event and the final-events
// table.
//
// Input: 16 control bytes, then the bytes of the log followed by those of
// the final-events table.
//   0   formats: bit 0 the crypto-agile log is served, bit 1 the TCG 1.2
//       log, bit 2 the crypto-agile answer gives log start 0
//   1   how far before the end of the firmware's memory the log ends
//   2   type of the firmware's memory: 0 ACPI NVS, 1 reserved, 2 boot
//       services data, 3 memory-mapped I/O
//   3   bit 0 a final-events table, bit 1 the allocation fails
//   4..7   last event's offset from the log's start (0xffffffff: none,
//          that is address 0; else modulo the log's size + 256)
//   8..11  bytes of the payload that are the log (modulo its size + 1)
//
// The firmware's memory lies just below the fake's own tables, which end
// the arena: the described, readable memory from any place in it ends at
// the arena's end, and nothing behind that is mapped.
//
// Oracles beyond the sanitizers:
//   - an installed table copies the log byte for byte from the log's start,
//     lies wholly in readable memory, has its format and three zero bytes
//     behind the log, and is the only allocation left;
//   - a TCG 1.2 log ends 32 + EventSize bytes after its last event's start;
//     a crypto-agile log ends after its last event as a reference reading of
//     the event formats sizes it (or where that event begins, when the
//     reference gives it no size);
//   - a log in device registers or reserved memory, or reaching past the
//     readable memory, gets no table; the final events counted lie inside
//     readable memory;
//   - a failed allocation prints its one line and leaves nothing allocated.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/tpm.h"
#include "lib/byte_order.h"
#include "tests/fuzz/efi/fuzz_support.h"
#include "tests/host/fake_firmware/fake_firmware.h"
#include "tests/host/fake_firmware/fake_tcg2.h"

namespace {

using fake::service;

constexpr size_t control_bytes = 16;
constexpr uint64_t arena_pages = 0x400;  // 4 MiB
constexpr uint64_t firmware_pages = 64;  // 256 KiB for the log and the final-events table

// The size of a crypto-agile event by the event formats, reading only the
// `room` bytes from `e` and the first event's `first_room` bytes; 0 when
// the first event is no valid "Spec ID Event03" event, the digest count
// differs or an algorithm is unknown, or when type and data size are both
// 0; ~0 when the event reaches past its room.
uint64_t reference_event_size(const uint8_t *s, uint64_t first_room, const uint8_t *e, uint64_t room) {
  static const char signature[16] = "Spec ID Event03";
  if (first_room < 0x3c || read_le32(s) != 0 || read_le32(s + 4) != 3) return 0;
  for (int i = 0; i < 20; ++i)
    if (s[8 + i] != 0) return 0;
  if (std::memcmp(s + 0x20, signature, 16) != 0) return 0;
  const uint64_t first_data = read_le32(s + 28);
  const uint32_t n = read_le32(s + 0x38);
  if (n == 0 || 32 + first_data > first_room || 0x3c + 4ull * n > 32 + first_data) return 0;
  if (room < 12) return ~0ull;
  if (read_le32(e + 8) != n) return 0;
  uint64_t at = 12;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + 2 > room) return ~0ull;
    const uint32_t id = read_le16(e + at);
    int64_t digest = -1;
    for (uint32_t k = 0; k < n && digest < 0; ++k)
      if (read_le16(s + 0x3c + 4 * k) == id) digest = read_le16(s + 0x3c + 4 * k + 2);
    if (digest < 0) return 0;
    at += 2 + static_cast<uint64_t>(digest);
  }
  if (at + 4 > room) return ~0ull;
  const uint32_t data = read_le32(e + at);
  at += 4 + uint64_t{data};
  if (read_le32(e + 4) == 0 && data == 0) return 0;
  return at > room ? ~0ull : at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::control c(data, size, control_bytes);
  const size_t payload = c.payload_size();
  if (payload > 128 * 1024) return 0;
  fuzz::reset_stub_globals();

  const EFI_MEMORY_TYPE region_types[] = {EfiACPIMemoryNVS, EfiReservedMemoryType, EfiBootServicesData,
                                          EfiMemoryMappedIO};
  const EFI_MEMORY_TYPE region_type = region_types[c.byte(2) % 4];
  // Reserved memory is often secure or unmapped on Arm: as unreadable as
  // device registers.
  const bool region_readable = region_type != EfiMemoryMappedIO && region_type != EfiReservedMemoryType;
  fake::config cfg;
  cfg.arena_pages = arena_pages;
  cfg.layout.push_back({EfiConventionalMemory, arena_pages - fake::firmware_table_pages() - firmware_pages});
  cfg.layout.push_back({region_type, firmware_pages});
  fake::firmware fw(cfg);
  fw.install();
  const uint64_t region = fw.arena_base() + fw.arena_size() - (fake::firmware_table_pages() + firmware_pages) * 4096;
  const uint64_t region_bytes = firmware_pages * 4096;
  const uint64_t arena_end = fw.arena_base() + fw.arena_size();

  // The log at the region's end (less the chosen distance), the
  // final-events table at its start.
  const size_t log_bytes = payload == 0 ? 0 : c.word(8) % (payload + 1);
  const uint8_t *log = c.payload();
  const uint8_t *final_table = c.payload() + log_bytes;
  const size_t final_bytes = payload - log_bytes;
  const uint64_t half = region_bytes / 2;
  const uint64_t copied = std::min<uint64_t>(log_bytes, half);
  // At least one byte of the region lies at the log's start.
  const uint64_t back = std::max<uint64_t>(std::min<uint64_t>(c.byte(1), half - copied), copied == 0 ? 1 : 0);
  const uint64_t log_start = region + region_bytes - copied - back;
  if (copied != 0) std::memcpy(reinterpret_cast<void *>(log_start), log, copied);
  const bool has_final_table = (c.byte(3) & 1) != 0;
  if (has_final_table) {
    if (final_bytes != 0) std::memcpy(reinterpret_cast<void *>(region), final_table, std::min<uint64_t>(final_bytes, half));
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(region));
  }
  const uint32_t last_word = c.word(4);
  const uint64_t last_offset = last_word == 0xffffffffu ? 0 : last_word % (log_bytes + 256);
  const uint64_t last_event = last_word == 0xffffffffu ? 0 : log_start + last_offset;

  fake::tcg2_device tpm(fw, region, 0);
  const uint8_t formats = c.byte(0);
  if (formats & 1) tpm.tcg_2 = {EFI_SUCCESS, (formats & 4) ? 0 : log_start, last_event};
  if (formats & 2) tpm.tcg_1_2 = {EFI_SUCCESS, log_start, last_event};
  const bool allocation_fails = (c.byte(3) & 2) != 0;
  // The block is the only pool allocation after the map read's.
  if (allocation_fails) fw.fail(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);

  // What the readable memory from the log's start holds when the log is
  // copied (installing the table changes the fake's own tables behind it).
  const std::vector<uint8_t> readable(reinterpret_cast<const uint8_t *>(log_start),
                                      reinterpret_cast<const uint8_t *>(arena_end));
  efi::publish_tpm_event_log();

  const bool agile = (formats & 1) && !(formats & 4);
  const bool served = agile || (formats & 2);
  const auto *block = static_cast<const uint8_t *>(fw.config_table(efi::TPM_LOG_TABLE_GUID));
  const auto live = fw.live_allocations();
  const std::string output = fw.plain_output();
  if (block == nullptr) {
    fuzz::require(live.empty(), "no table, nothing allocated", fw.leak_report());
    // A TCG 1.2 log in RAM whose last event is readable has a table.
    const uint64_t room = readable.size();
    const uint8_t *start = readable.data();
    if (formats == 2 && region_readable && !allocation_fails && last_event != 0 &&
        last_offset + 32 <= room)
      fuzz::require(last_offset + 32 + read_le32(start + last_offset + 28) > room, "a readable TCG 1.2 log gets a table");
    fuzz::require(output.empty() || output == "EFI stub: ERROR: Unable to allocate memory for event log\n",
                  "no line but the allocation's", output);
    if (!output.empty()) fuzz::require(allocation_fails, "the allocation line only for a failed allocation");
    return 0;
  }
  fuzz::require(served, "a table only for a log that was served");
  fuzz::require(!allocation_fails || fw.calls(service::AllocatePool) < 2, "a table despite a failed allocation");
  fuzz::require(region_readable, "no log is read from device registers or reserved memory");
  const uint32_t log_size = read_le32(block);
  const uint32_t preboot_final = read_le32(block + 4);
  const uint8_t format = block[8];
  fuzz::require(format == (agile ? 2 : 1), "the format of the log that was used");
  fuzz::require(live.size() == 1 && live[0].address == reinterpret_cast<uintptr_t>(block) &&
                    live[0].size == uint64_t{log_size} + 12,
                "the block is the only allocation and has log_size + 12 bytes", fw.leak_report());
  fuzz::require(log_start + log_size <= arena_end, "the log lies in readable memory");
  fuzz::require(std::memcmp(block + 9, readable.data(), log_size) == 0, "the log is copied byte for byte");
  fuzz::require(block[9 + log_size] == 0 && block[10 + log_size] == 0 && block[11 + log_size] == 0,
                "three zero bytes behind the log");

  const uint64_t room = readable.size();
  const uint8_t *start = readable.data();
  if (last_event == 0) {
    fuzz::require(log_size == 0, "no last event, an empty log");
  } else if (format == 1) {
    fuzz::require(last_offset + 32 <= room, "the TCG 1.2 last event's header is readable");
    fuzz::require(log_size == last_offset + 32 + read_le32(start + last_offset + 28), "a TCG 1.2 log ends after its last event");
  } else {
    const uint64_t reference =
        reference_event_size(start, last_offset, start + last_offset, room - std::min(room, last_offset));
    fuzz::require(reference != ~0ull, "a last event reaching past readable memory gets no table");
    fuzz::require(log_size == last_offset + reference, "a crypto-agile log ends after its last event",
                  std::to_string(log_size) + " vs " + std::to_string(last_offset) + " + " + std::to_string(reference));
  }
  if (format == 1 || !has_final_table) fuzz::require(preboot_final == 0, "final events only from their table");
  if (has_final_table) fuzz::require(region + 16 + preboot_final <= arena_end, "the final events counted are readable");
  return 0;
}
