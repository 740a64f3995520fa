/*
 * Supplies the outside functions the boot core links against, so that sink text gathers in one
 * process-wide string and decompression runs whatever function the current test installed.
 */
#include "tests/host/boot/boot_fakes.h"

#include "boot/boot.h"

namespace boot_fakes {
std::string &recorded() {
  static std::string text;
  return text;
}
// Calling it while empty throws std::bad_function_call, so a test assigns it before running the
// driver.
std::function<int32_t(const decoder_call &)> decoder;
}  // namespace boot_fakes

extern "C" {

const unsigned char payload_start[16] = {0xfd, '7', 'z', 'X', 'Z', 0};
const unsigned char payload_end[1] = {0};

void char_sink_write(const char *text) { boot_fakes::recorded() += text; }

void halt_processor(void) { throw boot_fakes::halted{}; }

int32_t decompress_xz_payload(const uint8_t *input, uint32_t input_length, uint8_t *output, error_routine report) {
  return boot_fakes::decoder({input, input_length, output, report});
}

}  // extern "C"
