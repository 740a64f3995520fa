// A graphics device for the fake firmware: EFI_GRAPHICS_OUTPUT_PROTOCOL on a
// handle of its own, with a list of modes, optionally marked as the
// console's display (EFI_CONSOLE_OUT_DEVICE_GUID).
//
// QueryMode hands out its mode record in pool memory taken through the
// firmware's AllocatePool, as a real driver does, so that a caller that
// does not free it shows up in the leak report.
#ifndef TOVIR_TESTS_FAKE_GOP_H
#define TOVIR_TESTS_FAKE_GOP_H

#include <cstdint>
#include <set>
#include <vector>

#include "tests/host/fake_firmware/fake_firmware.h"

namespace fake {

struct gop_mode {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK masks = {};
  uint32_t pixels_per_scan_line = 0;  // 0: the width
};

class gop_device {
 public:
  gop_device(firmware &fw, std::vector<gop_mode> modes, uint32_t current, bool console_out = false);
  ~gop_device();  // takes its protocols off the handle
  gop_device(const gop_device &) = delete;
  gop_device &operator=(const gop_device &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &wrapper_.protocol; }
  uint32_t current_mode() const { return mode_.Mode; }
  // Changes the current mode without a SetMode call (firmware set-up).
  void select(uint32_t mode);

  uint64_t framebuffer_base = 0x80000000;

  // SetMode: every call's mode number; fails with this status when set.
  std::vector<uint32_t> set_mode_calls;
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  // A driver that loses its state in a successful SetMode: afterwards the
  // protocol's Mode record, or the record's Info, is NULL.
  enum class loss { none, mode_record, mode_information } set_mode_loses = loss::none;
  // QueryMode: mode numbers that answer EFI_DEVICE_ERROR; every call's number.
  std::set<uint32_t> failing_queries;
  std::vector<uint32_t> query_calls;

 private:
  static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(uint32_t mode) const;

  // The protocol comes first, so that `This` leads back to the device.
  struct wrapper {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    gop_device *owner;
  };
  static gop_device *of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return reinterpret_cast<wrapper *>(self)->owner; }

  wrapper wrapper_ = {};
  firmware &fw_;
  EFI_HANDLE handle_;
  std::vector<gop_mode> modes_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_ = {};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info_ = {};
};

}  // namespace fake

#endif
