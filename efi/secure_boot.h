// Whether UEFI Secure Boot is in force, from the firmware's variables.
#ifndef TOVIR_EFI_SECURE_BOOT_H
#define TOVIR_EFI_SECURE_BOOT_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

enum secure_boot_state : uint32_t {
  secure_boot_unknown = 1,   // "SecureBoot" unreadable for a reason other than its absence
  secure_boot_disabled = 2,  // off, setup mode, or validation turned off by a volatile "MokSBStateRT" of 1
  secure_boot_enabled = 3,
};

// Vendor namespace of "MokSBStateRT".
constexpr EFI_GUID MOK_VARIABLE_GUID =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT" (one byte each) while
// boot services run.  Prints an error when the state cannot be told and an
// information line when Secure Boot is found in force.
secure_boot_state query_secure_boot();

}  // namespace efi

#endif
