// The whole run order against the fake firmware: a successful boot, every
// failure path with its lines, status and releases, and the choices made on
// the way (devicetree source, Secure Boot, firmware property tables).
#include "efi/stub.h"

#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "efi/cpu_state.h"
#include "efi/firmware.h"
#include "tests/host/efi/dtc.h"
#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_files.h"

namespace {

using fake::service;

constexpr uint64_t firmware_pages = 512;  // 2 MiB at the arena's start: the firmware's own devicetree

const char *firmware_dts = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };
  chosen { stdout-path = "/pl011@9000000"; };
  firmware-node { };
};
)";

const char *file_dts = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  file-node { };
};
)";

fake::config boot_config() {
  fake::config cfg;
  cfg.arena_pages = 0x6000;  // 96 MiB
  cfg.layout.push_back({EfiACPIReclaimMemory, firmware_pages});
  return cfg;
}

class run_order_test : public ::testing::Test {
 protected:
  run_order_test() : fw(boot_config()) {
    reset_stub_globals();
    fw.install();
    firmware_tree = compile_dts(firmware_dts);
    std::memcpy(reinterpret_cast<void *>(fw.arena_base()), firmware_tree.data(), firmware_tree.size());
    fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(fw.arena_base()));
    volume.files[u"board.dtb"].data = compile_dts(file_dts);
  }
  ~run_order_test() override { reset_stub_globals(); }

  EFI_STATUS boot(std::u16string_view options) {
    fw.set_load_options(options);
    handover = {0x11111111, 0x22222222, 0x33333333};
    return efi::run_stub(fw.image_handle(), fw.system_table(), &handover);
  }

  void *tree() const { return reinterpret_cast<void *>(uintptr_t{handover.devicetree}); }
  bool tree_has(const char *path) const { return fdt_path_offset(tree(), path) >= 0; }
  std::string chosen(const char *name) const {
    int length = 0;
    const void *value = fdt_getprop(tree(), fdt_path_offset(tree(), "/chosen"), name, &length);
    return value == nullptr ? "<none>" : std::string(static_cast<const char *>(value), length);
  }

  // Allocations still live, as "pool SIZE" / "pages SIZE", sorted.
  std::vector<std::string> live() const {
    std::vector<std::string> out;
    for (const auto &a : fw.live_allocations())
      out.push_back((a.kind == fake::allocation::pool ? "pool " : "pages ") + std::to_string(a.size));
    std::sort(out.begin(), out.end());
    return out;
  }

  uint32_t free_pages_at(uint64_t address) const {
    uint32_t n = 0;
    for (const auto &c : fw.memory_calls)
      if (c.which == service::FreePages && c.address == address) ++n;
    return n;
  }

  fake::firmware fw;
  fake::volume volume{fw};
  std::vector<uint8_t> firmware_tree;
  efi::boot_core_handover handover{};
};

const char *entry_line = "EFI stub: Entering in SVC mode with MMU disabled\n";

