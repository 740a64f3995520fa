// Processor check at the stub's start and the processor-state table.
//
// The table records the processor state in which the firmware ran the stub
// and the state in which the stub hands over to the boot core, for the
// kernel to read.
#ifndef TOVIR_EFI_CPU_STATE_H
#define TOVIR_EFI_CPU_STATE_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// Configuration table ef79e4aa-3c3d-4989-b902-07a943e550d2, 16 bytes.
struct cpu_state_record {
  uint32_t entry_cpsr;
  uint32_t entry_sctlr;     // HSCTLR when entered in HYP mode, else SCTLR
  uint32_t handover_cpsr;
  uint32_t handover_sctlr;  // HSCTLR when handing over in HYP mode, else SCTLR
};
static_assert(sizeof(cpu_state_record) == 16);

constexpr EFI_GUID CPU_STATE_RECORD_GUID =
    EFI_GUID_INIT(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);

// Set by `arm_check_cpu`; valid once it has returned EFI_SUCCESS.
extern cpu_state_record *cpu_state_record_ptr;

// Prints the entry mode and MMU state, installs the record with the entry
// state, and refuses (EFI_UNSUPPORTED, record withdrawn and freed) a
// processor without LPAE.  Any failure prints its own error line.
EFI_STATUS arm_check_cpu();

// Stores the hand-over state into the record; calls no firmware service.
void arm_record_handover_state();

}  // namespace efi

#endif
