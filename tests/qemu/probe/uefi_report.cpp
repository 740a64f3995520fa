// Reads, with the MMU off, what the EFI stub left for the kernel.  The
// 32-bit UEFI layout: EFI_SYSTEM_TABLE has NumberOfTableEntries at 64 and
// ConfigurationTable at 68; a configuration-table entry is a GUID and a
// pointer (20 bytes); a memory descriptor has Type at 0, PhysicalStart at 8,
// VirtualStart at 16, NumberOfPages at 24, Attribute at 32.  Once the
// runtime services are mapped, the firmware's own pointers in the system
// table are virtual: they are translated back through the memory map.
//
// Facts (in this order):
//   uefi.system-table        address, hex; uefi.signature  ok or bad
//   uefi.mmap.count          descriptors; uefi.mmap  ok or bad (stride at
//                            least 40 and a multiple of 8, whole descriptors,
//                            version 1, page-aligned, no empty descriptor)
//   uefi.mmap.kernel         type of the descriptor holding the probe's load
//                            address: loader-data, or its number
//   uefi.runtime             none, identity (VirtualStart = PhysicalStart
//                            everywhere), unmapped (all 0), mapped, or mixed
//   uefi.tables              number of configuration tables
//   uefi.table               one line per table: its GUID, lower case
// and then, for the tables the EFI stub installs for the kernel:
//   uefi.display             display information: WIDTHxHEIGHT
//   uefi.display.type        video type, hex; uefi.display.depth  bits per pixel
//   uefi.display.stride      bytes per line; uefi.display.size  framebuffer bytes
//   uefi.display.masks       red, green, blue, reserved as WIDTH@POSITION
//   uefi.display.base        framebuffer base (low half), hex;
//   uefi.display.base-high   its high half, hex; uefi.display.flags  capabilities
//   uefi.seed.size           random seed: seed_size, decimal
//   uefi.tpm.log-size, uefi.tpm.final-bytes, uefi.tpm.format   TPM event log
#include "tests/qemu/probe/uefi_report.h"

#include "lib/byte_order.h"

namespace {

constexpr uint32_t runtime_attribute_high = 0x80000000u;  // EFI_MEMORY_RUNTIME, bit 63
constexpr uint32_t loader_data = 2;

uint32_t le32(uintptr_t address) { return read_le32(reinterpret_cast<const uint8_t *>(address)); }

uint64_t chosen_u64(const fdt_tree *tree, uint32_t chosen, const char *name, bool *found) {
  const uint8_t *value;
  uint32_t length;
  if (!fdt_node_property(tree, chosen, name, &value, &length) || (length != 8 && length != 4)) {
    *found = false;
    return 0;
  }
  if (length == 4) return fdt_cell(value);
  return static_cast<uint64_t>(fdt_cell(value)) << 32 | fdt_cell(value + 4);
}

struct memory_map {
  uintptr_t start;
  uint32_t size;
  uint32_t stride;
};

// Physical address of a firmware pointer: unchanged unless it lies in the
// virtual range of a runtime descriptor that was given another address.
uintptr_t to_physical(const memory_map *map, uint32_t address) {
  for (uint32_t offset = 0; offset + 40 <= map->size; offset += map->stride) {
    const uintptr_t d = map->start + offset;
    if ((le32(d + 36) & runtime_attribute_high) == 0 || le32(d + 20) != 0 || le32(d + 12) != 0) continue;
    const uint32_t virt = le32(d + 16), phys = le32(d + 8), pages = le32(d + 24);
    if (virt == phys || address < virt || address - virt >= pages << 12) continue;
    return phys + (address - virt);
  }
  return address;
}

void put_hex_digits(console *out, uint32_t value, uint32_t digits) {
  for (uint32_t i = digits; i-- > 0;) console_put(out, "0123456789abcdef"[(value >> (4 * i)) & 0xf]);
}

void put_guid(console *out, uintptr_t guid) {
  const auto *b = reinterpret_cast<const volatile uint8_t *>(guid);
  put_hex_digits(out, le32(guid), 8);
  console_put(out, '-');
  put_hex_digits(out, static_cast<uint32_t>(b[4] | b[5] << 8), 4);
  console_put(out, '-');
  put_hex_digits(out, static_cast<uint32_t>(b[6] | b[7] << 8), 4);
  console_put(out, '-');
  for (uint32_t i = 8; i < 16; ++i) {
    if (i == 10) console_put(out, '-');
    put_hex_digits(out, b[i], 2);
  }
}

uint32_t le16(uintptr_t address) { return read_le16(reinterpret_cast<const uint8_t *>(address)); }

uint32_t byte_at(uintptr_t address) { return *reinterpret_cast<const volatile uint8_t *>(address); }

bool guid_is(uintptr_t guid, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return le32(guid) == a && le32(guid + 4) == b && le32(guid + 8) == c && le32(guid + 12) == d;
}

void put_width_position(console *out, uintptr_t field) {
  console_decimal(out, byte_at(field));
  console_put(out, '@');
  console_decimal(out, byte_at(field + 1));
}

// The 64-byte display-information block (unaligned fields).
void report_display(console *out, uintptr_t block) {
  fact_begin(out, "", "uefi.display");
  console_decimal(out, le16(block + 18));
  console_put(out, 'x');
  console_decimal(out, le16(block + 20));
  fact_end(out);
  fact_hex(out, "uefi.display.type", byte_at(block + 15));
  fact_decimal(out, "uefi.display.depth", le16(block + 22));
  fact_decimal(out, "uefi.display.stride", le16(block + 36));
  fact_decimal(out, "uefi.display.size", le32(block + 28));
  fact_begin(out, "", "uefi.display.masks");
  for (uint32_t i = 0; i < 4; ++i) {
    if (i != 0) console_put(out, ' ');
    put_width_position(out, block + 38 + 2 * i);
  }
  fact_end(out);
  fact_hex(out, "uefi.display.base", le32(block + 24));
  fact_hex(out, "uefi.display.base-high", le32(block + 58));
  fact_hex(out, "uefi.display.flags", le32(block + 54));
}

void report_table(console *out, uintptr_t guid, uintptr_t table) {
  // e03fc20a-85dc-406e-b90e-4ab502371d95
  if (guid_is(guid, 0xe03fc20au, 0x406e85dcu, 0xb54a0eb9u, 0x951d3702u)) report_display(out, table);
  // 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
  if (guid_is(guid, 0x1ce1e5bcu, 0x42f27cebu, 0xad8ae581u, 0x7bf580f1u)) fact_decimal(out, "uefi.seed.size", le32(table));
  // b7799cb0-eca2-4943-9667-1fae07b747fa
  if (guid_is(guid, 0xb7799cb0u, 0x4943eca2u, 0xae1f6796u, 0xfa47b707u)) {
    fact_decimal(out, "uefi.tpm.log-size", le32(table));
    fact_decimal(out, "uefi.tpm.final-bytes", le32(table + 4));
    fact_decimal(out, "uefi.tpm.format", byte_at(table + 8));
  }
}

}  // namespace

