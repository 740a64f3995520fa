// The Secure Boot decision from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include "efi/secure_boot.h"

#include <optional>

#include "tests/host/efi/stub_fixture.h"

namespace {

using fake::service;
using secure_boot_test = stub_test;

// Neither flag makes a variable persistent, so one set with these attributes counts as volatile.
// The MokSBStateRT rows depend on that.
constexpr uint32_t boot_and_runtime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct variable {
  std::vector<uint8_t> data;
  uint32_t attributes = boot_and_runtime;
};

// The rows follow the order of the reads. A missing or malformed SecureBoot ends the query after
// one read, and SetupMode is read even when SecureBoot is 0. MokSBStateRT is read only if the
// first two leave Secure Boot on.
TEST_F(secure_boot_test, DecisionTable) {
  struct decision_case {
    const char *what;
    // An empty optional leaves the variable unset, so the query meets a missing variable rather
    // than an empty one.
    std::optional<variable> secure_boot, setup_mode, mok;
    efi::secure_boot_state result;
    const char *output;
    // GetVariable calls expected from one query: 3 means that the MOK state was consulted, 2 that
    // SetupMode was the last variable read.
    uint32_t reads;
  };
  const char *enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
  const variable volatile_one{{1}};
  // Same byte as volatile_one, so only the extra attribute can turn the result from disabled to
  // enabled.
  const variable non_volatile_one{{1}, boot_and_runtime | EFI_VARIABLE_NON_VOLATILE};
  const decision_case cases[] = {
      {"no SecureBoot", std::nullopt, variable{{1}}, volatile_one, efi::secure_boot_disabled, "", 1},
      {"SecureBoot of two bytes", variable{{1, 0}}, std::nullopt, std::nullopt, efi::secure_boot_unknown,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n", 1},
      {"SecureBoot 0", variable{{0}}, variable{{0}}, std::nullopt, efi::secure_boot_disabled, "", 2},
      {"setup mode", variable{{1}}, variable{{1}}, std::nullopt, efi::secure_boot_disabled, "", 2},
      {"no SetupMode, no MOK state", variable{{1}}, std::nullopt, std::nullopt, efi::secure_boot_enabled, enabled, 3},
      {"SecureBoot 2 counts as on", variable{{2}}, variable{{0}}, std::nullopt, efi::secure_boot_enabled, enabled, 3},
      {"SetupMode 2 is not setup mode", variable{{1}}, variable{{2}}, std::nullopt, efi::secure_boot_enabled, enabled,
       3},
      {"volatile MOK state 1", variable{{1}}, variable{{0}}, volatile_one, efi::secure_boot_disabled, "", 3},
      {"non-volatile MOK state 1", variable{{1}}, variable{{0}}, non_volatile_one, efi::secure_boot_enabled, enabled,
       3},
      {"MOK state 0", variable{{1}}, variable{{0}}, variable{{0}}, efi::secure_boot_enabled, enabled, 3},
      {"MOK state of two bytes", variable{{1}}, variable{{0}}, variable{{1, 1}}, efi::secure_boot_enabled, enabled, 3},
  };
  for (const decision_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The firmware object serves every row, so variables and output left by the previous row must
    // go first.
    fw.clear_variables();
    fw.clear_output();
    if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok) fw.set_variable(u"MokSBStateRT", efi::MOK_VARIABLE_GUID, c.mok->attributes, c.mok->data);
    // The same names in the other namespace must not count.
    fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, boot_and_runtime, {1});
    // The call counter runs on across rows, hence the difference taken below.
    const uint32_t before = fw.calls(service::GetVariable);
    EXPECT_EQ(efi::query_secure_boot(), c.result);
    EXPECT_EQ(fw.plain_output(), c.output);
    EXPECT_EQ(fw.calls(service::GetVariable) - before, c.reads);
  }
}

// The call numbers given to fail() count from the start of the test, not from the previous fail().
// An added or removed query shifts the later ones.
TEST_F(secure_boot_test, UnreadableVariablesOtherThanSecureBoot) {
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, boot_and_runtime, {1});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, boot_and_runtime, {1});
  fw.set_variable(u"MokSBStateRT", efi::MOK_VARIABLE_GUID, boot_and_runtime, {1});
  // SetupMode unreadable: not in setup mode; MOK state readable: off.
  fw.fail(service::GetVariable, 2, EFI_DEVICE_ERROR);
  // Calls 1 to 3, of which the second, for SetupMode, fails.
  EXPECT_EQ(efi::query_secure_boot(), efi::secure_boot_disabled);
  // SetupMode 1 wins whatever the MOK state.
  EXPECT_EQ(efi::query_secure_boot(), efi::secure_boot_disabled);
  // With SetupMode still 1 the next query would stop after two reads and never reach the MOK
  // state. The queries so far made 3 + 2 calls, so its third read is call 8.
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, boot_and_runtime, {0});
  // MOK state unreadable: enforcing.
  fw.fail(service::GetVariable, 8, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi::query_secure_boot(), efi::secure_boot_enabled);
  // SecureBoot unreadable for another reason than absence.
  fw.fail(service::GetVariable, 9, EFI_DEVICE_ERROR);
  // The enabled result above printed its own line, which would spoil the exact comparison below.
  fw.clear_output();
  EXPECT_EQ(efi::query_secure_boot(), efi::secure_boot_unknown);
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n");
}

}  // namespace
