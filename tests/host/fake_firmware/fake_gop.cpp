/*
 * Presents a list of display modes as a graphics output protocol that callers reach through the
 * fake firmware's handles. The constructor links the protocol, its mode record and the current
 * mode's information, selects a mode and only then installs the protocol. The static callbacks
 * find their device through the wrapper around the protocol and note each call before checking it.
 * Since the protocol points into the device, the device must stay in place while installed, and
 * the firmware must outlive it.
 */
#include "tests/host/fake_firmware/fake_gop.h"

#include <cassert>

namespace fake {

namespace {
// Only its address matters: it gives the marker protocol a non-null interface.
int console_out_marker;
}

gop_device::gop_device(firmware &fw, std::vector<gop_mode> modes, uint32_t current, bool console_out)
    : fw_(fw), handle_(fw.create_handle()), modes_(std::move(modes)) {
  wrapper_.protocol.QueryMode = query_mode;
  wrapper_.protocol.SetMode = set_mode;
  wrapper_.protocol.Mode = &mode_;
  wrapper_.owner = this;
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.Info = &current_info_;
  mode_.SizeOfInfo = sizeof current_info_;
  select(current);
  fw.install_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &wrapper_.protocol);
  if (console_out) fw.install_protocol(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker);
}

gop_device::~gop_device() {
  fw_.remove_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  fw_.remove_protocol(handle_, EFI_CONSOLE_OUT_DEVICE_GUID);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_device::info_of(uint32_t mode) const {
  const gop_mode &m = modes_.at(mode);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
  info.PixelInformation = m.masks;
  // A scan line length of 0 stands for the width, so an 800-pixel mode without padding reports
  // 800.
  info.PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  return info;
}

void gop_device::select(uint32_t mode) {
  mode_.Mode = mode;
  // An index beyond the list still becomes the reported mode number, but the previous information
  // stays; in the constructor that is all zeros, giving a framebuffer size of 0.
  if (mode < modes_.size()) current_info_ = info_of(mode);
  mode_.FrameBufferBase = framebuffer_base;
  mode_.FrameBufferSize = static_cast<UINTN>(current_info_.PixelsPerScanLine) * current_info_.VerticalResolution * 4;
}

EFI_STATUS EFIAPI gop_device::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                         EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  gop_device *dev = of(self);
  dev->query_calls.push_back(mode);
  if (size == nullptr || info == nullptr || mode >= dev->modes_.size()) return EFI_INVALID_PARAMETER;
  if (dev->failing_queries.count(mode) != 0) return EFI_DEVICE_ERROR;
  void *buffer = nullptr;
  const EFI_STATUS status =
      dev->fw_.system_table()->BootServices->AllocatePool(EfiBootServicesData, sizeof **info, &buffer);
  if (status != EFI_SUCCESS) return status;
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer) = dev->info_of(mode);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
  *size = sizeof **info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_device::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode) {
  gop_device *dev = of(self);
  dev->set_mode_calls.push_back(mode);
  if (dev->set_mode_status != EFI_SUCCESS) return dev->set_mode_status;
  if (mode >= dev->modes_.size()) return EFI_UNSUPPORTED;
  dev->select(mode);
  // The pointer is cleared after the switch, so the new mode is in effect though the caller can no
  // longer read it. Only the constructor sets these pointers, so the loss is permanent.
  if (dev->set_mode_loses == loss::mode_record) dev->wrapper_.protocol.Mode = nullptr;
  if (dev->set_mode_loses == loss::mode_information) dev->mode_.Info = nullptr;
  return EFI_SUCCESS;
}

}  // namespace fake
