// EFI_TCG2_PROTOCOL for the fake firmware, and builders of TPM event logs in
// both formats.
//
// The stub reads the log through 32-bit physical addresses, so a log must
// lie in the firmware's arena: `place` copies one into arena memory that the
// firmware owns (a region of the configured layout, which is neither free
// nor counted as an allocation).
#ifndef TOVIR_TESTS_FAKE_TCG2_H
#define TOVIR_TESTS_FAKE_TCG2_H

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/host/fake_firmware/fake_firmware.h"

namespace fake {

using bytes = std::vector<uint8_t>;

// TCG 1.2 event: PCRIndex, EventType, 20-byte SHA-1 digest, EventSize, data.
bytes tcg12_event(uint32_t pcr, uint32_t type, const bytes &data, uint8_t digest_fill = 0xd1);
// "Spec ID Event03" event (TCG 1.2 layout, EV_NO_ACTION) naming
// {algorithm id, digest size} pairs.  Its signature and algorithm count can be overridden.
bytes spec_id_event(const std::vector<std::pair<uint16_t, uint16_t>> &algorithms);
// Crypto-agile event: PCRIndex, EventType, digest count, {id, digest}...,
// EventSize, data.  Each digest is `size` bytes of the id's low byte.
bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>> &digests,
                  const bytes &data);
// EFI_TCG2_FINAL_EVENTS_TABLE: version 1, NumberOfEvents, events.
bytes final_events_table(uint64_t number_of_events, const std::vector<bytes> &events);

inline constexpr uint16_t tpm_alg_sha1 = 0x0004;
inline constexpr uint16_t tpm_alg_sha256 = 0x000b;

class tcg2_device {
 public:
  // `scratch` is arena memory of at least `scratch_size` bytes that the
  // firmware owns (see above).
  tcg2_device(firmware &fw, uint64_t scratch, uint64_t scratch_size);
  ~tcg2_device();  // takes its protocol off the handle
  tcg2_device(const tcg2_device &) = delete;
  tcg2_device &operator=(const tcg2_device &) = delete;

  EFI_HANDLE handle() const { return handle_; }

  // Copies bytes into the scratch memory (8-byte aligned, one after the
  // other); returns their physical address.
  uint64_t place(const bytes &data);

  // What GetEventLog answers for one format.
  struct answer {
    EFI_STATUS status = EFI_UNSUPPORTED;
    uint64_t log_start = 0;
    uint64_t last_event = 0;
  };
  answer tcg_2;    // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  answer tcg_1_2;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
  // Places a log made of these events and answers it for the format; the
  // last event address is that of the final event (0 for no events).
  void serve(uint32_t format, const std::vector<bytes> &events);

  std::vector<uint32_t> formats_asked;

 private:
  struct wrapper {
    EFI_TCG2_PROTOCOL protocol;
    tcg2_device *owner;
  };
  static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                         EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                         BOOLEAN *truncated);

  wrapper wrapper_ = {};
  firmware &fw_;
  EFI_HANDLE handle_;
  uint64_t scratch_;
  uint64_t scratch_size_;
  uint64_t used_ = 0;
};

}  // namespace fake

#endif
