// Facts (in this order, each only when its source exists):
//   initrd.size          end - start, decimal ("tovir,initrd-start"/"-end",
//                        else "linux,initrd-start"/"-end")
//   initrd.crc           CRC-32 of [start, end), hex
//   initrd.limit         ok when end <= (load address with its low 22 bits
//                        cleared) + 512 MiB, else above
//   pci.BB:DD.F.command  command register of each bridge (class 0x0604) on
//                        bus 0, function 0, hex
//   pci.BB:DD.F.bus-master  its Bus Master Enable bit (bit 2), 0 or 1
#include "tests/qemu/probe/platform_report.h"

#include "tests/qemu/probe/probe.h"

namespace {

constexpr uint32_t initrd_window = 0x20000000;  // 512 MiB above the kernel's 4 MiB boundary
constexpr uint16_t class_pci_bridge = 0x0604;
constexpr uint16_t command_bus_master = 0x0004;

bool chosen_address(const fdt_tree *tree, uint32_t chosen, const char *name, uint64_t *address) {
  const uint8_t *value;
  uint32_t length;
  if (!fdt_node_property(tree, chosen, name, &value, &length)) return false;
  if (length == 4) {
    *address = fdt_cell(value);
    return true;
  }
  if (length != 8) return false;
  *address = static_cast<uint64_t>(fdt_cell(value)) << 32 | fdt_cell(value + 4);
  return true;
}

uint16_t config16(uintptr_t ecam, uint32_t bus, uint32_t device, uint32_t offset) {
  return *reinterpret_cast<const volatile uint16_t *>(ecam + (bus << 20) + (device << 15) + offset);
}

void put_two_hex(console *out, uint32_t value) {
  console_put(out, "0123456789abcdef"[(value >> 4) & 0xf]);
  console_put(out, "0123456789abcdef"[value & 0xf]);
}

void begin_pci_fact(console *out, uint32_t device, const char *what) {
  console_text(out, "probe: pci.00:");
  put_two_hex(out, device);
  console_text(out, ".0.");
  console_text(out, what);
  console_put(out, '=');
}

}  // namespace

void report_initrd(console *out, const fdt_tree *tree, uint32_t chosen_offset, uint32_t load_address, bool *pass) {
  if (chosen_offset == 0) return;
  // The EFI stub's pair, else the one QEMU's loader (and Linux's) writes.
  uint64_t start, end;
  if (!(chosen_address(tree, chosen_offset, "tovir,initrd-start", &start) &&
        chosen_address(tree, chosen_offset, "tovir,initrd-end", &end)) &&
      !(chosen_address(tree, chosen_offset, "linux,initrd-start", &start) &&
        chosen_address(tree, chosen_offset, "linux,initrd-end", &end)))
    return;
  if (end < start || end >> 32 != 0) {
    fact_text(out, "initrd.size", "impossible");
    *pass = false;
    return;
  }
  const uint32_t size = static_cast<uint32_t>(end - start);
  fact_decimal(out, "initrd.size", size);
  crc32_table table;
  crc32_table_init(&table);
  fact_hex(out, "initrd.crc",
           crc32_update(&table, 0, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(start)), size));
  const uint64_t limit = static_cast<uint64_t>(load_address & ~0x3fffffu) + initrd_window;
  fact_text(out, "initrd.limit", end <= limit ? "ok" : "above");
}

void report_pci(console *out, const fdt_tree *tree) {
  const uintptr_t ecam = fdt_find_compatible_reg(tree, "pci-host-ecam-generic");
  if (ecam == 0) return;
  for (uint32_t device = 0; device < 32; ++device) {
    if (config16(ecam, 0, device, 0x00) == 0xffff) continue;  // no device
    if (config16(ecam, 0, device, 0x0a) != class_pci_bridge) continue;
    const uint16_t command = config16(ecam, 0, device, 0x04);
    begin_pci_fact(out, device, "command");
    console_hex32(out, command);
    fact_end(out);
    begin_pci_fact(out, device, "bus-master");
    console_put(out, (command & command_bus_master) != 0 ? '1' : '0');
    fact_end(out);
  }
}
