// The probe's report on what a UEFI boot handed over: the system table and
// its configuration tables, and the memory map, as /chosen names them.
#ifndef TOVIR_TESTS_QEMU_PROBE_UEFI_REPORT_H
#define TOVIR_TESTS_QEMU_PROBE_UEFI_REPORT_H

#include <stdint.h>

#include "tests/qemu/probe/console.h"
#include "tests/qemu/probe/fdt_reader.h"

// Nothing when /chosen has no "tovir,uefi-system-table"; clears *pass when
// the map or the system table is unsound.
void report_uefi(console *out, const fdt_tree *tree, uint32_t chosen_offset, uint32_t load_address, bool *pass);

#endif
