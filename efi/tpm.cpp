#include "efi/tpm.h"

#include <string.h>

#include "lib/byte_order.h"
#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "lib/address.h"

namespace efi {

namespace {

// TCG 1.2 event (TCG_PCClientPCREvent): PCRIndex, EventType, a SHA-1
// digest, EventSize, then the data.
constexpr uint32_t tcg12_pcr_index = 0;
constexpr uint32_t tcg12_event_type = 4;
constexpr uint32_t tcg12_digest = 8;
constexpr uint32_t tcg12_digest_bytes = 20;
constexpr uint32_t tcg12_event_size = 28;
constexpr uint32_t tcg12_header_bytes = 32;

// Crypto-agile event (TCG_PCR_EVENT2): PCRIndex, EventType, digest count,
// then {algorithm id u16, digest} per digest, EventSize, data.
constexpr uint32_t event2_event_type = 4;
constexpr uint32_t event2_digest_count = 8;
constexpr uint32_t event2_digests = 12;

// The "Spec ID Event03" event's data (TCG_EfiSpecIdEventStruct), from offset 0x20 of
// that event: a 16-byte signature, platform class, versions and UINTN size,
// the algorithm count at 0x38 and {algorithm id u16, digest size u16} from
// 0x3c.
constexpr uint32_t spec_id_signature = 0x20;
constexpr uint32_t spec_id_algorithm_count = 0x38;
constexpr uint32_t spec_id_algorithms = 0x3c;
constexpr uint32_t spec_id_fixed_data_bytes = spec_id_algorithms - tcg12_header_bytes;
constexpr uint32_t ev_no_action = 3;
constexpr char spec_id_signature_text[16] = "Spec ID Event03";  // with its NUL

// EFI_TCG2_FINAL_EVENTS_TABLE: version u64, NumberOfEvents u64, events.
constexpr uint32_t final_events_count = 8;
constexpr uint32_t final_events_first = 16;

// Bytes that can be read from `address` on, without a gap, below 4 GiB.
uint64_t readable_from(const memory_map_view &map, uint64_t address) {
  const uint64_t end = readable_memory_end(map, address);
  return end > address ? end - address : 0;
}

enum class spec_id_check { valid, invalid, reaches_past };

// Checks the first event of a crypto-agile log, of which `room` bytes can
// be read, as its "Spec ID Event03" event; *count receives the algorithm
// count of a valid one.  An event whose fixed fields do not fit in the room,
// or do not name such an event, is not valid; one that names it but whose
// data reach past the room leaves the log unusable.
spec_id_check check_spec_id(const uint8_t *s, uint64_t room, uint32_t *count) {
  if (room < spec_id_algorithms) return spec_id_check::invalid;
  if (read_le32(s + tcg12_pcr_index) != 0 || read_le32(s + tcg12_event_type) != ev_no_action)
    return spec_id_check::invalid;
  for (uint32_t i = 0; i < tcg12_digest_bytes; ++i)
    if (s[tcg12_digest + i] != 0) return spec_id_check::invalid;
  if (memcmp(s + spec_id_signature, spec_id_signature_text, sizeof spec_id_signature_text) != 0)
    return spec_id_check::invalid;
  const uint32_t data_bytes = read_le32(s + tcg12_event_size);
  if (tcg12_header_bytes + static_cast<uint64_t>(data_bytes) > room) return spec_id_check::reaches_past;
  // The algorithm table must lie within the event's own data.
  const uint32_t n = read_le32(s + spec_id_algorithm_count);
  if (n == 0 || data_bytes < spec_id_fixed_data_bytes || n > (data_bytes - spec_id_fixed_data_bytes) / 4)
    return spec_id_check::invalid;
  *count = n;
  return spec_id_check::valid;
}

// Digest size of the first algorithm-table entry for `algorithm`; -1 when the
// table has none.
int32_t digest_size_of(const uint8_t *s, uint32_t count, uint32_t algorithm) {
  const uint8_t *entry = s + spec_id_algorithms;
  for (uint32_t i = 0; i < count; ++i, entry += 4)
    if (read_le16(entry) == algorithm) return static_cast<int32_t>(read_le16(entry + 2));
  return -1;
}

}  // namespace

uint64_t crypto_agile_event_size(const uint8_t *spec_id, uint64_t spec_id_room, const uint8_t *event, uint64_t room) {
  uint32_t count = 0;
  if (check_spec_id(spec_id, spec_id_room, &count) != spec_id_check::valid) return 0;
  // A field is read only when the room holds it; a field beyond the room
  // gives its end as the size, which then exceeds the room.
  uint64_t at = event2_digests;
  if (at > room) return at;
  if (read_le32(event + event2_digest_count) != count) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 2 > room) return at + 2;
    const int32_t digest = digest_size_of(spec_id, count, read_le16(event + at));
    if (digest < 0) return 0;
    at += 2 + static_cast<uint32_t>(digest);
  }
  if (at + 4 > room) return at + 4;
  const uint32_t data_bytes = read_le32(event + at);
  at += 4 + static_cast<uint64_t>(data_bytes);
  if (read_le32(event + event2_event_type) == 0 && data_bytes == 0) return 0;
  return at;
}

