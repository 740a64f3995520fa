// The stub's one way to the firmware: the system table that `run_stub`
// stores first of all, and the lookup of configuration tables by GUID.
//
// Boot services, runtime services, the console protocols and the
// configuration tables are fetched through `system_table` at each use; no
// other copy of a firmware pointer is kept.
#ifndef TOVIR_EFI_FIRMWARE_H
#define TOVIR_EFI_FIRMWARE_H

#include "efi/uefi.h"

namespace efi {

// Written once by `run_stub` (efi/stub.cpp), before any other step of the
// stub runs; the PE entry calls it right after rebasing the global-offset
// table, which does not touch the firmware.  Read afterwards.
extern EFI_SYSTEM_TABLE *system_table;

// VendorTable of the first configuration-table entry whose VendorGuid equals
// `guid` byte for byte, or NULL.
void *find_config_table(EFI_GUID guid);

inline EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return system_table->RuntimeServices; }

}  // namespace efi

#endif
