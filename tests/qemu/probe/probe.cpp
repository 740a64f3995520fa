// The probe kernel's report: what the boot image handed over, one fact per
// line (format in README.md), then the semihosting exit with status 0 when
// the probe's own image arrived intact.
//
// The report is a list of steps over one probe_report record; a new kind of
// fact is one more step (e.g. a walk of the UEFI tables that /chosen names,
// found with fdt_node_property on report->chosen_offset).  A step that finds
// a fault clears report->pass, which makes the exit status non-zero.
#include "boot/layout.h"
#include "lib/byte_order.h"
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"
#include "lib/arm/sysreg_access.h"
#include "tests/qemu/probe/console.h"
#include "tests/qemu/probe/fdt_reader.h"
#include "tests/qemu/probe/platform_report.h"
#include "tests/qemu/probe/probe.h"
#include "tests/qemu/probe/probe_layout.h"
#include "tests/qemu/probe/uefi_report.h"

namespace {

struct probe_report {
  const probe_entry_state *entry;
  console out;
  bool pass;            // every check passed: exit status 0
  bool have_tree;
  fdt_tree tree;
  uint32_t chosen_offset;  // properties of /chosen, or 0 when absent
  uintptr_t uart;          // PL011 base, or 0
};

const char *mode_name(uint32_t mode) {
  switch (mode) {
    case PSR_MODE_USR: return "usr";
    case PSR_MODE_FIQ: return "fiq";
    case PSR_MODE_IRQ: return "irq";
    case PSR_MODE_SVC: return "svc";
    case 0x16: return "mon";
    case PSR_MODE_ABT: return "abt";
    case PSR_MODE_HYP: return "hyp";
    case PSR_MODE_UND: return "und";
    case PSR_MODE_SYS: return "sys";
    default: return "unknown";
  }
}

// The first node compatible with "arm,pl011" (see fdt_find_compatible_reg).
uintptr_t find_pl011(const fdt_tree *tree) { return fdt_find_compatible_reg(tree, "arm,pl011"); }

// NODE.PROPERTY=VALUE: text as it is (several strings separated by "\0"),
// a multiple of 4 bytes as hex cells, any other length as hex bytes.
void report_property(probe_report *report, const char *node, const fdt_item *item) {
  console *out = &report->out;
  console_text(out, "probe: ");
  console_text(out, node);
  console_put(out, '.');
  console_text(out, item->name);
  console_put(out, '=');
  if (fdt_value_is_text(item->value, item->length)) {
    for (uint32_t i = 0; i + 1 < item->length; ++i) {
      if (item->value[i] == 0)
        console_text(out, "\\0");
      else
        console_put(out, static_cast<char>(item->value[i]));
    }
  } else if (item->length % 4 == 0) {
    for (uint32_t i = 0; i < item->length; i += 4) {
      if (i) console_put(out, ' ');
      console_hex32(out, fdt_cell(item->value + i));
    }
  } else {
    for (uint32_t i = 0; i < item->length; ++i) {
      if (i) console_put(out, ' ');
      console_hex8(out, item->value[i]);
    }
  }
  fact_end(out);
}

void report_registers(probe_report *report) {
  console *out = &report->out;
  const probe_entry_state *entry = report->entry;
  fact_hex(out, "r0", entry->r0);
  fact_hex(out, "r1", entry->r1);
  fact_hex(out, "r2", entry->r2);
  fact_hex(out, "cpsr", entry->cpsr);
  uint32_t mode = entry->cpsr & PSR_MODE_MASK;
  fact_text(out, "mode", mode_name(mode));
  fact_flag(out, "cpsr.i", entry->cpsr & PSR_I_BIT);
  fact_flag(out, "cpsr.f", entry->cpsr & PSR_F_BIT);
  fact_flag(out, "cpsr.a", entry->cpsr & PSR_A_BIT);
  fact_flag(out, "cpsr.t", entry->cpsr & PSR_T_BIT);
  // SCTLR is not readable from User mode; HSCTLR exists only in HYP mode on
  // processors with the virtualization extensions.
  if (mode == PSR_MODE_USR) {
    fact_text(out, "sctlr", "unreadable");
  } else if (mode == PSR_MODE_HYP) {
    uint32_t hsctlr = read_sysreg(HSCTLR);
    fact_hex(out, "hsctlr", hsctlr);
    fact_flag(out, "hsctlr.m", hsctlr & HSCTLR_M_BIT);
    fact_flag(out, "hsctlr.c", hsctlr & HSCTLR_C_BIT);
  } else {
    uint32_t sctlr = read_sysreg(SCTLR);
    fact_hex(out, "sctlr", sctlr);
    fact_flag(out, "sctlr.m", sctlr & SCTLR_M_BIT);
    fact_flag(out, "sctlr.c", sctlr & SCTLR_C_BIT);
    fact_flag(out, "sctlr.a", sctlr & SCTLR_A_BIT);
    fact_flag(out, "sctlr.wxn", sctlr & SCTLR_WXN_BIT);
    fact_flag(out, "sctlr.ee", sctlr & SCTLR_EE_BIT);
  }
}

// A boot image that ran with its MMU on leaves its flat page table in the
// 16 KiB below the kernel: 4096 sections, each mapping its own address.
// When that is what lies there, the sections without execute-never (bit 4
// of a short-descriptor section on ARMv6 and ARMv7) are counted: on ARMv7
// only the image's own code may be executable, no hole, device or secure
// carve-out that a speculative fetch could reach.
void report_page_table(probe_report *report) {
  console *out = &report->out;
  const uint32_t load = report->entry->load_address;
  constexpr uint32_t table_size = PAGE_TABLE_SIZE, sections = 4096;
  constexpr uint32_t section_type_mask = 0x3, section_type = 0x2, section_xn = 0x10;
  if (load < table_size) return;
  const volatile uint32_t *table = reinterpret_cast<const volatile uint32_t *>((load - table_size) & ~(table_size - 1));
  uint32_t executable = 0;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint32_t entry = table[i];
    if ((entry & section_type_mask) != section_type || entry >> 20 != i) {
      fact_text(out, "pagetable", "none");
      return;
    }
    if ((entry & section_xn) == 0) ++executable;
  }
  fact_decimal(out, "pagetable.executable", executable);
}