namespace {

// The firmware's log as GetEventLog reports it, below 4 GiB.
struct firmware_log {
  uint8_t format;
  const uint8_t *start;
  bool has_last;         // false: the last-event address is 0 (an empty log)
  uint32_t last_offset;  // of the last event from the start
};

// What of the log lies in readable memory: its size to copy and the total
// of the final events.
struct log_measure {
  uint64_t log_size;
  uint32_t final_bytes;
};

// The log in the crypto-agile format, else in the TCG 1.2 format; false
// when there is none, or it cannot be reached through 32-bit pointers, or
// its last event lies before its start.
bool get_firmware_log(firmware_log *log) {
  void *interface = nullptr;
  if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return false;
  auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

  EFI_PHYSICAL_ADDRESS log_start = 0, last_event = 0;
  BOOLEAN truncated = 0;
  uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &log_start, &last_event, &truncated);
  if (status != EFI_SUCCESS || log_start == 0) {
    log_start = last_event = 0;
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, format, &log_start, &last_event, &truncated);
    if (status != EFI_SUCCESS || log_start == 0) return false;
  }
  if (log_start >= four_gib || last_event >= four_gib) return false;
  if (last_event != 0 && last_event < log_start) return false;
  log->format = format;
  log->start = static_cast<const uint8_t *>(address_to_pointer(log_start));
  log->has_last = last_event != 0;
  log->last_offset = log->has_last ? static_cast<uint32_t>(last_event - log_start) : 0;
  return true;
}

// Total size of the final events (crypto-agile format), read inside the
// readable memory that holds their table; an event that would reach past
// it ends the count.
uint32_t final_event_bytes(const firmware_log &log, uint64_t spec_id_room, const memory_map_view &map) {
  const auto *table = static_cast<const uint8_t *>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  const uint64_t table_room = table != nullptr ? readable_from(map, reinterpret_cast<uintptr_t>(table)) : 0;
  if (table_room < final_events_first || read_le64(table + final_events_count) == 0) return 0;
  int32_t count = static_cast<int32_t>(read_le32(table + final_events_count));
  const uint8_t *event = table + final_events_first;
  uint64_t room = table_room - final_events_first;
  uint32_t total = 0;
  for (; count > 0; --count) {
    const uint64_t size = crypto_agile_event_size(log.start, spec_id_room, event, room);
    // An event of size 0 would hold the walk where it is for good.
    if (size == 0 || size > room) break;
    total += static_cast<uint32_t>(size);
    event += size;
    room -= size;
  }
  return total;
}

// Measures the log inside the readable memory that the map describes, from
// the log's start on without a gap: false when its events would reach
// further.
bool measure_log(const firmware_log &log, const memory_map_view &map, log_measure *measure) {
  const uint64_t log_room = readable_from(map, reinterpret_cast<uintptr_t>(log.start));
  if (log_room == 0 || log.last_offset >= log_room) return false;
  const bool agile = log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

  // The first event ends at the latest where the last one begins.
  const uint64_t spec_id_room = log.last_offset != 0 ? log.last_offset : log_room;
  uint32_t count = 0;
  if (agile && check_spec_id(log.start, spec_id_room, &count) == spec_id_check::reaches_past) return false;

  measure->log_size = 0;
  if (log.has_last) {
    const uint8_t *last = log.start + log.last_offset;
    const uint64_t last_room = log_room - log.last_offset;
    uint64_t last_size = tcg12_header_bytes;
    if (!agile) {
      if (last_size <= last_room) last_size += read_le32(last + tcg12_event_size);
    } else {
      last_size = crypto_agile_event_size(log.start, spec_id_room, last, last_room);
    }
    // A last event of size 0 is left out of the copy; one that reaches past
    // the readable memory leaves no log to copy.
    if (last_size > last_room) return false;
    measure->log_size = log.last_offset + last_size;
  }
  measure->final_bytes = agile ? final_event_bytes(log, spec_id_room, map) : 0;
  // The block must fit in the 32-bit space.
  return measure->log_size <= 0xffffffffu - tpm_log_extra_bytes;
}

void install_log_table(const firmware_log &log, const log_measure &measure) {
  void *block = nullptr;
  const uint32_t log_size = static_cast<uint32_t>(measure.log_size);
  const uint32_t block_size = log_size + tpm_log_extra_bytes;
  if (boot_services()->AllocatePool(EfiLoaderData, block_size, &block) != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Unable to allocate memory for event log\n");
    return;
  }
  auto *table = static_cast<uint8_t *>(block);
  memset(table, 0, block_size);
  write_le32(table, log_size);
  write_le32(table + 4, measure.final_bytes);
  table[8] = log.format;
  memcpy(table + tpm_log_header_bytes, log.start, log_size);
  if (boot_services()->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, table) != EFI_SUCCESS)
    boot_services()->FreePool(table);
}

}  // namespace

void publish_tpm_event_log() {
  firmware_log log;
  if (!get_firmware_log(&log)) return;
  // The log is read only inside memory that the memory map describes as
  // readable; a log whose events would reach further gets no table.
  memory_map_read map;
  if (map.fetch() != EFI_SUCCESS) return;
  log_measure measure;
  const bool usable = measure_log(log, map.view(), &measure);
  map.release();
  if (usable) install_log_table(log, measure);
}

}  // namespace efi
