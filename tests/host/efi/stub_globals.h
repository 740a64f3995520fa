// The EFI stub's globals put back to their initial values: shared by the
// unit tests' fixture and the fuzz targets, which run many boots in one
// process.  The initial values are the product's own: every global listed
// here is constant-initialised, so it holds its initial value before any
// dynamic initialisation runs, and initial_stub_globals copies them then,
// before any test or input can change them.
#ifndef TOVIR_TESTS_EFI_STUB_GLOBALS_H
#define TOVIR_TESTS_EFI_STUB_GLOBALS_H

#include <tuple>

#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/devicetree.h"
#include "efi/exit.h"
#include "efi/graphics_options.h"
#include "efi/options.h"
#include "tests/host/fake_firmware/fake_processor.h"

// Every global of the stub that a boot may change.
inline auto stub_globals() {
  return std::tie(efi::stub_loglevel, efi::opt_nokaslr, efi::opt_noinitrd, efi::opt_novamap,
                  efi::opt_disable_early_pci_dma, efi::efi_spare_flag, efi::graphics_request, efi::runtime_map_base,
                  efi::runtime_nx_data, efi::cpu_state_record_ptr);
}

inline const auto initial_stub_globals =
    std::apply([](const auto &...global) { return std::make_tuple(global...); }, stub_globals());

inline void reset_stub_globals() {
  stub_globals() = initial_stub_globals;
  fake::reset_processor();
}

#endif
