// Stopping PCI bus-master DMA before the kernel takes over memory: asked
// for with "efi=disable_early_pci_dma", done at the exit of boot services
// before the final memory map is read.
#ifndef TOVIR_EFI_PCI_H
#define TOVIR_EFI_PCI_H

namespace efi {

// Disconnects the firmware's drivers from every PCI device off bus 0 except
// VGA-compatible display controllers, then clears Bus Master Enable in the
// command register of every PCI-to-PCI bridge.  Never stops the boot:
// failures print an error line or skip the device.
void quiesce_pci_dma();

}  // namespace efi

#endif
