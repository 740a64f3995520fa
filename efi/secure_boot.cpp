#include "efi/secure_boot.h"

#include "efi/console.h"
#include "efi/firmware.h"

namespace efi {

secure_boot_state query_secure_boot() {
  uint8_t secure_boot = 0;
  UINTN size = 1;
  const EFI_STATUS status =
      runtime_services()->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }

  // An unreadable "SetupMode" counts as not in setup mode.
  uint8_t setup_mode = 0;
  size = 1;
  runtime_services()->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  // The shim's volatile "MokSBStateRT" of 1 says that it turned validation
  // off; a non-volatile one may have been planted and does not count.
  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  size = 1;
  const EFI_STATUS mok =
      runtime_services()->GetVariable(u"MokSBStateRT", &MOK_VARIABLE_GUID, &attributes, &size, &mok_state);
  if (mok != EFI_SUCCESS || (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || mok_state != 1) {
    stub_log(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
  }
  return secure_boot_disabled;
}

}  // namespace efi
