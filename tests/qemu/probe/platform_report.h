// The probe's report on platform data that /chosen and the devicetree name:
// the initrd's bytes and the PCI bridges' bus mastering.
#ifndef TOVIR_TESTS_QEMU_PROBE_PLATFORM_REPORT_H
#define TOVIR_TESTS_QEMU_PROBE_PLATFORM_REPORT_H

#include <stdint.h>

#include "tests/qemu/probe/console.h"
#include "tests/qemu/probe/fdt_reader.h"

// With "tovir,initrd-start" and "tovir,initrd-end" in /chosen: the initrd's
// size, the CRC-32 of [start, end), and whether it ends at or below the
// limit a kernel at `load_address` may rely on.  Nothing without them;
// clears *pass when the range is impossible.
void report_initrd(console *out, const fdt_tree *tree, uint32_t chosen_offset, uint32_t load_address, bool *pass);

// With a "pci-host-ecam-generic" node: the command register of every
// PCI-to-PCI bridge on bus 0, read from the ECAM window.
void report_pci(console *out, const fdt_tree *tree);

#endif
