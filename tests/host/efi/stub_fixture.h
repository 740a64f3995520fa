// A fake firmware installed as the stub's system table, with the stub's
// globals at their initial values.
#ifndef TOVIR_TESTS_EFI_STUB_FIXTURE_H
#define TOVIR_TESTS_EFI_STUB_FIXTURE_H

#include <gtest/gtest.h>

#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/devicetree.h"
#include "efi/graphics_options.h"
#include "efi/options.h"
#include "tests/host/fake_firmware/fake_firmware.h"
#include "tests/host/fake_firmware/fake_processor.h"
#include "tests/host/efi/stub_globals.h"


class stub_test : public ::testing::Test {
 protected:
  stub_test() {
    reset_stub_globals();
    fw.install();
  }
  ~stub_test() override { reset_stub_globals(); }

  fake::firmware fw;
};

#endif
