/*
 * Emulates a PCI function's configuration space as a 256-byte array behind EFI_PCI_IO_PROTOCOL.
 * The static callbacks recover their device through the wrapper around the protocol and share
 * config_ with the test-side accessors config16 and set_config16. Those accessors neither log nor
 * obey the injected failures, so a test can prepare or inspect registers without disturbing what
 * it measures. The firmware must outlive the device, whose destructor uses it.
 */
#include "tests/host/fake_firmware/fake_pci.h"

#include <cstring>

namespace fake {

pci_device::pci_device(firmware &fw, uint32_t bus, uint32_t device, uint16_t class_word, uint16_t command)
    : fw_(fw), handle_(fw.create_handle()), bus_(bus), device_(device) {
  wrapper_.protocol.Pci.Read = read;
  wrapper_.protocol.Pci.Write = write_config;
  wrapper_.protocol.GetLocation = get_location;
  wrapper_.owner = this;
  set_config16(0x00, 0x1af4);  // vendor
  set_config16(0x04, command);
  // Stored low byte first: class word 0x0300 puts sub-class 0x00 at 0x0a and base class 0x03 at
  // 0x0b.
  set_config16(0x0a, class_word);
  fw.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, &wrapper_.protocol);
}

pci_device::~pci_device() { fw_.remove_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID); }

uint16_t pci_device::config16(uint32_t offset) const {
  // at() throws std::out_of_range for an offset above 254, since two bytes are needed.
  return static_cast<uint16_t>(config_.at(offset) | config_.at(offset + 1) << 8);
}

void pci_device::set_config16(uint32_t offset, uint16_t value) {
  config_.at(offset) = static_cast<uint8_t>(value);
  config_.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

EFI_STATUS EFIAPI pci_device::read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, VOID *buffer) {
  pci_device *dev = of(self);
  // The last offset accepted is 254, so the two-byte access ends at 255 and at() cannot throw
  // through the EFI call.
  if (width != EfiPciIoWidthUint16 || count != 1 || buffer == nullptr || offset % 2 != 0 || offset >= 256)
    return EFI_INVALID_PARAMETER;
  if (dev->failing_reads.count(offset) != 0) return EFI_DEVICE_ERROR;
  const uint16_t value = dev->config16(offset);
  std::memcpy(buffer, &value, 2);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_device::write_config(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                           UINT32 offset, UINTN count, VOID *buffer) {
  pci_device *dev = of(self);
  if (width != EfiPciIoWidthUint16 || count != 1 || buffer == nullptr || offset % 2 != 0 || offset >= 256)
    return EFI_INVALID_PARAMETER;
  uint16_t value;
  std::memcpy(&value, buffer, 2);
  // Logged before write_status is applied, so a refused write still shows up here while config_
  // keeps its old value.
  dev->writes.push_back(write{offset, value});
  // Shares its index with writes. A position of 3 means three log entries existed before this
  // write.
  dev->write_log_positions.push_back(dev->fw_.call_log().size());
  if (dev->write_status != EFI_SUCCESS) return dev->write_status;
  dev->set_config16(offset, value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_device::get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                           UINTN *function) {
  pci_device *dev = of(self);
  if (dev->location_status != EFI_SUCCESS) return dev->location_status;
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) return EFI_INVALID_PARAMETER;
  *segment = 0;
  *bus = dev->bus_;
  *device = dev->device_;
  *function = 0;
  return EFI_SUCCESS;
}

}  // namespace fake
