// Processor check at entry and the processor-state table.
#include "efi/cpu_state.h"

#include <cstring>

#include "tests/host/efi/stub_fixture.h"

namespace {

using fake::service;
using cpu_state_test = stub_test;

// Sets the registers of the fake processor, runs arm_check_cpu and checks its console lines, its
// status and the record it publishes. The record lives in pool memory and is reached both as a
// configuration table and through cpu_state_record_ptr. arm_record_handover_state later fills in
// the second half of that same record, so it is called only after a successful check.
TEST_F(cpu_state_test, ModeAndMmuLineAndEntryRecord) {
  struct mode_case {
    uint32_t cpsr, sctlr, hsctlr;
    const char *line;
    // HSCTLR in HYP mode, SCTLR otherwise. In all rows but the third the two registers disagree in
    // bit 0, the MMU enable, so reading the wrong one would also print the wrong line.
    uint32_t entry_control;
  };
  const mode_case cases[] = {
      {0x600001da, 0x00c50878, 0x30c5187d, "Entering in HYP mode with MMU enabled", 0x30c5187d},
      {0x600001da, 0x00c5187d, 0x30c50830, "Entering in HYP mode with MMU disabled", 0x30c50830},
      {0x600001d3, 0x00c5187d, 0x30c50831, "Entering in SVC mode with MMU enabled", 0x00c5187d},
      {0x200001df, 0x00c51878, 0x30c50831, "Entering in SVC mode with MMU disabled", 0x00c51878},  // System mode
  };
  for (const mode_case &c : cases) {
    SCOPED_TRACE(c.line);
    fw.clear_output();
    fake::processor.cpsr = c.cpsr;
    fake::processor.sctlr = c.sctlr;
    fake::processor.hsctlr = c.hsctlr;
    fake::processor.hsctlr_reads = 0;
    ASSERT_EQ(efi::arm_check_cpu(), EFI_SUCCESS);
    EXPECT_EQ(fw.plain_output(), std::string("EFI stub: ") + c.line + "\n");
    // The low five bits of CPSR are the mode, 0x1a being HYP. On real hardware reading HSCTLR from
    // SVC mode is an undefined instruction.
    EXPECT_EQ(fake::processor.hsctlr_reads, (c.cpsr & 0x1f) == 0x1a ? 1u : 0u) << "HSCTLR only in HYP mode";
    auto *record = static_cast<efi::cpu_state_record *>(fw.config_table(efi::CPU_STATE_RECORD_GUID));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, efi::cpu_state_record_ptr);
    EXPECT_EQ(record->entry_cpsr, c.cpsr);
    EXPECT_EQ(record->entry_sctlr, c.entry_control);
  }
  // Each call installed a record in the same slot: only the last is the table.
  const auto live = fw.live_allocations();
  // One record per call: a repeated check replaces the table entry but does not free the record
  // before it.
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[0].size, 16u);
  EXPECT_EQ(live[0].memory_type, EfiLoaderData);
}

TEST_F(cpu_state_test, OnlyVmsaFiveToSevenIsAccepted) {
  for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
    SCOPED_TRACE(vmsa);
    fw.clear_output();
    // The VMSA field is the low four bits. The other bits are set to non-zero values so that
    // comparing the whole register would fail.
    fake::processor.id_mmfr0 = 0x10201100 | vmsa;
    const EFI_STATUS status = efi::arm_check_cpu();
    if (vmsa >= 5 && vmsa <= 7) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_NE(fw.config_table(efi::CPU_STATE_RECORD_GUID), nullptr);
      // A null table removes the entry. This comes before FreePool so that the table never names
      // freed memory, and it lets the rejected values later in the loop expect no entry.
      ASSERT_EQ(fw.system_table()->BootServices->InstallConfigurationTable(&efi::CPU_STATE_RECORD_GUID, nullptr),
                EFI_SUCCESS);
      ASSERT_EQ(fw.system_table()->BootServices->FreePool(efi::cpu_state_record_ptr), EFI_SUCCESS);
    } else {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      // The mode line is printed before the processor is judged, so a rejected one still shows it.
      EXPECT_EQ(fw.plain_output(),
                "EFI stub: Entering in SVC mode with MMU disabled\n"
                "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
      EXPECT_EQ(fw.config_table(efi::CPU_STATE_RECORD_GUID), nullptr);
    }
    EXPECT_EQ(fw.leak_report(), "");
  }
}

TEST_F(cpu_state_test, FirmwareFailuresKeepTheirStatus) {
  fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi::arm_check_cpu(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.plain_output(),
            "EFI stub: Entering in SVC mode with MMU disabled\nEFI stub: ERROR: allocate_pool() failed\n");
  fw.clear_output();
  // The first attempt stopped at the allocation, so this is the first install call. Here the
  // record already exists, and the checks below require it to be freed and its pointer cleared.
  fw.fail(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi::arm_check_cpu(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.plain_output(),
            "EFI stub: Entering in SVC mode with MMU disabled\n"
            "EFI stub: ERROR: install_configuration_table() failed\n");
  EXPECT_EQ(fw.config_table(efi::CPU_STATE_RECORD_GUID), nullptr);
  EXPECT_EQ(fw.leak_report(), "");
  EXPECT_EQ(efi::cpu_state_record_ptr, nullptr);
}

TEST_F(cpu_state_test, HandoverStateIsReadAgain) {
  fake::processor.cpsr = 0x600001da;
  fake::processor.hsctlr = 0x30c5187d;
  ASSERT_EQ(efi::arm_check_cpu(), EFI_SUCCESS);
  // Changed between the two calls to tell the halves apart: the entry value must stay 0x30c5187d
  // while the handover value becomes 0x30c50830.
  fake::processor.hsctlr = 0x30c50830;
  const auto calls = fw.call_log().size();
  efi::arm_record_handover_state();
  EXPECT_EQ(fw.call_log().size(), calls) << "no firmware service";
  const efi::cpu_state_record *record = efi::cpu_state_record_ptr;
  EXPECT_EQ(record->entry_sctlr, 0x30c5187du);
  EXPECT_EQ(record->handover_cpsr, 0x600001dau);
  EXPECT_EQ(record->handover_sctlr, 0x30c50830u);
  // Now in SVC mode: the register is chosen by the mode at the time of the call, not by the mode
  // at entry.
  fake::processor.cpsr = 0x600001d3;
  efi::arm_record_handover_state();
  EXPECT_EQ(record->handover_sctlr, fake::processor.sctlr);
}

}  // namespace
