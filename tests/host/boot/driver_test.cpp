// The decompression driver and the fatal reports: what reaches the
// character sink, and which message a failure halts with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/boot.h"
#include "lib/divide.h"
#include "tests/host/boot/boot_fakes.h"

namespace {

using boot_fakes::decoder_call;
using boot_fakes::halted;
using boot_fakes::recorded;

// Follows the message in each halt. A halt writes two newlines, the message, then this, so an
// empty message leaves four newlines in a row.
const std::string kHalted = "\n\n -- System halted";

class driver_test : public ::testing::Test {
 protected:
  // The sink's text and the heap counters are globals that outlive a test. The fake decoder is not
  // reset here, so each test installs its own before calling run.
  void SetUp() override {
    recorded().clear();
    boot_heap_next = 0;
    boot_heap_live_count = 0;
  }
  // Runs the driver, returning true when it halted.
  bool run(uintptr_t out = 0x40008000, uint32_t arch = 0x8e0) {
    // The fake halt throws, so control comes back here from any depth of the driver. Other
    // exceptions are not caught and fail the test.
    try {
      run_decompression(out, 0x1000, 0x11000, arch);
      return false;
    } catch (const halted &) {
      return true;
    }
  }
};

TEST_F(driver_test, SuccessPrintsTheProgressLineAndRecordsWhereThingsAre) {
  decoder_call seen{};
  // Copied inside the fake so that the arguments can be checked after the driver returns. Zeroed
  // first, so a decoder that was never called shows up as a null input.
  boot_fakes::decoder = [&](const decoder_call &c) {
    seen = c;
    return 0;
  };
  ASSERT_FALSE(run(0x40008000, 0xffffffff));
  EXPECT_EQ(recorded(), "Uncompressing Tovir... done, booting the kernel.\n");
  EXPECT_EQ(kernel_output, 0x40008000u);
  EXPECT_EQ(boot_arch_id, 0xffffffffu);
  EXPECT_EQ(boot_heap_base, 0x1000u);
  EXPECT_EQ(boot_heap_limit, 0x11000u);
  // The whole payload, size word included; the boot core's halt as the
  // decoder's error routine.
  EXPECT_EQ(seen.input, payload_start);
  EXPECT_EQ(seen.length, static_cast<uint32_t>(payload_end - payload_start));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.output), 0x40008000u);
  EXPECT_EQ(seen.report, &halt_with_message);
}

TEST_F(driver_test, DecoderMessageHaltsFramed) {
  boot_fakes::decoder = [](const decoder_call &c) {
    // Does not return: the routine passed in is halt_with_message, which ends in the throw. The
    // return below only gives the lambda its result type, and the driver's own error text must not
    // appear as well.
    c.report("XZ-compressed data is corrupt");
    return -1;
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(recorded(), "Uncompressing Tovir...\n\nXZ-compressed data is corrupt" + kHalted);
}

TEST_F(driver_test, FailureWithoutAMessageHaltsWithTheDriversOwn) {
  // Nothing is reported here, so the negative result alone has to make the driver halt.
  boot_fakes::decoder = [](const decoder_call &) { return -1; };
  ASSERT_TRUE(run());
  EXPECT_EQ(recorded(), "Uncompressing Tovir...\n\ndecompressor returned an error" + kHalted);
}

struct report_case {
  const char *name;
  void (*report)();
  std::string text;
};

void halt_empty() { halt_with_message(""); }
// The name passed in does not appear in the expected text.
void buffer_overflow() { report_buffer_overflow("strnlen"); }

TEST(driver_fatal_reports_test, EachHaltsWithItsFixedText) {
  const report_case cases[] = {
      {"empty message", halt_empty, "\n\n" + kHalted},
      {"division", report_division_by_zero, "\n\nAttempting division by 0!" + kHalted},
      {"stack", report_stack_corruption, "\n\nstack-protector: Kernel stack is corrupted\n" + kHalted},
      {"overflow", buffer_overflow, "\n\ndetected buffer overflow" + kHalted},
  };
  for (const auto &c : cases) {
    // This is a plain TEST without the fixture's SetUp, so the text of the previous case would
    // otherwise still be in front.
    recorded().clear();
    EXPECT_THROW(c.report(), halted) << c.name;
    EXPECT_EQ(recorded(), c.text) << c.name;
  }
}

}  // namespace