TEST_F(run_order_test, BootWithTheFirmwareTree) {
  ASSERT_EQ(boot(u"console=ttyAMA0 root=/dev/vda"), EFI_SUCCESS);
  EXPECT_EQ(fw.plain_output(), std::string(entry_line) +
                                   "EFI stub: Booting Tovir Kernel...\n"
                                   "EFI stub: Using DTB from configuration table\n"
                                   "EFI stub: Exiting boot services...\n");
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_TRUE(fw.calls_after_exit.empty());

  // The kernel goes 0x8000 above a 2 MiB boundary, inside the kept region.
  EXPECT_EQ(handover.destination % 0x200000, 0x8000u);
  ASSERT_EQ(fdt_check_header(tree()), 0);
  EXPECT_EQ(handover.devicetree_size, fdt_totalsize(tree()));
  EXPECT_TRUE(tree_has("/firmware-node"));
  EXPECT_EQ(chosen("bootargs"), std::string("console=ttyAMA0 root=/dev/vda", 30));
  EXPECT_EQ(chosen("stdout-path"), std::string("/pl011@9000000", 15));

  // Tables for the kernel: processor state with both pairs, empty
  // memory reservations.
  const auto *cpu = static_cast<const efi::cpu_state_record *>(fw.config_table(efi::CPU_STATE_RECORD_GUID));
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->entry_cpsr, fake::processor.cpsr);
  EXPECT_EQ(cpu->handover_cpsr, fake::processor.cpsr);
  EXPECT_EQ(cpu->handover_sctlr, fake::processor.sctlr);
  const auto *memreserve = static_cast<const efi::memreserve_table *>(fw.config_table(efi::MEMRESERVE_CONFIG_TABLE_GUID));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(memreserve->size, 0);
  EXPECT_EQ(memreserve->count, 0);
  EXPECT_EQ(memreserve->next, 0u);

  // What stays: the 32 MiB region, the 2 MiB tree, the final map, the
  // runtime map, the command line, the two tables' records.
  const auto expected = std::vector<std::string>{"pages 2097152", "pages 33554432", "pool 1280", "pool 1280",
                                                 "pool 16",       "pool 16",        "pool 30"};
  EXPECT_EQ(live(), expected);
  bool region_found = false;
  for (const auto &a : fw.live_allocations()) {
    EXPECT_EQ(a.memory_type, EfiLoaderData);
    if (a.size == 0x2000000) {
      region_found = true;
      EXPECT_EQ(a.address, handover.destination - 0x5000u);
    }
  }
  EXPECT_TRUE(region_found);
  EXPECT_EQ(free_pages_at(fw.arena_base()), 0u) << "the firmware's tree is never released";
}

TEST_F(run_order_test, WrongSignatureIsRefusedSilently) {
  fw.system_table()->Hdr.Signature ^= 1;
  EXPECT_EQ(boot(u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::system_table, fw.system_table());
  EXPECT_EQ(fw.output(), "");
  EXPECT_TRUE(fw.call_log().empty());
  fw.system_table()->Hdr.Signature ^= 1;
}

struct failure_case {
  const char *what;
  std::u16string options;
  void (*arrange)(fake::firmware &, fake::volume &);
  EFI_STATUS status;
  std::string lines;               // after the processor line
  std::vector<std::string> stays;  // allocations left behind
};

TEST_F(run_order_test, FailedStepsReleaseWhatTheyTook) {
  const std::vector<std::string> cpu_record{"pool 16"};
  const std::vector<std::string> both_tables{"pool 16", "pool 16"};
  const std::string booting = "EFI stub: Booting Tovir Kernel...\n";
  const std::string exiting = "EFI stub: Exiting boot services...\n";
  const std::string update_failed = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
  const failure_case cases[] = {
      {"processor without LPAE", u"x", [](fake::firmware &, fake::volume &) { fake::processor.id_mmfr0 = 0x4; },
       EFI_UNSUPPORTED, "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n", {}},
      {"loaded image", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::HandleProtocol, 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get loaded image protocol\n", cpu_record},
      {"command line", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", cpu_record},
      {"options", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePool, 3, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse options\n", cpu_record},
      {"placement", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePool, 4, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES,
       booting + "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
                 "EFI stub: ERROR: Failed to relocate kernel\n",
       cpu_record},
      {"devicetree file", u"dtb=missing.dtb", [](fake::firmware &, fake::volume &) {}, EFI_NOT_FOUND,
       booting + "EFI stub: ERROR: Failed to open file: missing.dtb\nEFI stub: ERROR: Failed to load device tree!\n",
       cpu_record},
      {"new tree, firmware's source", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
       EFI_LOAD_ERROR,
       booting + "EFI stub: Using DTB from configuration table\n" + exiting +
           "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" + update_failed,
       both_tables},
      {"new tree, file source", u"dtb=board.dtb",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePages, 3, EFI_OUT_OF_RESOURCES); },
       EFI_LOAD_ERROR,
       booting + "EFI stub: Using DTB from command line\n" + exiting +
           "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" + update_failed,
       both_tables},
      {"file that is no devicetree", u"dtb=bad.dtb",
       [](fake::firmware &, fake::volume &v) { v.files[u"bad.dtb"].data = std::vector<uint8_t>(64, 0x42); },
       EFI_LOAD_ERROR,
       booting + "EFI stub: Using DTB from command line\n" + exiting +
           "EFI stub: ERROR: Device Tree header not valid!\n"
           "EFI stub: ERROR: Unable to construct new device tree.\n" +
           update_failed,
       both_tables},
      {"final map read", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePool, 7, EFI_OUT_OF_RESOURCES); },
       EFI_LOAD_ERROR,
       booting + "EFI stub: Using DTB from configuration table\n" + exiting +
           "EFI stub: ERROR: Exit boot services failed.\n" + update_failed,
       both_tables},
      // After a refused ExitBootServices no boot service may be called:
      // nothing is printed or released any more.
      {"exit refused", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::ExitBootServices, 1, EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR, booting + "EFI stub: Using DTB from configuration table\n" + exiting,
       {"pages 2097152", "pages 33554432", "pool 1280", "pool 1280", "pool 16", "pool 16", "pool 2"}},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.~firmware();
    new (&fw) fake::firmware(boot_config());
    reset_stub_globals();
    fw.install();
    std::memcpy(reinterpret_cast<void *>(fw.arena_base()), firmware_tree.data(), firmware_tree.size());
    fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(fw.arena_base()));
    volume.~volume();
    new (&volume) fake::volume(fw);
    volume.files[u"board.dtb"].data = compile_dts(file_dts);
    c.arrange(fw, volume);

    EXPECT_EQ(boot(c.options), c.status);
    EXPECT_EQ(fw.plain_output(), entry_line + c.lines);
    EXPECT_EQ(live(), c.stays);
    EXPECT_EQ(handover.destination, 0x11111111u) << "no hand-over";
    EXPECT_EQ(free_pages_at(fw.arena_base()), 0u) << "the firmware's tree is never released";
    EXPECT_EQ(volume.open_handles, 0);
    // Released at most once: no release the firmware refused.
    for (const auto &call : fw.memory_calls)
      if (call.which == service::FreePages || call.which == service::FreePool) {
        EXPECT_EQ(call.status, EFI_SUCCESS);
      }
    const bool exit_tried = fw.calls(service::ExitBootServices) != 0;
    if (exit_tried) {
      EXPECT_TRUE(fw.calls_after_exit_attempt.empty());
    }
  }
}

