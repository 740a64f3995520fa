/*
 * Builds TPM event logs byte by byte and serves them through EFI_TCG2_PROTOCOL. The builders
 * return plain byte vectors; serve joins them, place copies the result into scratch memory, and
 * get_event_log later reports the stored addresses. Until serve or a test fills in a format's
 * answer, that format reports EFI_UNSUPPORTED. Scratch space is only ever consumed, so it must be
 * large enough for everything a test places.
 */
#include "tests/host/fake_firmware/fake_tcg2.h"

#include <cassert>
#include <cstring>

namespace fake {

namespace {

// Little-endian whatever the host: 0x01020304 is appended as 04 03 02 01.
void put32(bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// The header takes 4 + 4 + 20 + 4 = 32 bytes, so an event with 5 data bytes is 37 bytes long.
bytes tcg12_event(uint32_t pcr, uint32_t type, const bytes &data, uint8_t digest_fill) {
  bytes out;
  put32(out, pcr);
  put32(out, type);
  out.insert(out.end(), 20, digest_fill);
  put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bytes spec_id_event(const std::vector<std::pair<uint16_t, uint16_t>> &algorithms) {
  bytes data(16, 0);
  // The 15 characters and their terminating NUL fill the 16-byte signature exactly.
  std::memcpy(data.data(), "Spec ID Event03", 16);
  put32(data, 0);                  // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // minor, major, errata, UINTN size (in 32-bit units)
  put32(data, static_cast<uint32_t>(algorithms.size()));
  for (const auto &[id, size] : algorithms) {
    put16(data, id);
    put16(data, size);
  }
  data.push_back(0);  // vendor information size
  // Type 3 is EV_NO_ACTION, logged for PCR 0 with an all-zero digest.
  return tcg12_event(0, 3, data, 0);
}

bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>> &digests,
                  const bytes &data) {
  bytes out;
  put32(out, pcr);
  put32(out, type);
  put32(out, static_cast<uint32_t>(digests.size()));
  for (const auto &[id, size] : digests) {
    // The digest size is not written into the event. A reader has to take it from the Spec ID
    // event, so both builders need the same pairs for a consistent log.
    put16(out, id);
    out.insert(out.end(), size, static_cast<uint8_t>(id));
  }
  put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bytes final_events_table(uint64_t number_of_events, const std::vector<bytes> &events) {
  bytes out;
  put32(out, 1);
  put32(out, 0);
  // Low word first, which makes one little-endian 64-bit count. It is independent of
  // events.size(), so a table can claim more or fewer events than it holds.
  put32(out, static_cast<uint32_t>(number_of_events));
  put32(out, static_cast<uint32_t>(number_of_events >> 32));
  for (const bytes &e : events) out.insert(out.end(), e.begin(), e.end());
  return out;
}

tcg2_device::tcg2_device(firmware &fw, uint64_t scratch, uint64_t scratch_size)
    : fw_(fw), handle_(fw.create_handle()), scratch_(scratch), scratch_size_(scratch_size) {
  wrapper_.protocol.GetEventLog = get_event_log;
  wrapper_.owner = this;
  fw.install_protocol(handle_, EFI_TCG2_PROTOCOL_GUID, &wrapper_.protocol);
}

tcg2_device::~tcg2_device() { fw_.remove_protocol(handle_, EFI_TCG2_PROTOCOL_GUID); }

uint64_t tcg2_device::place(const bytes &data) {
  assert(used_ + data.size() <= scratch_size_ && "scratch memory exhausted");
  const uint64_t at = scratch_ + used_;
  if (!data.empty()) std::memcpy(reinterpret_cast<void *>(at), data.data(), data.size());
  // Rounds up to a multiple of 8: 13 bytes placed at offset 0 leave used_ at 16. Addresses are
  // 8-byte aligned only if scratch_ itself is.
  used_ = (used_ + data.size() + 7) & ~uint64_t{7};
  return at;
}

void tcg2_device::serve(uint32_t format, const std::vector<bytes> &events) {
  bytes log;
  size_t last_offset = 0;
  for (const bytes &e : events) {
    // Ends up as the start of the final event, not its end: events of 32 and 40 bytes give 32.
    last_offset = log.size();
    log.insert(log.end(), e.begin(), e.end());
  }
  answer a;
  a.status = EFI_SUCCESS;
  // An empty log still takes one byte, so the next placement cannot get the same address.
  a.log_start = place(log.empty() ? bytes(1, 0) : log);
  a.last_event = events.empty() ? 0 : a.log_start + last_offset;
  (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? tcg_2 : tcg_1_2) = a;
}

EFI_STATUS EFIAPI tcg2_device::get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                             EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                             BOOLEAN *truncated) {
  tcg2_device *dev = reinterpret_cast<wrapper *>(self)->owner;
  // Recorded before any check, so unknown formats and failed queries are listed as well.
  dev->formats_asked.push_back(format);
  const answer *a = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2     ? &dev->tcg_2
                    : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &dev->tcg_1_2
                                                                  : nullptr;
  if (a == nullptr) return EFI_INVALID_PARAMETER;
  if (a->status != EFI_SUCCESS) return a->status;
  if (location == nullptr || last_entry == nullptr || truncated == nullptr) return EFI_INVALID_PARAMETER;
  *location = a->log_start;
  *last_entry = a->last_event;
  *truncated = 0;
  return EFI_SUCCESS;
}

}  // namespace fake
