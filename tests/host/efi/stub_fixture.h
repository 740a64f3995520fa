// A fake firmware installed as the stub's system table, with the stub's
// globals at their initial values, and what the tests ask of it afterwards.
#ifndef TOVIR_TESTS_EFI_STUB_FIXTURE_H
#define TOVIR_TESTS_EFI_STUB_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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
  explicit stub_test(const fake::config &cfg = fake::config()) : fw(cfg) {
    reset_stub_globals();
    fw.install();
  }
  ~stub_test() override { reset_stub_globals(); }

  // Allocations still live, as "pool SIZE" / "pages SIZE", sorted.
  std::vector<std::string> live() const {
    std::vector<std::string> out;
    for (const auto &a : fw.live_allocations())
      out.push_back((a.kind == fake::allocation::pool ? "pool " : "pages ") + std::to_string(a.size));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The allocation at `p`, if it is live.
  std::optional<fake::allocation> live(const void *p) const {
    for (const fake::allocation &a : fw.live_allocations())
      if (a.address == reinterpret_cast<uint64_t>(p)) return a;
    return std::nullopt;
  }

  fake::firmware fw;
};

#endif
