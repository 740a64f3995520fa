// The firmware's TPM event log, copied into a configuration table so that
// the kernel can still read the boot measurements after boot services end.
#ifndef TOVIR_EFI_TPM_H
#define TOVIR_EFI_TPM_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// b7799cb0-eca2-4943-9667-1fae07b747fa
constexpr EFI_GUID TPM_LOG_TABLE_GUID =
    EFI_GUID_INIT(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

// The table: u32 log_size, u32 preboot_final_bytes, u8 log_format (2 crypto
// agile, 1 TCG 1.2), then log_size bytes of log from offset 9, then three
// zero bytes.  One pool block of log_size + 12 bytes.
constexpr uint32_t tpm_log_header_bytes = 9;
constexpr uint32_t tpm_log_extra_bytes = 12;

// Size in bytes of the crypto-agile event at `event`, of which `room` bytes
// can be read, with the digest sizes taken from the "Spec ID Event03" event
// `spec_id` (the first event of the log, in the TCG 1.2 layout), of which
// `spec_id_room` bytes can be read.  0 when the "Spec ID Event03" event is
// not valid or does not fit in its room, when the event's digest count
// differs from the event's algorithm table's, when a digest names an
// algorithm that the table lacks, or when the event's type and data size
// are both 0.  A value above `room` when the event reaches past its room;
// nothing beyond either room is read.
uint64_t crypto_agile_event_size(const uint8_t *spec_id, uint64_t spec_id_room, const uint8_t *event, uint64_t room);

// Installs the event log table when the firmware has EFI_TCG2_PROTOCOL and a
// log in either format that lies wholly in memory that the memory map
// describes as readable (readable_memory_type, efi/memory.h: RAM that the
// firmware hands out or keeps with an ordinary mapping; not reserved
// memory, device registers, memory with errors or PAL code), without a gap
// from the log's start on and below 4 GiB; in the
// crypto-agile format the "Spec ID Event03" event must also end at or
// before the last event's start.  The final events are counted as far as
// they lie in such memory.  Never stops the boot: every failure is silent except a
// failed allocation, which prints an error line.
void publish_tpm_event_log();

}  // namespace efi

#endif
