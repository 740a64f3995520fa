/*
 * Quiesces PCI DMA with one handle list and two walks over it. The list is sized, allocated and
 * filled first; then drivers are disconnected, and after that bridges lose bus mastering, so a
 * driver shuts its device down while the path to memory still works. A handle that fails a query
 * is skipped. All of it calls boot services, so it must run before they end.
 */
#include "efi/pci.h"

#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/uefi.h"

namespace efi {

namespace {

// Configuration space (PCI Local Bus Specification 3.0, 6.1), read as
// 16-bit units.
constexpr uint32_t pci_command = 0x04;
constexpr uint16_t pci_command_bus_master = 0x0004;
constexpr uint32_t pci_class_word = 0x0a;      // sub-class low byte, base class high byte
constexpr uint16_t pci_class_vga = 0x0300;     // display controller, VGA compatible
// Sub-class 0x04 at offset 0x0a and base class 0x06 at 0x0b read as the little-endian word 0x0604,
// so one compare tests both.
constexpr uint16_t pci_class_p2p_bridge = 0x0604;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  void *interface = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Pass 1: drivers of devices behind a bridge stop, except a VGA display's.
void disconnect_devices(const EFI_HANDLE *handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) continue;
    uint16_t class_word;
    // A device whose class cannot be read keeps its driver, as it might be the display.
    if (!read_config16(pci, pci_class_word, &class_word) || class_word == pci_class_vga) continue;
    boot_services()->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// Pass 2: bridges stop forwarding bus-master cycles, on every bus.
void stop_bridge_bus_mastering(const EFI_HANDLE *handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    // Looked up again rather than kept from pass 1, because a disconnect can remove protocols and
    // child handles.
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    uint16_t class_word, command;
    if (!read_config16(pci, pci_class_word, &class_word) || class_word != pci_class_p2p_bridge) continue;
    if (!read_config16(pci, pci_command, &command) || (command & pci_command_bus_master) == 0) continue;
    // Only bit 2 changes: 0x0107 becomes 0x0103, leaving I/O and memory decoding on.
    command = static_cast<uint16_t>(command & ~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command, 1, &command) != EFI_SUCCESS)
      stub_log(STUB_ERROR "Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void quiesce_pci_dma() {
  EFI_BOOT_SERVICES *bs = boot_services();
  UINTN size = 0;
  // With no buffer, EFI_BUFFER_TOO_SMALL is the useful answer: it puts the needed byte count in
  // size.
  EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    return;
  }
  void *list = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, &list) != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  const UINTN allocated = size;
  if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, static_cast<EFI_HANDLE *>(list)) !=
      EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    bs->FreePool(list);
    return;
  }
  // Keeps the walks inside the buffer whatever size the second call reports.
  if (size > allocated) size = allocated;
  const auto *handles = static_cast<const EFI_HANDLE *>(list);
  const UINTN count = size / sizeof(EFI_HANDLE);
  disconnect_devices(handles, count);
  stop_bridge_bus_mastering(handles, count);
  bs->FreePool(list);
}

}  // namespace efi
