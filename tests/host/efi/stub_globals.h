// The EFI stub's globals put back to their initial values: shared by the
// unit tests' fixture and the fuzz targets, which run many boots in one
// process.
#ifndef TOVIR_TESTS_EFI_STUB_GLOBALS_H
#define TOVIR_TESTS_EFI_STUB_GLOBALS_H

#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/devicetree.h"
#include "efi/graphics_options.h"
#include "efi/options.h"
#include "tests/host/fake_firmware/fake_processor.h"

inline void reset_stub_globals() {
  efi::stub_loglevel = 7;
  efi::opt_nokaslr = 1;
  efi::opt_noinitrd = 0;
  efi::opt_novamap = 0;
  efi::opt_disable_early_pci_dma = 0;
  efi::efi_spare_flag = 0;
  efi::graphics_request = {};
  efi::runtime_map_base = 0x20000000;
  efi::runtime_nx_data = 0;
  efi::cpu_state_record_ptr = nullptr;
  fake::reset_processor();
}

#endif