void report_uefi(console *out, const fdt_tree *tree, uint32_t chosen_offset, uint32_t load_address, bool *pass) {
  if (chosen_offset == 0) return;
  bool found = true;
  const uint64_t table = chosen_u64(tree, chosen_offset, "tovir,uefi-system-table", &found);
  if (!found) return;
  const uint64_t start = chosen_u64(tree, chosen_offset, "tovir,uefi-mmap-start", &found);
  const uint64_t size = chosen_u64(tree, chosen_offset, "tovir,uefi-mmap-size", &found);
  const uint64_t stride = chosen_u64(tree, chosen_offset, "tovir,uefi-mmap-desc-size", &found);
  const uint64_t version = chosen_u64(tree, chosen_offset, "tovir,uefi-mmap-desc-ver", &found);

  fact_hex(out, "uefi.system-table", static_cast<uint32_t>(table));
  // "IBI SYST"
  const bool signature = table >> 32 == 0 && le32(static_cast<uintptr_t>(table)) == 0x20494249u &&
                         le32(static_cast<uintptr_t>(table) + 4) == 0x54535953u;
  fact_text(out, "uefi.signature", signature ? "ok" : "bad");
  if (!signature) *pass = false;

  // The memory map.
  bool map_ok = found && start >> 32 == 0 && start != 0 && size >> 32 == 0 && stride >= 40 && stride <= 4096 &&
                (stride & 7) == 0 && version == 1;
  const memory_map map{static_cast<uintptr_t>(start), static_cast<uint32_t>(size), static_cast<uint32_t>(stride)};
  uint32_t count = 0, kernel_type = 0xffffffffu;
  uint32_t identity = 0, unmapped = 0, mapped = 0;
  if (map_ok) {
    uint32_t offset = 0;
    for (; offset + map.stride <= map.size; offset += map.stride) {
      const uintptr_t d = map.start + offset;
      ++count;
      const uint32_t type = le32(d), phys = le32(d + 8), phys_high = le32(d + 12), pages = le32(d + 24);
      const uint32_t pages_high = le32(d + 28);
      if ((phys & 0xfff) != 0 || (pages == 0 && pages_high == 0) || (type >= 15 && type < 0x70000000u)) map_ok = false;
      if (phys_high == 0 && pages_high == 0 && load_address >= phys && load_address - phys < (pages << 12))
        kernel_type = type;
      if (le32(d + 36) & runtime_attribute_high) {
        const uint32_t virt = le32(d + 16), virt_high = le32(d + 20);
        if (virt == phys && virt_high == phys_high) ++identity;
        else if (virt == 0 && virt_high == 0) ++unmapped;
        else ++mapped;
      }
    }
    if (offset != map.size || count == 0) map_ok = false;
  }
  fact_decimal(out, "uefi.mmap.count", count);
  fact_text(out, "uefi.mmap", map_ok ? "ok" : "bad");
  if (!map_ok) *pass = false;
  if (kernel_type == loader_data) {
    fact_text(out, "uefi.mmap.kernel", "loader-data");
  } else {
    fact_hex(out, "uefi.mmap.kernel", kernel_type);
  }
  const uint32_t runtime = identity + unmapped + mapped;
  fact_text(out, "uefi.runtime",
            runtime == 0          ? "none"
            : identity == runtime ? "identity"
            : unmapped == runtime ? "unmapped"
            : mapped == runtime   ? "mapped"
                                  : "mixed");

  // The configuration tables.
  if (!signature) return;
  const uintptr_t system = static_cast<uintptr_t>(table);
  const uint32_t entries = le32(system + 64);
  const uintptr_t list = map_ok ? to_physical(&map, le32(system + 68)) : le32(system + 68);
  fact_decimal(out, "uefi.tables", entries);
  for (uint32_t i = 0; i < entries && i < 64; ++i) {
    fact_begin(out, "", "uefi.table");
    put_guid(out, list + 20 * i);
    fact_end(out);
  }
  for (uint32_t i = 0; i < entries && i < 64; ++i) {
    const uint32_t pointer = le32(list + 20 * i + 16);
    if (pointer != 0) report_table(out, list + 20 * i, map_ok ? to_physical(&map, pointer) : pointer);
  }
}
