// PCI devices for the fake firmware: EFI_PCI_IO_PROTOCOL on a handle each,
// with a 256-byte configuration space and a bus location.  Configuration
// accesses are recorded; reads and writes can be made to fail per offset.
#ifndef TOVIR_TESTS_FAKE_PCI_H
#define TOVIR_TESTS_FAKE_PCI_H

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "tests/host/fake_firmware/fake_firmware.h"

namespace fake {

class pci_device {
 public:
  // Class word: base class in the high byte, sub-class in the low byte.
  pci_device(firmware &fw, uint32_t bus, uint32_t device, uint16_t class_word, uint16_t command);
  ~pci_device();  // takes its protocol off the handle
  pci_device(const pci_device &) = delete;
  pci_device &operator=(const pci_device &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  uint16_t config16(uint32_t offset) const;
  void set_config16(uint32_t offset, uint16_t value);

  EFI_STATUS location_status = EFI_SUCCESS;
  std::set<uint32_t> failing_reads;   // configuration offsets
  EFI_STATUS write_status = EFI_SUCCESS;

  struct write {
    uint32_t offset;
    uint16_t value;
  };
  std::vector<write> writes;
  // Position of each configuration write in the firmware's service log,
  // to order writes against DisconnectController calls.
  std::vector<size_t> write_log_positions;

 private:
  struct wrapper {
    EFI_PCI_IO_PROTOCOL protocol;
    pci_device *owner;
  };
  static pci_device *of(EFI_PCI_IO_PROTOCOL *self) { return reinterpret_cast<wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                UINTN count, VOID *buffer);
  static EFI_STATUS EFIAPI write_config(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                        UINTN count, VOID *buffer);
  static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                        UINTN *function);

  wrapper wrapper_ = {};
  firmware &fw_;
  EFI_HANDLE handle_;
  uint32_t bus_, device_;
  std::array<uint8_t, 256> config_ = {};
};

}  // namespace fake

#endif