TEST_F(run_order_test, DevicetreeSources) {
  struct source_case {
    const char *what;
    std::u16string options;
    bool secure_boot_on, firmware_tree_valid, firmware_tree_present;
    std::string lines;
    const char *node;  // a node that shows where the tree came from
  };
  const std::string booting = "EFI stub: Booting Tovir Kernel...\n";
  const std::string tail = "EFI stub: Exiting boot services...\n";
  const source_case cases[] = {
      {"file with Secure Boot off", u"dtb=board.dtb", false, true, true,
       booting + "EFI stub: Using DTB from command line\n" + tail, "/file-node"},
      {"file ignored with Secure Boot on", u"dtb=board.dtb", true, true, true,
       booting + "EFI stub: UEFI Secure Boot is enabled.\nEFI stub: ERROR: Ignoring DTB from command line.\n"
                 "EFI stub: Using DTB from configuration table\n" +
           tail,
       "/firmware-node"},
      {"quiet keeps errors only", u"quiet xdtb=board.dtb", true, true, true,
       "EFI stub: ERROR: Ignoring DTB from command line.\n", "/firmware-node"},
      {"no file named", u"console=ttyAMA0", false, true, true,
       booting + "EFI stub: Using DTB from configuration table\n" + tail, "/firmware-node"},
      {"firmware tree with a bad header", u"", false, false, true,
       booting + "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
                 "EFI stub: Generating empty DTB\n" +
           tail,
       "/chosen"},
      {"no tree at all", u"", false, true, false, booting + "EFI stub: Generating empty DTB\n" + tail, "/chosen"},
  };
  for (const source_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.~firmware();
    new (&fw) fake::firmware(boot_config());
    reset_stub_globals();
    fw.install();
    std::vector<uint8_t> blob = firmware_tree;
    if (!c.firmware_tree_valid) blob[0] ^= 1;
    std::memcpy(reinterpret_cast<void *>(fw.arena_base()), blob.data(), blob.size());
    if (c.firmware_tree_present) fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(fw.arena_base()));
    if (c.secure_boot_on) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    volume.~volume();
    new (&volume) fake::volume(fw);
    volume.files[u"board.dtb"].data = compile_dts(file_dts);

    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(fw.plain_output(), (c.options.starts_with(u"quiet") ? std::string(entry_line) : entry_line) + c.lines);
    EXPECT_TRUE(tree_has(c.node)) << c.node;
    if (std::string(c.node) == "/chosen") {
      EXPECT_FALSE(tree_has("/firmware-node"));
      EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(fdt_getprop(tree(), 0, "#address-cells", nullptr))), 2u);
    }
  }
}

