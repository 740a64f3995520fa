// EFI_RNG_PROTOCOL for the fake firmware, on a handle of its own.  GetRNG
// fills the buffer with a counting byte pattern (first byte `next_byte`), so
// that tests can tell fresh bytes from carried ones and one call's bytes
// from the next.
#ifndef TOVIR_TESTS_FAKE_RNG_H
#define TOVIR_TESTS_FAKE_RNG_H

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/host/fake_firmware/fake_firmware.h"

namespace fake {

class rng_device {
 public:
  explicit rng_device(firmware &fw);
  ~rng_device();  // takes its protocol off the handle
  rng_device(const rng_device &) = delete;
  rng_device &operator=(const rng_device &) = delete;

  EFI_HANDLE handle() const { return handle_; }

  // What GetRNG answers for the raw algorithm and for the default one (a
  // NULL algorithm); other algorithms answer EFI_UNSUPPORTED.
  EFI_STATUS raw_status = EFI_SUCCESS;
  EFI_STATUS default_status = EFI_SUCCESS;
  uint8_t next_byte = 0x10;

  struct call {
    bool raw;  // false: the default algorithm
    UINTN length;
  };
  std::vector<call> calls;

 private:
  struct wrapper {
    EFI_RNG_PROTOCOL protocol;
    rng_device *owner;
  };
  static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                   UINT8 *value);

  wrapper wrapper_ = {};
  firmware &fw_;
  EFI_HANDLE handle_;
};

}  // namespace fake

#endif
