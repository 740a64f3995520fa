/*
 * Hands out predictable bytes through EFI_RNG_PROTOCOL. Each request is logged before it is
 * judged, so refused ones appear in calls too. The counter next_byte runs on across calls and
 * moves only when bytes are delivered.
 */
#include "tests/host/fake_firmware/fake_rng.h"

#include <cstring>

namespace fake {

rng_device::rng_device(firmware &fw) : fw_(fw), handle_(fw.create_handle()) {
  wrapper_.protocol.GetRNG = get_rng;
  wrapper_.owner = this;
  fw.install_protocol(handle_, EFI_RNG_PROTOCOL_GUID, &wrapper_.protocol);
}

rng_device::~rng_device() { fw_.remove_protocol(handle_, EFI_RNG_PROTOCOL_GUID); }

EFI_STATUS EFIAPI rng_device::get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                      UINT8 *value) {
  rng_device *dev = reinterpret_cast<wrapper *>(self)->owner;
  const bool raw = algorithm != nullptr && std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) == 0;
  dev->calls.push_back(call{raw, length});
  if (algorithm != nullptr && !raw) return EFI_UNSUPPORTED;
  const EFI_STATUS status = raw ? dev->raw_status : dev->default_status;
  if (status != EFI_SUCCESS) return status;
  if (value == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  // From 0x10, a 32-byte request yields 0x10 to 0x2f and the next starts at 0x30; after 0xff the
  // counter wraps to 0.
  for (UINTN i = 0; i < length; ++i) value[i] = dev->next_byte++;
  return EFI_SUCCESS;
}

}  // namespace fake