TEST_F(run_order_test, FirmwarePropertyTables) {
  struct property_case {
    const char *what;
    std::optional<uint32_t> memory_protection;  // EFI_PROPERTIES_TABLE word at offset 8
    std::optional<uint32_t> runtime_supported;  // EFI_RT_PROPERTIES_TABLE word at offset 4
    std::u16string options;
    uint8_t novamap, nx;
    size_t virtual_map_calls;
  };
  const property_case cases[] = {
      {"neither table", std::nullopt, std::nullopt, u"", 0, 0, 1},
      {"SetVirtualAddressMap not offered", std::nullopt, 0x1b0 & ~0x80u, u"", 1, 0, 0},
      {"SetVirtualAddressMap offered", std::nullopt, 0x1b0, u"", 0, 0, 1},
      {"novamap option with the map offered", std::nullopt, 0x1b0, u"efi=novamap", 1, 0, 0},
      {"non-executable runtime data", 1u, std::nullopt, u"", 0, 1, 1},
      {"other protection bits", 0xfffffffeu, std::nullopt, u"", 0, 0, 1},
  };
  for (const property_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.~firmware();
    new (&fw) fake::firmware(boot_config());
    reset_stub_globals();
    fw.install();
    volume.~volume();
    new (&volume) fake::volume(fw);
    // The tables live in firmware memory at the arena's start.
    auto *words = reinterpret_cast<uint32_t *>(fw.arena_base());
    std::memset(words, 0, 64);
    if (c.memory_protection) {
      words[2] = *c.memory_protection;
      fw.install_table(EFI_PROPERTIES_TABLE_GUID, words);
    }
    if (c.runtime_supported) {
      words[8 + 1] = *c.runtime_supported;
      fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, words + 8);
    }
    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(efi::opt_novamap, c.novamap);
    EXPECT_EQ(efi::runtime_nx_data, c.nx);
    EXPECT_EQ(efi::runtime_map_base, 0x20000000u);
    EXPECT_EQ(fw.virtual_map_calls.size(), c.virtual_map_calls);
  }
}

TEST_F(run_order_test, MemoryReservationFailuresDoNotStopTheBoot) {
  fw.fail(service::AllocatePool, 5, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot(u"x"), EFI_SUCCESS);
  EXPECT_NE(fw.plain_output().find("EFI stub: ERROR: Failed to allocate memreserve entry!\n"), std::string::npos);
  EXPECT_EQ(fw.config_table(efi::MEMRESERVE_CONFIG_TABLE_GUID), nullptr);

  fw.~firmware();
  new (&fw) fake::firmware(boot_config());
  reset_stub_globals();
  fw.install();
  volume.~volume();
  new (&volume) fake::volume(fw);
  // The processor-state table is the first installation, this the second.
  fw.fail(service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot(u"x"), EFI_SUCCESS);
  EXPECT_NE(fw.plain_output().find("EFI stub: ERROR: Failed to install memreserve config table!\n"),
            std::string::npos);
  const auto left = live();
  EXPECT_EQ(std::count(left.begin(), left.end(), "pool 16"), 1) << "the unused record is freed";
}

TEST_F(run_order_test, HandoverSizeIsTheTreesTotalSize) {
  ASSERT_EQ(boot(u""), EFI_SUCCESS);
  const auto *header = static_cast<const uint8_t *>(tree());
  const uint32_t big_endian = uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
  EXPECT_EQ(handover.devicetree_size, big_endian);
  EXPECT_EQ(chosen("bootargs"), "<none>") << "an empty command line gives no bootargs";
}

}  // namespace
