// libFuzzer target: the devicetree hand-over and the exit of boot services,
// from an arbitrary "dtb=" file or firmware devicetree table (or none), with
// an arbitrary memory map, stale map keys and map reads that misbehave.
//
// Input: 32 control bytes, then the source blob (at most 64 KiB).
//   0   source: 0 a "dtb=" file, 1 the firmware's table, 2 none
//   1   file: the size passed (0: the blob's, else the blob's minus this
//       much); table: how far before the end of the firmware's memory it
//       lies (any alignment)
//   2   descriptor size (0: 48, else 40 + byte % 89)
//   3   ExitBootServices: 0 succeeds; 1 a stale key once (the map gains
//       byte 4 % 12 runtime regions first); 2 stale twice; 3 a device error
//   4   see byte 3; byte 5: the retry's map read is bent (1 stride 0,
//       2 stride 8, 3 stride 39, 4 a map larger than the buffer)
//   6   bit 0 novamap, 1 non-executable runtime data, 2 SetVirtualAddressMap
//       refused, 3 PCI DMA quiescing, 4 a runtime base from bytes 12..15,
//       5 EFI_BUFFER_TOO_SMALL answers with a stride of 0 on the first read,
//       6 the firmware's memory is 2 MiB + 128 KiB and the table lies at its
//       start, byte 1 % 8 bytes in (instead of before its end): room for a
//       header that states more than the new tree's 2 MiB
//   7   command line: 0 a short one, 1 NULL, 2 empty, 3 1023 bytes
//   8..11  initrd address, 12..15 initrd size (0: none) / runtime base
//   16..21, 24..29  up to two extra descriptors outside the arena:
//       type, attribute bits, start (64 KiB units from 16 MiB past the
//       arena), pages
//   30  a service fails (1 AllocatePool, 2 AllocatePages, 3 GetMemoryMap),
//       on its (byte 31 % 6 + 1)th call from the hand-over on
//
// Oracles beyond the sanitizers and the fake's poisoned memory:
//   - a source is used exactly when it is valid: aligned, header and whole
//     structure sound, inside its file or inside the described memory;
//     otherwise the stub's error lines and status;
//   - a valid source (or none) gives a new tree that passes libfdt's full
//     check, keeps every node and every property of the source outside
//     /chosen, has no reservations, and whose /chosen holds the command
//     line, the initrd range, the system table and the final map as the
//     firmware reported it;
//   - the runtime map holds the final map's runtime descriptors, and the
//     final map's virtual addresses follow the mapping choice;
//   - nothing is allocated after a failure before ExitBootServices; after a
//     failed exit exactly the tree and the two maps; after success the
//     tree, the two maps; no boot service after an exit attempt.
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/devicetree.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "tests/fuzz/efi/fuzz_support.h"
#include "tests/host/fake_firmware/fake_firmware.h"

namespace {

// A property value or text for an oracle's report: bytes outside printable
// ASCII as \xNN.
std::string printable(const std::string &bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

using fake::service;

constexpr size_t control_bytes = 32;
constexpr size_t largest_blob = 64 * 1024;
constexpr uint64_t arena_pages = 0x1000;      // 16 MiB
constexpr uint64_t firmware_pages = 32;       // the firmware's own memory, just below its tables
constexpr uint64_t large_firmware_pages = 0x220;  // with control bit 6.6
constexpr uint32_t new_tree_bytes = 0x200000;

// Misbehaviour of GetMemoryMap, applied by the wrapper below.
struct map_bends {
  bool bend_retry_stride = false;  // the read after ExitBootServices reports retry_stride
  uint32_t retry_stride = 0;
  uint32_t retry_extra = 0;        // non-zero: that read's map size exceeds the offer by this
  bool too_small_stride_0 = false;
} bends;
fake::firmware *current = nullptr;
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map = nullptr;
decltype(EFI_BOOT_SERVICES::ExitBootServices) real_exit = nullptr;
uint32_t stale_regions = 0;  // runtime regions the map gains before the first ExitBootServices
uint64_t stale_base = 0;     // where they lie: outside the arena

EFI_STATUS EFIAPI bent_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor,
                                      UINT32 *version) {
  const UINTN offered = size != nullptr ? *size : 0;
  const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor, version);
  if (current->calls(service::ExitBootServices) == 0) {
    if (status == EFI_BUFFER_TOO_SMALL && bends.too_small_stride_0 && descriptor != nullptr) *descriptor = 0;
    return status;
  }
  if (status != EFI_SUCCESS) return status;
  if (bends.bend_retry_stride) *descriptor = bends.retry_stride;
  if (bends.retry_extra != 0) *size = offered + bends.retry_extra;
  return status;
}

