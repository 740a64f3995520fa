// PE entry point of the image under UEFI.
//
// The firmware loads the image without applying relocations, so the
// global-offset table (through which libfdt reaches its globals) is rebased
// to the running address before anything else runs.
#include <stdint.h>

#include "boot/boot.h"
#include "efi/stub.h"

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table) {
  boot_got_rebase();
  efi::boot_core_handover handover;
  const EFI_STATUS status = efi::run_stub(image_handle, table, &handover);
  if (status != EFI_SUCCESS) return status;
  // Boot services have ended: straight into the boot core, which never
  // returns.
  stub_enters_boot_core(handover.destination, reinterpret_cast<const void *>(handover.devicetree),
                        handover.devicetree_size);
}
