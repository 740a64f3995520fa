/*
 * Samples the processor's mode and control register at entry and again at hand-over, keeping both
 * in one pool record published as a UEFI configuration table. The global pointer joins the two
 * steps. The second writes through it without a null test, so `arm_check_cpu` must have succeeded
 * first.
 */
#include "efi/cpu_state.h"

#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/processor.h"
#include "lib/arm/sysreg.h"

namespace efi {

cpu_state_record *cpu_state_record_ptr = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

// The control register of the mode: HSCTLR in HYP mode, else SCTLR.
uint32_t control_register(uint32_t cpsr) { return in_hyp_mode(cpsr) ? processor_hsctlr() : processor_sctlr(); }

// VMSAv7 with the Long-descriptor format.
bool has_lpae(uint32_t id_mmfr0) {
  const uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
  // A range, so later LPAE-capable values pass as well as the first.
  return vmsa >= ID_MMFR0_VMSA_V7_LPAE && vmsa <= ID_MMFR0_VMSA_LPAE_LAST;
}

}  // namespace

EFI_STATUS arm_check_cpu() {
  const uint32_t cpsr = processor_cpsr();
  const uint32_t control = control_register(cpsr);
  stub_log(STUB_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
           (control & SCTLR_M_BIT) != 0 ? "en" : "dis");

  void *record = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &record);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "allocate_pool() failed\n");
    return status;
  }
  cpu_state_record_ptr = static_cast<cpu_state_record *>(record);
  cpu_state_record_ptr->entry_cpsr = cpsr;
  cpu_state_record_ptr->entry_sctlr = control;

  // The table keeps this pointer, not a copy, so the later hand-over writes appear in it.
  status = boot_services()->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, record);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "install_configuration_table() failed\n");
    boot_services()->FreePool(record);
    cpu_state_record_ptr = nullptr;
    return status;
  }

  if (!has_lpae(processor_id_mmfr0())) {
    stub_log(STUB_ERROR "This LPAE kernel is not supported by your CPU\n");
    // A null table removes the entry; this precedes FreePool so that the entry never points to
    // freed memory.
    boot_services()->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, nullptr);
    boot_services()->FreePool(record);
    cpu_state_record_ptr = nullptr;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void arm_record_handover_state() {
  // Read afresh, since the mode, and with it the control register to record, may differ from
  // entry.
  const uint32_t cpsr = processor_cpsr();
  cpu_state_record_ptr->handover_cpsr = cpsr;
  cpu_state_record_ptr->handover_sctlr = control_register(cpsr);
}

}  // namespace efi