EFI_STATUS EFIAPI exit_after_map_change(EFI_HANDLE image, UINTN key) {
  if (current->calls(service::ExitBootServices) == 0)
    for (uint32_t i = 0; i < stale_regions; ++i)
      current->add_descriptor(EfiRuntimeServicesData, stale_base + 0x20000ull * i, 1 + i,
                              EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
  return real_exit(image, key);
}

// A node's names from the root down: names may hold any byte but NUL, so
// a joined path would not tell nodes apart.
using node_key = std::vector<std::string>;

bool is_chosen(const node_key &key) {
  return key.size() == 2 && (key[1] == "chosen" || key[1].rfind("chosen@", 0) == 0);
}

// Every node with its properties (name, value).
// One node's properties, by name, into `properties`: of properties with the
// same name (a malformed tree may repeat one) the first, which libfdt's
// lookups find and edit.
void add_properties(const void *tree, int node, std::map<std::string, std::string> &properties) {
  int property;
  fdt_for_each_property_offset(property, tree, node) {
    const char *property_name = nullptr;
    int length = 0;
    const void *value = fdt_getprop_by_offset(tree, property, &property_name, &length);
    if (value != nullptr && property_name != nullptr)
      properties.emplace(property_name, std::string(static_cast<const char *>(value), static_cast<size_t>(length)));
  }
}

// Every node's properties by path; nodes of the same path (a malformed tree
// may repeat a name among siblings) share one entry.
std::map<node_key, std::map<std::string, std::string>> contents(const void *tree) {
  std::map<node_key, std::map<std::string, std::string>> out;
  node_key key;
  int depth = 0;
  for (int node = 0; node >= 0 && depth >= 0; node = fdt_next_node(tree, node, &depth)) {
    key.resize(static_cast<size_t>(depth));
    const char *name = fdt_get_name(tree, node, nullptr);
    key.emplace_back(name != nullptr ? name : "?");
    add_properties(tree, node, out[key]);
  }
  return out;
}

std::string shown(const node_key &key) {
  std::string text;
  for (const auto &name : key) text += "/" + name;
  return text;
}

uint64_t big_endian(const std::string &bytes) {
  uint64_t n = 0;
  for (const char b : bytes) n = n << 8 | static_cast<uint8_t>(b);
  return n;
}

uint32_t cell(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// An independent reading of a tree's layout, written from the devicetree
// format alone (not from the stub's walk, so that a change to the stub's
// rules shows here): a header of version 16 or later whose blocks lie
// inside `total`, the reserve map 8-byte and the structure block 4-byte
// aligned, a reserve map that ends inside the tree, and a structure block
// that starts with a node, holds only whole tags, each property's name a
// string inside the strings block's stated size, and ends with the end tag
// after the last node has closed.
bool layout_sound(const uint8_t *tree, uint32_t total) {
  const uint32_t version = cell(tree + 20);
  if (version < 16) return false;
  const uint32_t header = version >= 17 ? 40 : 36;
  if (total < header || total > 0x7fffffff) return false;
  const uint64_t struct_at = cell(tree + 8), strings_at = cell(tree + 12), reserve_at = cell(tree + 16);
  const uint64_t struct_size = version >= 17 ? cell(tree + 36) : total - std::min<uint64_t>(struct_at, total);
  const uint64_t strings_size = cell(tree + 32);
  if (struct_at % 4 != 0 || reserve_at % 8 != 0) return false;
  for (const uint64_t at : {struct_at, strings_at, reserve_at})
    if (at < header || at > total) return false;
  if (struct_at + struct_size > total || strings_at + strings_size > total) return false;
  for (uint64_t entry = reserve_at;; entry += 16) {
    if (entry + 16 > total) return false;
    if (cell(tree + entry + 8) == 0 && cell(tree + entry + 12) == 0) break;
  }

  const uint8_t *block = tree + struct_at;
  const uint8_t *strings = tree + strings_at;
  uint64_t at = 0;
  int64_t open_nodes = 0;
  for (bool first = true;; first = false) {
    if (at + 4 > struct_size) return false;
    const uint32_t tag = cell(block + at);
    if (first && tag != FDT_BEGIN_NODE) return false;
    at += 4;
    if (tag == FDT_BEGIN_NODE) {
      while (at < struct_size && block[at] != 0) ++at;
      if (at == struct_size) return false;
      ++at;
      ++open_nodes;
    } else if (tag == FDT_END_NODE) {
      if (--open_nodes < 0) return false;
    } else if (tag == FDT_PROP) {
      if (at + 8 > struct_size) return false;
      const uint64_t length = cell(block + at), name = cell(block + at + 4);
      uint64_t end = name;
      while (end < strings_size && strings[end] != 0) ++end;
      if (end >= strings_size) return false;
      at += 8 + length;
      if (at > struct_size) return false;
    } else if (tag == FDT_END) {
      return open_nodes == 0;
    } else if (tag != FDT_NOP) {
      return false;
    }
    at = (at + 3) / 4 * 4;
  }
}

// What the stub must conclude of a source: the line it prints and whether
// it is used.
enum class verdict { valid, bad_header, truncated, bad_structure };

// `readable`: the bytes from `address` that can be read (a file's whole
// pages, the described memory behind a table); `size`: the size passed
// with the tree (0 for none).  A valid tree passes the layout's reading
// above and libfdt's full check.  A tree that lies only 4-byte aligned is
// judged as an 8-byte-aligned copy of its `totalsize` bytes.
verdict judge(uint32_t address, uint32_t size, uint64_t readable) {
  if ((address & 3) != 0 || readable < sizeof(fdt_header)) return verdict::bad_header;
  std::vector<uint64_t> aligned;
  const void *tree = reinterpret_cast<const void *>(uintptr_t{address});
  if ((address & 7) != 0) {
    const uint32_t total = cell(static_cast<const uint8_t *>(tree) + 4);
    if (total > readable) return verdict::bad_structure;
    const size_t bytes = std::max<size_t>(total, sizeof(fdt_header));
    aligned.resize((bytes + 7) / 8);
    std::memcpy(aligned.data(), tree, bytes);
    tree = aligned.data();
  }
  if (fdt_check_header(tree) != 0) return verdict::bad_header;
  const uint32_t total = fdt_totalsize(tree);
  if (size != 0 && size < total) return verdict::truncated;
  if (total > (size != 0 ? size : readable)) return verdict::bad_structure;
  if (!layout_sound(static_cast<const uint8_t *>(tree), total)) return verdict::bad_structure;
  if (fdt_check_full(tree, total) != 0) return verdict::bad_structure;
  return verdict::valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::control c(data, size, control_bytes);
  if (c.payload_size() > largest_blob) return 0;
  const std::vector<uint8_t> blob(c.payload(), c.payload() + c.payload_size());
  fuzz::reset_stub_globals();

  fake::config cfg;
  cfg.arena_pages = arena_pages;
  cfg.descriptor_size = c.byte(2) == 0 ? 48 : 40 + c.byte(2) % 89;
  const uint8_t flags = c.byte(6);
  const bool large_firmware = (flags & 64) != 0;
  const uint64_t firmware_region_pages = large_firmware ? large_firmware_pages : firmware_pages;
  cfg.layout.push_back({EfiConventionalMemory, arena_pages - fake::firmware_table_pages() - firmware_region_pages});
  cfg.layout.push_back({EfiACPIReclaimMemory, firmware_region_pages});
  fake::firmware fw(cfg);
  fw.install();
  current = &fw;
  const uint64_t firmware_memory =
      fw.arena_base() + fw.arena_size() - (fake::firmware_table_pages() + firmware_region_pages) * 4096;
  // Described and readable from the firmware's memory on: its own region
  // and the fake's tables behind it, up to the arena's end.
  const uint64_t arena_end = fw.arena_base() + fw.arena_size();

  for (const size_t at : {size_t{16}, size_t{24}}) {
    const uint8_t type = c.byte(at) % 16;
    if (type == 0 && c.byte(at + 1) == 0) continue;
    const uint64_t attribute = (c.byte(at + 1) & 1 ? EFI_MEMORY_RUNTIME : 0) | (c.byte(at + 1) & 2 ? EFI_MEMORY_UC : EFI_MEMORY_WB);
    // Never adjacent to the arena, whose end bounds what the tests read.
    const uint64_t start = arena_end + 0x1000000 + (uint64_t{c.byte(at + 2)} | uint64_t{c.byte(at + 3)} << 8) * 0x10000;
    const uint64_t pages = c.byte(at + 1) & 4 ? (uint64_t{1} << 40) : 1 + (c.byte(at + 4) | c.byte(at + 5) << 8);
    fw.add_descriptor(type == EfiConventionalMemory ? EfiReservedMemoryType : static_cast<EFI_MEMORY_TYPE>(type),
                      start, pages, attribute);
  }

  efi::opt_novamap = flags & 1;
  efi::runtime_nx_data = (flags >> 1) & 1;
  if (flags & 4) fw.virtual_map_status = EFI_UNSUPPORTED;
  efi::opt_disable_early_pci_dma = (flags >> 3) & 1;
  if (flags & 16) efi::runtime_map_base = 0x20000000u + c.word(12) % 0x7f000000u;
  const std::string long_line(1023, 'a');
  const char *cmdline = nullptr;
  switch (c.byte(7) % 4) {
    case 0: cmdline = "console=ttyAMA0 root=/dev/vda"; break;
    case 1: cmdline = nullptr; break;
    case 2: cmdline = ""; break;
    default: cmdline = long_line.c_str(); break;
  }
  const uint64_t initrd_address = c.word(8);
  const uint64_t initrd_size = c.word(12);

  // The source.
  const int kind = c.byte(0) % 3;
  uint32_t source = 0, source_size = 0;
  verdict expected = verdict::valid;
  uint64_t file_pages = 0;
  if (kind == 0 && !blob.empty()) {
    EFI_PHYSICAL_ADDRESS at = 0;
    file_pages = (blob.size() + 4095) / 4096;
    fuzz::require(fw.system_table()->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, file_pages, &at) ==
                      EFI_SUCCESS,
                  "pages for the file");
    std::memcpy(reinterpret_cast<void *>(at), blob.data(), blob.size());
    source = static_cast<uint32_t>(at);
    const uint32_t shorter = c.byte(1);
    source_size = static_cast<uint32_t>(blob.size()) - (shorter < blob.size() ? shorter : 0);
    expected = judge(source, source_size, file_pages * 4096);
  } else if (kind == 1 && !blob.empty()) {
    const uint64_t region = firmware_region_pages * 4096;
    const uint64_t back = std::min<uint64_t>(c.byte(1), region - std::min<uint64_t>(blob.size(), region));
    const uint64_t at = large_firmware ? firmware_memory + c.byte(1) % 8
                                       : firmware_memory + region - std::min<uint64_t>(blob.size(), region) - back;
    std::memcpy(reinterpret_cast<void *>(at), blob.data(), std::min<uint64_t>(blob.size(), region));
    fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(at));
    uint32_t table_size = 77;
    bool copied = false;
    void *tree = efi::find_configuration_devicetree(&table_size, &copied);
    const verdict v = judge(static_cast<uint32_t>(at), 0, arena_end - at);
    const std::string invalid = "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n";
    fuzz::require((tree != nullptr) == (v == verdict::valid),
                  "the firmware's tree is used exactly when valid");
    fuzz::require(fw.plain_output() == (tree != nullptr ? "" : invalid), "the firmware tree's line", fw.plain_output());
    fuzz::require(copied == (tree != nullptr && (at & 7) != 0), "a tree only 4-byte aligned is read from a copy");
    fuzz::require(fw.live_allocations().size() == (copied ? 1u : 0u), "the bounds check frees its map",
                  fw.leak_report());
    if (tree != nullptr) {
      fuzz::require(table_size == fdt_totalsize(tree), "the table's size is its totalsize");
      if (copied) {
        const uint32_t total = cell(reinterpret_cast<const uint8_t *>(at) + 4);
        std::vector<uint64_t> aligned((total + 7) / 8);
        std::memcpy(aligned.data(), reinterpret_cast<const void *>(at), total);
        fuzz::require(contents(tree) == contents(aligned.data()), "the copy holds the firmware's tree");
      }
      source = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
      source_size = table_size;
      expected = v;
    }
    fw.clear_output();
  }
  const auto before = fw.live_allocations();

  real_get_memory_map = fw.system_table()->BootServices->GetMemoryMap;
  real_exit = fw.system_table()->BootServices->ExitBootServices;
  fw.system_table()->BootServices->GetMemoryMap = bent_get_memory_map;
  fw.system_table()->BootServices->ExitBootServices = exit_after_map_change;
  bends = map_bends{};
  bends.too_small_stride_0 = (flags & 32) != 0;
  stale_regions = 0;
  stale_base = arena_end + 0x100000;
  const uint8_t exit_script = c.byte(3) % 4;
  if (exit_script == 1) {
    stale_regions = c.byte(4) % 12;
    if (stale_regions == 0) fw.fail(service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    switch (c.byte(5) % 5) {
      case 1: bends.bend_retry_stride = true, bends.retry_stride = 0; break;
      case 2: bends.bend_retry_stride = true, bends.retry_stride = 8; break;
      case 3: bends.bend_retry_stride = true, bends.retry_stride = 39; break;
      case 4: bends.retry_extra = 8 + c.byte(5) / 5 * 8; break;
      default: break;
    }
  } else if (exit_script == 2) {
    fw.fail(service::ExitBootServices, 1, EFI_INVALID_PARAMETER, 2);
  } else if (exit_script == 3) {
    fw.fail(service::ExitBootServices, 1, EFI_DEVICE_ERROR);
  }
  // (A failing FreePool keeps its buffer by definition: not among them.)
  const uint8_t failing = c.byte(30) % 4;
  const service failing_service[] = {service::count, service::AllocatePool, service::AllocatePages,
                                     service::GetMemoryMap};
  uint32_t failing_call = 0;
  if (failing != 0) {
    failing_call = fw.calls(failing_service[failing]) + c.byte(31) % 6 + 1;
    fw.fail(failing_service[failing], failing_call, EFI_OUT_OF_RESOURCES);
  }

  // The source as the hand-over finds it: a firmware's tree may reach into
  // the firmware's own tables, which change on the way (configuration
  // tables installed, pointers converted for the virtual map).
  std::map<node_key, std::map<std::string, std::string>> source_contents;
  if (source != 0 && expected == verdict::valid)
    source_contents = contents(reinterpret_cast<const void *>(uintptr_t{source}));

  uint32_t new_tree = 0;
  bool exit_attempted = false;
  const EFI_STATUS status = efi::finalize_devicetree_and_exit(fw.image_handle(), &new_tree, initrd_address,
                                                              initrd_size, cmdline, source, source_size,
                                                              &exit_attempted);
  fw.system_table()->BootServices->GetMemoryMap = real_get_memory_map;
  fw.system_table()->BootServices->ExitBootServices = real_exit;
  const std::string output = fw.plain_output();

  fuzz::require(exit_attempted == (fw.calls(service::ExitBootServices) != 0), "the exit attempt is reported");
  fuzz::require(fw.calls_after_exit.empty() && fw.calls_after_exit_attempt.empty(),
                "no boot service after an ExitBootServices call");
  const auto live = fw.live_allocations();
  if (!exit_attempted) {
    fuzz::require(status != EFI_SUCCESS, "no success without an exit");
    // Everything the hand-over took is given back.
    fuzz::require(live.size() == before.size(), "a failure before the exit releases everything", fw.leak_report());
  } else if (status != EFI_SUCCESS) {
    fuzz::require(status == EFI_LOAD_ERROR, "a failed exit is a load error");
    fuzz::require(live.size() == before.size() + 3, "after a failed exit the tree and both maps remain",
                  fw.leak_report());
  } else {
    fuzz::require(fw.boot_services_exited(), "success means boot services have ended");
    fuzz::require(live.size() == before.size() + 3, "the tree and both maps stay for the kernel", fw.leak_report());
  }

  // The source's verdict, unless a failing service decided first.
  const bool service_failed = failing != 0 && fw.calls(failing_service[failing]) >= failing_call;
  const std::string exiting = "EFI stub: Exiting boot services...\n";
  const std::string unable = "EFI stub: ERROR: Unable to construct new device tree.\n";
  if (source != 0 && expected != verdict::valid && !service_failed) {
    const char *line = expected == verdict::truncated ? "EFI stub: ERROR: Truncated device tree! foo!\n"
                                                      : "EFI stub: ERROR: Device Tree header not valid!\n";
    fuzz::require(status == EFI_LOAD_ERROR && output == exiting + line + unable, "an invalid source is refused",
                  output);
  }
  const bool plain_exit = exit_script == 0 && !service_failed;
  if (plain_exit && expected == verdict::valid)
    fuzz::require(status == EFI_SUCCESS && output == exiting, "a valid source boots", output);
  if (status != EFI_SUCCESS) return 0;

  // The new tree.
  const void *tree = reinterpret_cast<const void *>(uintptr_t{new_tree});
  fuzz::require(fdt_check_full(tree, new_tree_bytes) == 0, "the new tree passes the full check");
  fuzz::require(fdt_totalsize(tree) < new_tree_bytes, "the new tree is packed");
  fuzz::require(fdt_num_mem_rsv(tree) == 0, "no reservations are handed over");
  const auto out = contents(tree);
  if (source != 0) {
    for (const auto &[key, properties] : source_contents) {
      const auto found = out.find(key);
      fuzz::require(found != out.end(), "every node of the source is kept", shown(key));
      if (is_chosen(key)) continue;
      if (found->second != properties) {
        std::string differing;
        for (const auto &[name, value] : properties) {
          const auto kept = found->second.find(name);
          if (kept == found->second.end() || kept->second != value)
            differing += " " + name + "=\"" + printable(value) + "\" became \"" +
                         (kept == found->second.end() ? std::string("<none>") : printable(kept->second)) + "\"";
        }
        fuzz::fault("the properties of the source are kept", shown(key) + differing);
      }
    }
  } else {
    const auto &root = out.at(node_key{""});
    fuzz::require(root.count("#address-cells") && big_endian(root.at("#address-cells")) == 2 &&
                      root.count("#size-cells") && big_endian(root.at("#size-cells")) == 2,
                  "a generated root has cells of 2");
    fuzz::require(out.size() == 2 && out.count(node_key{"", "chosen"}), "a generated tree has only /chosen");
  }
  const int chosen_node = fdt_path_offset(tree, "/chosen");
  fuzz::require(chosen_node >= 0, "/chosen exists");
  // The /chosen node that a path lookup finds, as the kernel's will: a
  // source may hold more than one.
  std::map<std::string, std::string> chosen;
  add_properties(tree, chosen_node, chosen);
  auto value = [&](const char *name) { return chosen.count(name) ? chosen.at(name) : std::string("<none>"); };
  if (cmdline != nullptr && *cmdline != 0)
    fuzz::require(value("bootargs") == std::string(cmdline, std::strlen(cmdline) + 1), "bootargs is the command line",
                  "\"" + printable(value("bootargs")) + "\" for \"" + printable(cmdline) + "\"");
  if (initrd_size != 0) {
    fuzz::require(value("tovir,initrd-start").size() == 8 && big_endian(value("tovir,initrd-start")) == initrd_address &&
                      big_endian(value("tovir,initrd-end")) == initrd_address + initrd_size,
                  "the initrd range");
  }
  fuzz::require(big_endian(value("tovir,uefi-system-table")) == reinterpret_cast<uintptr_t>(fw.system_table()),
                "the system table");
  const uint64_t map_start = big_endian(value("tovir,uefi-mmap-start"));
  const uint64_t map_size = big_endian(value("tovir,uefi-mmap-size"));
  const uint64_t stride = big_endian(value("tovir,uefi-mmap-desc-size"));
  fuzz::require(value("tovir,uefi-mmap-start").size() == 8 && value("tovir,uefi-mmap-size").size() == 4,
                "memory-map properties of their lengths");
  fuzz::require(stride == cfg.descriptor_size && big_endian(value("tovir,uefi-mmap-desc-ver")) == 1,
                "the map's stride and version as the firmware reported them");
  const auto firmware_map = fw.memory_map();
  fuzz::require(map_size == firmware_map.size() * stride, "the map's size as the firmware reported it");
  std::vector<EFI_MEMORY_DESCRIPTOR> final_map;
  for (uint64_t offset = 0; offset < map_size; offset += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, reinterpret_cast<const uint8_t *>(map_start) + offset, sizeof d);
    final_map.push_back(d);
  }
  size_t runtime = 0;
  for (size_t i = 0; i < final_map.size(); ++i) {
    const EFI_MEMORY_DESCRIPTOR &d = final_map[i];
    fuzz::require(d.PhysicalStart == firmware_map[i].PhysicalStart && d.NumberOfPages == firmware_map[i].NumberOfPages,
                  "the final map is the firmware's");
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    ++runtime;
    if (efi::opt_novamap)
      fuzz::require(d.VirtualStart == d.PhysicalStart, "unmapped runtime regions keep their addresses");
    else if (flags & 4)
      fuzz::require(d.VirtualStart == 0, "a refused mapping leaves VirtualStart 0");
    else if (efi::runtime_nx_data)
      fuzz::require(d.VirtualStart == d.PhysicalStart, "non-executable runtime data keep their addresses");
  }
  if (efi::opt_novamap) {
    fuzz::require(fw.virtual_map_calls.empty(), "no mapping with novamap");
  } else {
    fuzz::require(fw.virtual_map_calls.size() == 1, "one SetVirtualAddressMap");
    const auto &call = fw.virtual_map_calls[0];
    fuzz::require(call.descriptor_size == stride && call.map_size == runtime * stride,
                  "the runtime map holds the runtime descriptors");
    uint64_t previous_end = 0;
    for (size_t offset = 0, i = 0; offset < call.map_size; offset += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, call.map.data() + offset, sizeof d);
      while (i < final_map.size() && (final_map[i].Attribute & EFI_MEMORY_RUNTIME) == 0) ++i;
      fuzz::require(i < final_map.size() && d.PhysicalStart == final_map[i].PhysicalStart,
                    "runtime descriptors in map order");
      ++i;
      if (!efi::runtime_nx_data) {
        fuzz::require(d.VirtualStart >= previous_end && (d.VirtualStart & 0xffff) == (d.PhysicalStart & 0xffff),
                      "runtime regions packed upward, each keeping its 64 KiB offset");
        previous_end = d.VirtualStart + (d.NumberOfPages << 12);
      }
    }
  }
  return 0;
}
