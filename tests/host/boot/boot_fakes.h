// Test doubles for the boot core's platform edges: a character sink that
// records what passes through it, a halt that unwinds to the test, and a
// decoder whose result the test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "xz/xz.h"

namespace boot_fakes {

// What halt_processor throws; the sink's text so far is in recorded().
struct halted {};

std::string &recorded();

// The decoder that run_decompression calls in these tests.
struct decoder_call {
  const uint8_t *input;
  uint32_t length;
  uint8_t *output;
  error_routine report;
};
extern std::function<int32_t(const decoder_call &)> decoder;

}  // namespace boot_fakes
