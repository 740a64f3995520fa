// What the EFI stub's fuzz targets share: the stub's globals put back to
// their initial values before each input, the control bytes that steer an
// input's firmware, and the oracle's failure report.
#ifndef TOVIR_TESTS_FUZZ_EFI_FUZZ_SUPPORT_H
#define TOVIR_TESTS_FUZZ_EFI_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/devicetree.h"
#include "efi/graphics_options.h"
#include "efi/options.h"
#include "tests/host/fake_firmware/fake_processor.h"
#include "tests/host/efi/stub_globals.h"

namespace fuzz {

using ::reset_stub_globals;

// The oracle found a fault: say which, and stop as a crash would.
[[noreturn]] inline void fault(const char *what, const std::string &detail = std::string()) {
  std::fprintf(stderr, "oracle: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  __builtin_trap();
}
inline void require(bool condition, const char *what, const std::string &detail = std::string()) {
  if (!condition) fault(what, detail);
}

// A fixed number of control bytes at the input's start (zero when the
// input is shorter), then the payload.  All-zero control bytes choose each
// target's plainest case, so that a seed is a run of zeros and a payload.
class control {
 public:
  control(const uint8_t *data, size_t size, size_t count) : data_(data), count_(count < size ? count : size), total_(count) {
    payload_ = data + count_;
    payload_size_ = size - count_;
  }
  uint8_t byte(size_t index) const { return index < count_ ? data_[index] : 0; }
  uint32_t word(size_t index) const {
    return byte(index) | static_cast<uint32_t>(byte(index + 1)) << 8 | static_cast<uint32_t>(byte(index + 2)) << 16 |
           static_cast<uint32_t>(byte(index + 3)) << 24;
  }
  const uint8_t *payload() const { return count_ < total_ ? nullptr : payload_; }
  size_t payload_size() const { return count_ < total_ ? 0 : payload_size_; }

 private:
  const uint8_t *data_;
  size_t count_;
  size_t total_;
  const uint8_t *payload_;
  size_t payload_size_;
};

}  // namespace fuzz

#endif
