#include "efi/tpm.h"

#include <string.h>

#include "efi/console.h"
#include "efi/firmware.h"

namespace efi {

const EFI_GUID TPM_LOG_TABLE_GUID =
    EFI_GUID_INIT(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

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

// Fields of firmware records are read a byte at a time: events follow each
// other at any alignment.
uint32_t read_le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t read_le32(const uint8_t *p) { return read_le16(p) | read_le16(p + 2) << 16; }
uint64_t read_le64(const uint8_t *p) { return read_le32(p) | static_cast<uint64_t>(read_le32(p + 4)) << 32; }

void write_le32(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

const uint8_t *at_address(EFI_PHYSICAL_ADDRESS address) {
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

// The algorithm count of a valid "Spec ID Event03" event, else 0.  Its algorithm table
// must lie within the event's own data.
uint32_t spec_id_algorithms_of(const uint8_t *s) {
  if (read_le32(s + tcg12_pcr_index) != 0 || read_le32(s + tcg12_event_type) != ev_no_action) return 0;
  for (uint32_t i = 0; i < tcg12_digest_bytes; ++i)
    if (s[tcg12_digest + i] != 0) return 0;
  if (memcmp(s + spec_id_signature, spec_id_signature_text, sizeof spec_id_signature_text) != 0) return 0;
  const uint32_t count = read_le32(s + spec_id_algorithm_count);
  const uint32_t data_bytes = read_le32(s + tcg12_event_size);
  if (data_bytes < spec_id_fixed_data_bytes || count > (data_bytes - spec_id_fixed_data_bytes) / 4) return 0;
  return count;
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

uint32_t crypto_agile_event_size(const uint8_t *spec_id, const uint8_t *event) {
  const uint32_t count = spec_id_algorithms_of(spec_id);
  if (count == 0 || read_le32(event + event2_digest_count) != count) return 0;
  uint64_t at = event2_digests;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t digest = digest_size_of(spec_id, count, read_le16(event + at));
    if (digest < 0) return 0;
    at += 2 + static_cast<uint32_t>(digest);
  }
  const uint32_t data_bytes = read_le32(event + at);
  at += 4 + static_cast<uint64_t>(data_bytes);
  if (read_le32(event + event2_event_type) == 0 && data_bytes == 0) return 0;
  // An event of 4 GiB or more cannot lie in a 32-bit address space.
  return at > 0xffffffffu ? 0 : static_cast<uint32_t>(at);
}

void publish_tpm_event_log() {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *interface = nullptr;
  if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS || interface == nullptr)
    return;
  auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

  EFI_PHYSICAL_ADDRESS log_start = 0, last_event = 0;
  BOOLEAN truncated = 0;
  uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log_start, &last_event, &truncated);
  if (status != EFI_SUCCESS || log_start == 0) {
    log_start = last_event = 0;
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log_start, &last_event, &truncated);
    if (status != EFI_SUCCESS || log_start == 0) return;
  }

  const uint32_t start_address = static_cast<uint32_t>(log_start);
  const uint8_t *start = at_address(log_start);
  uint64_t log_size = 0;
  if (last_event != 0) {
    const uint32_t last_address = static_cast<uint32_t>(last_event);
    // A last event before the log's start is no log that could be copied.
    if (last_address < start_address) return;
    const uint8_t *last = at_address(last_event);
    const uint64_t last_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                   ? tcg12_header_bytes + static_cast<uint64_t>(read_le32(last + tcg12_event_size))
                                   : crypto_agile_event_size(start, last);
    log_size = (last_address - start_address) + last_size;
  }
  // The block, and every byte of the log, must fit in the 32-bit space.
  if (log_size > 0xffffffffu - tpm_log_extra_bytes || log_size > 0xffffffffu - start_address) return;

  void *memory = nullptr;
  const uint32_t block_size = static_cast<uint32_t>(log_size) + tpm_log_extra_bytes;
  if (bs->AllocatePool(EfiLoaderData, block_size, &memory) != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_bytes = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    const auto *final_events = static_cast<const uint8_t *>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (final_events != nullptr && read_le64(final_events + final_events_count) != 0) {
      int32_t count = static_cast<int32_t>(read_le32(final_events + final_events_count));
      const uint8_t *event = final_events + final_events_first;
      for (; count > 0; --count) {
        const uint32_t size = crypto_agile_event_size(start, event);
        // An event of size 0 would hold the walk where it is for good.
        if (size == 0) break;
        final_bytes += size;
        event += size;
      }
    }
  }

  auto *table = static_cast<uint8_t *>(memory);
  memset(table, 0, block_size);
  write_le32(table, static_cast<uint32_t>(log_size));
  write_le32(table + 4, final_bytes);
  table[8] = format;
  memcpy(table + tpm_log_header_bytes, start, static_cast<uint32_t>(log_size));

  if (bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, table) != EFI_SUCCESS) bs->FreePool(table);
}

}  // namespace efi