// The sealed header states the image's size and its CRC-32 over every byte
// but the CRC word itself (probe-seal writes both).
void report_image(probe_report *report) {
  console *out = &report->out;
  const probe_entry_state *entry = report->entry;
  const uint8_t *image = reinterpret_cast<const uint8_t *>(entry->load_address);
  uint32_t size = read_le32(image + PROBE_OFFSET_IMAGE_SIZE);
  uint32_t code_size = read_le32(image + PROBE_OFFSET_CODE_SIZE);
  uint32_t stored_crc = read_le32(image + PROBE_OFFSET_IMAGE_CRC);
  fact_hex(out, "load", entry->load_address);
  fact_decimal(out, "image.size", size);
  fact_decimal(out, "image.code", code_size);
  fact_decimal(out, "image.bss", entry->bss_size);
  fact_hex(out, "image.bss-start", entry->bss_start);
  fact_hex(out, "image.crc", stored_crc);
  if (size == 0) {
    fact_text(out, "image", "unsealed");
    report->pass = false;
    return;
  }
  if (size < code_size || size > PROBE_IMAGE_SIZE_LIMIT) {
    fact_text(out, "image", "corrupt");
    report->pass = false;
    return;
  }
  crc32_table table;
  crc32_table_init(&table);
  uint32_t crc = crc32_update(&table, 0, image, PROBE_OFFSET_IMAGE_CRC);
  crc = crc32_update(&table, crc, image + PROBE_OFFSET_IMAGE_CRC + 4, size - PROBE_OFFSET_IMAGE_CRC - 4);
  fact_hex(out, "image.crc-computed", crc);
  bool intact = crc == stored_crc;
  fact_text(out, "image", intact ? "intact" : "corrupt");
  if (!intact) report->pass = false;
}

