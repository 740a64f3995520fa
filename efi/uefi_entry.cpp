// PE entry point of the image under UEFI (interim until the EFI stub runs
// its boot steps): refuses to start.
#include <stdint.h>

#include "boot/boot.h"

extern "C" uint32_t uefi_image_entry(void * /*image_handle*/, void * /*system_table*/) {
  boot_got_rebase();
  return 0x80000003u;  // EFI_UNSUPPORTED
}