// Where what the tree uses ends, from its start: the structure block up to
// its end tag and the strings block up to the end of the last name read (a
// tree as dtc writes it ends there).  A structure the walk cannot follow
// gives the header's whole size.
uint32_t tree_in_use_end(const fdt_tree *tree) {
  uint32_t end = tree->struct_offset;
  fdt_walk walk;
  fdt_walk_start(&walk);
  for (;;) {
    const fdt_item item = fdt_walk_next(tree, &walk);
    const uint32_t struct_end = tree->struct_offset + walk.offset + (item.kind == fdt_item_end ? 4 : 0);
    if (struct_end > end) end = struct_end;
    if (item.kind == fdt_item_error) return tree->total_size;
    if (item.kind == fdt_item_end) break;
    if (item.kind == fdt_item_property) {
      uint32_t name_end = static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(item.name) - tree->blob) + 1;
      for (const char *c = item.name; *c != 0; ++c) ++name_end;
      if (name_end > end) end = name_end;
    }
  }
  return end < tree->total_size ? end : tree->total_size;
}

void report_devicetree(probe_report *report) {
  console *out = &report->out;
  if (!report->have_tree) {
    fact_text(out, "dtb", report->entry->r2 == 0 ? "none" : "invalid");
    return;
  }
  fact_hex(out, "dtb", report->entry->r2);
  fact_decimal(out, "dtb.size", report->tree.total_size);
  // The tree's bytes in use: a test that placed the tree itself compares
  // this with its file's CRC-32, so that a tree partly overwritten on the
  // way shows.  Not the header's whole size: a header may declare blocks
  // that run past the end of RAM.
  crc32_table table;
  crc32_table_init(&table);
  fact_hex(out, "dtb.crc",
           crc32_update(&table, 0, reinterpret_cast<const uint8_t *>(report->entry->r2), tree_in_use_end(&report->tree)));
  if (report->uart)
    fact_hex(out, "uart", report->uart);
  else
    fact_text(out, "uart", "none");

  // /chosen and the memory nodes (named memory or memory@..., or with
  // device_type "memory"), children of the root.
  fdt_walk walk;
  fdt_walk_start(&walk);
  const char *node = nullptr;  // name of the depth-1 node being reported
  const char *prefix = "";
  for (;;) {
    fdt_item item = fdt_walk_next(&report->tree, &walk);
    if (item.kind == fdt_item_end) break;
    if (item.kind == fdt_item_error) {
      fact_text(out, "dtb.structure", "malformed");
      break;
    }
    if (item.kind == fdt_item_begin_node && item.depth == 1) {
      const uint8_t *type;
      uint32_t type_length;
      node = nullptr;
      if (fdt_name_equal(item.name, "chosen")) {
        node = "chosen";
        prefix = "chosen";
        report->chosen_offset = item.offset;
      } else if (fdt_node_name_is(item.name, "memory") ||
                 (fdt_node_property(&report->tree, item.offset, "device_type", &type, &type_length) &&
                  fdt_stringlist_contains(type, type_length, "memory"))) {
        node = item.name;
        prefix = item.name;
      }
    } else if (item.kind == fdt_item_property && item.depth == 1 && node) {
      report_property(report, prefix, &item);
    }
  }
}

void open_devicetree(probe_report *report) {
  fdt_open_result result = fdt_tree_open(&report->tree, report->entry->r2);
  report->have_tree = result == fdt_open_ok;
  if (report->have_tree) report->uart = find_pl011(&report->tree);
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const probe_entry_state *entry) {
  probe_report report{};
  report.entry = entry;
  report.pass = true;
  open_devicetree(&report);
  console_init(&report.out, report.uart);

  console *out = &report.out;
  console_text(out, "\nprobe: start\n");
  report_registers(&report);
  report_image(&report);
  report_page_table(&report);
  report_devicetree(&report);
  if (report.have_tree) {
    report_uefi(out, &report.tree, report.chosen_offset, entry->load_address, &report.pass);
    report_initrd(out, &report.tree, report.chosen_offset, entry->load_address, &report.pass);
    report_pci(out, &report.tree);
  }
  fact_text(out, "status", report.pass ? "pass" : "fail");
  console_text(out, "probe: end\n");
  console_flush(out);

  semihosting_call(SEMIHOSTING_SYS_EXIT, report.pass ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUNTIME_ERROR);
  for (;;) {
  }
}

// The compiler may turn record copies and clears into these calls.
extern "C" void *memset(void *dst, int c, size_t n) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  while (n--) *d++ = static_cast<uint8_t>(c);
  return dst;
}

extern "C" void *memcpy(void *dst, const void *src, size_t n) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  while (n--) *d++ = *s++;
  return dst;
}
