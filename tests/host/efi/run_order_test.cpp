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
#include "tests/host/dtc.h"
#include "tests/host/efi/stub_fixture.h"
#include "efi/graphics.h"
#include "tests/host/fake_firmware/fake_files.h"
#include "tests/host/fake_firmware/fake_gop.h"
#include "tests/host/fake_firmware/fake_load_file2.h"
#include "tests/host/fake_firmware/fake_pci.h"

namespace {

using fake::service;

// Boots the stub from efi::run_stub to the hand-over on a fake firmware and checks console text,
// status, the devicetree and tables left for the kernel, and the allocations that remain. The
// fixture puts a compiled tree at the arena's start, registers it as configuration table and adds
// a FAT volume; boot() sets the command line and runs the stub. Table-driven tests rebuild
// firmware and volume before they arrange a case, because faults are numbered by service call
// since the firmware was made. A step that allocates or installs something new therefore shifts
// the numbers used for later steps.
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

// The reserved 2 MiB come first, so the firmware's tree sits at arena_base() and 94 MiB stay free
// for the 34 MiB kernel claim, the new tree and files.
fake::config boot_config() {
  fake::config cfg;
  cfg.arena_pages = 0x6000;  // 96 MiB
  cfg.layout.push_back({EfiACPIReclaimMemory, firmware_pages});
  return cfg;
}

class run_order_test : public stub_test {
 protected:
  // The tree is copied into firmware memory because the stub must find it through the
  // configuration table; firmware_tree keeps the compiled bytes so that fresh() need not compile
  // them again.
  run_order_test() : stub_test(boot_config()) {
    firmware_tree = compile_dts(firmware_dts);
    std::memcpy(reinterpret_cast<void *>(fw.arena_base()), firmware_tree.data(), firmware_tree.size());
    fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(fw.arena_base()));
    volume.files[u"board.dtb"].data = compile_dts(file_dts);
  }

  // Runs the stub once. The three marker values in handover let a failed run be told from a
  // completed one: if destination still reads 0x11111111, nothing was handed over.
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

  // Matches the start address of the call exactly and counts refused calls too; a release that
  // begins elsewhere in the same block is not seen.
  uint32_t free_pages_at(uint64_t address) const {
    uint32_t n = 0;
    for (const auto &c : fw.memory_calls)
      if (c.which == service::FreePages && c.address == address) ++n;
    return n;
  }

  // A fresh firmware for one more case of a table: the firmware's tree as
  // configuration table, the FAT volume with board.dtb.  Devices of the
  // previous case must be gone by now.
  void fresh() {
    // Replaces the firmware first, since the tree, the table entry and the volume are all put on
    // the new one. Tests that vary the tree itself call renew_firmware and renew_volume directly.
    renew_firmware();
    std::memcpy(reinterpret_cast<void *>(fw.arena_base()), firmware_tree.data(), firmware_tree.size());
    fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(fw.arena_base()));
    renew_volume();
    volume.files[u"board.dtb"].data = compile_dts(file_dts);
  }

  // A new, empty firmware with the stub's globals reset, and a new FAT
  // volume on it (made after whatever the case puts in firmware memory).
  void renew_firmware() {
    // The new object is built in the storage of the old one, so references to fw, such as the one
    // given to the volume, now mean the new firmware. Call counts, armed failures and allocations
    // start over with it.
    fw.~firmware();
    new (&fw) fake::firmware(boot_config());
    reset_stub_globals();
    fw.install();
  }
  void renew_volume() {
    volume.~volume();
    new (&volume) fake::volume(fw);
  }

  // The display-information block (its 64 bytes of runtime-services
  // data): how often it was freed before the firmware handed its address
  // out again; -1 when no block was taken.
  int display_block_frees() const {
    // Walks the recorded memory calls in two stages: find the first successful pool allocation of
    // 64 bytes of runtime-services data, then count the frees of its address.
    const auto &calls = fw.memory_calls;
    size_t i = 0;
    while (i < calls.size() && !(calls[i].which == service::AllocatePool && calls[i].memory_type == EfiRuntimeServicesData &&
                                 calls[i].count == 64 && calls[i].status == EFI_SUCCESS))
      ++i;
    if (i == calls.size()) return -1;
    const uint64_t block = calls[i].result;
    int frees = 0;
    // Starts behind the allocation itself, which would otherwise match the address and end the
    // walk at once.
    for (++i; i < calls.size(); ++i) {
      const bool allocation = calls[i].which == service::AllocatePool || calls[i].which == service::AllocatePages;
      // From here on the address belongs to another block, whose release must not be counted as a
      // second one of the display block.
      if (allocation && calls[i].status == EFI_SUCCESS && calls[i].result == block) break;
      // The status is not looked at, so a refused second free counts and gives 2.
      if (calls[i].which == service::FreePool && calls[i].address == block) ++frees;
    }
    return frees;
  }

  fake::volume volume{fw};
  std::vector<uint8_t> firmware_tree;
  efi::boot_core_handover handover{};
};

// Comes out before the options are parsed, so it appears even with quiet on the command line.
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
  // 29 characters and the NUL make 30; without the explicit length the string would end before the
  // NUL and not match.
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
  // The strings are in text order, which puts pool 1280 before pool 16. The 30-byte pool is the
  // command line with its NUL.
  EXPECT_EQ(live(), expected);
  bool region_found = false;
  for (const auto &a : fw.live_allocations()) {
    EXPECT_EQ(a.memory_type, EfiLoaderData);
    if (a.size == 0x2000000) {
      region_found = true;
      // The region starts 0x3000 above the 2 MiB boundary and the kernel 0x8000 above it, hence
      // 0x5000 between them.
      EXPECT_EQ(a.address, handover.destination - 0x5000u);
    }
  }
  EXPECT_TRUE(region_found);
  EXPECT_EQ(free_pages_at(fw.arena_base()), 0u) << "the firmware's tree is never released";
}

TEST_F(run_order_test, WrongSignatureIsRefusedSilently) {
  fw.system_table()->Hdr.Signature ^= 1;
  EXPECT_EQ(boot(u"x"), EFI_INVALID_PARAMETER);
  // The global is set before the signature is checked, so it holds the refused table.
  EXPECT_EQ(efi::system_table, fw.system_table());
  EXPECT_EQ(fw.output(), "");
  EXPECT_TRUE(fw.call_log().empty());
  fw.system_table()->Hdr.Signature ^= 1;
}

struct failure_case {
  const char *what;
  std::u16string options;
  // A plain function pointer, filled from captureless lambdas: a case reaches the firmware and
  // volume through its arguments, after fresh() has renewed them.
  void (*arrange)(fake::firmware &, fake::volume &);
  EFI_STATUS status;
  std::string lines;               // after the processor line
  std::vector<std::string> stays;  // allocations left behind
};

TEST_F(run_order_test, FailedStepsReleaseWhatTheyTook) {
  // The 16-byte processor record. The processor check comes before it is made, so a failure there
  // leaves nothing behind.
  const std::vector<std::string> cpu_record{"pool 16"};
  const std::vector<std::string> both_tables{"pool 16", "pool 16"};
  const std::string booting = "EFI stub: Booting Tovir Kernel...\n";
  const std::string exiting = "EFI stub: Exiting boot services...\n";
  const std::string update_failed = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
  // AllocatePages call 1 is the kernel claim. Call 2 is the new tree when the firmware's tree is
  // used, but the file's buffer with dtb=, which moves the new tree to call 3.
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
      // The stub's copy of a firmware tree that is only 4-byte aligned goes
      // back with the rest.
      {"new tree, firmware's source only 4-byte aligned", u"x",
       [](fake::firmware &fw, fake::volume &) {
         void *tree = reinterpret_cast<void *>(fw.arena_base());
         // Source and target overlap in all but four bytes, so memcpy would not do. The size is
         // read from the header before the move overwrites it.
         std::memmove(static_cast<uint8_t *>(tree) + 4, tree, fdt_totalsize(tree));
         fw.install_table(EFI_DTB_TABLE_GUID, static_cast<uint8_t *>(tree) + 4);
         // Still call 2, since the aligned copy is not taken with AllocatePages.
         fw.fail(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
       },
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
      // Its header passes fdt_check_header; its reservation map has no end.
      {"file whose reservation map has no end", u"dtb=bad.dtb",
       [](fake::firmware &, fake::volume &v) {
         v.files[u"bad.dtb"].data = with_unterminated_reservations(compile_dts(file_dts));
       },
       EFI_LOAD_ERROR,
       booting + "EFI stub: Using DTB from command line\n" + exiting +
           "EFI stub: ERROR: Device Tree header not valid!\n"
           "EFI stub: ERROR: Unable to construct new device tree.\n" +
           update_failed,
       both_tables},
      // The pools so far: processor state, command line, options copy,
      // placement map, the map read that bounds the firmware's tree,
      // memory reservation, first map.
      {"final map read", u"x",
       [](fake::firmware &fw, fake::volume &) { fw.fail(service::AllocatePool, 8, EFI_OUT_OF_RESOURCES); },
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
    // Must precede arrange: the failure numbers count from a new firmware, and arrange may replace
    // the table entry or add files.
    fresh();
    c.arrange(fw, volume);

    EXPECT_EQ(boot(c.options), c.status);
    EXPECT_EQ(fw.plain_output(), entry_line + c.lines);
    // In the refused-exit case the command line x stays as pool 2, one character and the NUL.
    EXPECT_EQ(live(), c.stays);
    EXPECT_EQ(handover.destination, 0x11111111u) << "no hand-over";
    EXPECT_EQ(free_pages_at(fw.arena_base()), 0u) << "the firmware's tree is never released";
    EXPECT_EQ(volume.open_handles, 0);
    // Released at most once: no release the firmware refused.
    for (const auto &call : fw.memory_calls)
      if (call.which == service::FreePages || call.which == service::FreePool) {
        EXPECT_EQ(call.status, EFI_SUCCESS);
      }
    // The check below applies only where the run got as far as trying to exit; earlier failures do
    // call services to clean up.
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
    // A tree that is not valid gets a damaged header; one that is not present still has its bytes
    // in memory, but no table entry leads to them.
    bool secure_boot_on, firmware_tree_valid, firmware_tree_present;
    std::string lines;
    const char *node;  // a node that shows where the tree came from
    uint32_t firmware_tree_offset = 0;  // from the arena's start
  };
  const std::string booting = "EFI stub: Booting Tovir Kernel...\n";
  const std::string tail = "EFI stub: Exiting boot services...\n";
  // A named file wins over the firmware's tree unless Secure Boot is on, and an empty tree is
  // generated when neither can be used. The quiet case writes xdtb= and still counts as naming a
  // file.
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
      {"firmware tree only 4-byte aligned", u"", false, true, true,
       booting + "EFI stub: Using DTB from configuration table\n" + tail, "/firmware-node", 4},
  };
  for (const source_case &c : cases) {
    SCOPED_TRACE(c.what);
    renew_firmware();
    std::vector<uint8_t> blob = firmware_tree;
    // Spoils the first byte of the header's magic number, 0xd0 becoming 0xd1.
    if (!c.firmware_tree_valid) blob[0] ^= 1;
    void *at = reinterpret_cast<void *>(fw.arena_base() + c.firmware_tree_offset);
    std::memcpy(at, blob.data(), blob.size());
    if (c.firmware_tree_present) fw.install_table(EFI_DTB_TABLE_GUID, at);
    // Without the variable the stub goes on as with Secure Boot off, which is how the other cases
    // run.
    if (c.secure_boot_on) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    renew_volume();
    volume.files[u"board.dtb"].data = compile_dts(file_dts);

    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(fw.plain_output(), (c.options.starts_with(u"quiet") ? std::string(entry_line) : entry_line) + c.lines);
    EXPECT_TRUE(tree_has(c.node)) << c.node;
    // The firmware's tree has a /chosen node as well, so its presence alone proves nothing; the
    // missing /firmware-node shows that the tree was generated.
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
  // Bit 0x80 of the runtime word stands for SetVirtualAddressMap: 0x1b0 without it is 0x130, and
  // the map is then not set. In the protection word only bit 0 counts, as 0xfffffffe with the
  // other 31 bits set has no effect.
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
    renew_firmware();
    renew_volume();
    // The tables live in firmware memory at the arena's start.
    auto *words = reinterpret_cast<uint32_t *>(fw.arena_base());
    // No devicetree is registered here, so the arena's start is free for the two tables.
    std::memset(words, 0, 64);
    if (c.memory_protection) {
      words[2] = *c.memory_protection;
      fw.install_table(EFI_PROPERTIES_TABLE_GUID, words);
    }
    if (c.runtime_supported) {
      // The second table starts at word 8, byte 32, clear of the first; its word 1 is byte offset
      // 4.
      words[8 + 1] = *c.runtime_supported;
      fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, words + 8);
    }
    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(efi::opt_novamap, c.novamap);
    EXPECT_EQ(efi::runtime_nx_data, c.nx);
    // This firmware offers no random numbers, so the base stays at its lowest value.
    EXPECT_EQ(efi::runtime_map_base, 0x20000000u);
    EXPECT_EQ(fw.virtual_map_calls.size(), c.virtual_map_calls);
  }
}

TEST_F(run_order_test, MemoryReservationFailuresDoNotStopTheBoot) {
  // After the processor state, command line, options copy, placement map
  // and the map read that bounds the firmware's tree.
  fw.fail(service::AllocatePool, 6, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot(u"x"), EFI_SUCCESS);
  EXPECT_NE(fw.plain_output().find("EFI stub: ERROR: Failed to allocate memreserve entry!\n"), std::string::npos);
  EXPECT_EQ(fw.config_table(efi::MEMRESERVE_CONFIG_TABLE_GUID), nullptr);

  renew_firmware();
  renew_volume();
  // The processor-state table is the first installation, this the second.
  fw.fail(service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot(u"x"), EFI_SUCCESS);
  EXPECT_NE(fw.plain_output().find("EFI stub: ERROR: Failed to install memreserve config table!\n"),
            std::string::npos);
  const auto left = live();
  // One is the processor record; a normal boot leaves two.
  EXPECT_EQ(std::count(left.begin(), left.end(), "pool 16"), 1) << "the unused record is freed";
}

TEST_F(run_order_test, HandoverSizeIsTheTreesTotalSize) {
  ASSERT_EQ(boot(u""), EFI_SUCCESS);
  const auto *header = static_cast<const uint8_t *>(tree());
  // Reads the total-size field by hand: devicetree headers are big-endian, and the field sits at
  // bytes 4 to 7. Bytes 00 20 00 00 would give 0x200000.
  const uint32_t big_endian = uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
  EXPECT_EQ(handover.devicetree_size, big_endian);
  EXPECT_EQ(chosen("bootargs"), "<none>") << "an empty command line gives no bootargs";
}

// edk2's ramfb modes (800x600 current).
const std::vector<fake::gop_mode> ramfb_modes = {{640, 480}, {800, 600}, {1024, 768}};
const std::string plain_boot = std::string(entry_line) +
                               "EFI stub: Booting Tovir Kernel...\n"
                               "EFI stub: Using DTB from configuration table\n"
                               "EFI stub: Exiting boot services...\n";

TEST_F(run_order_test, GraphicsStepNeverStopsTheBoot) {
  struct graphics_case {
    const char *what;
    std::vector<fake::gop_mode> modes;  // empty: no graphics handle at all
    bool table;                         // a display-information table for the kernel
    fake::gop_device::loss loss = fake::gop_device::loss::none;
    const char16_t *options = u"console=ttyAMA0";
  };
  const graphics_case cases[] = {
      {"no graphics handle", {}, false},
      {"a display with a framebuffer", ramfb_modes, true},
      // No usable device: the block is withdrawn again.
      {"a display without framebuffer", {{800, 600, PixelBltOnly}}, false},
      {"a display that loses its mode information in SetMode", ramfb_modes, false,
       fake::gop_device::loss::mode_information, u"video=efifb:mode=2"},
  };
  for (const graphics_case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Lives for one case: the display must be gone before fresh() destroys the firmware it is
    // attached to.
    std::optional<fake::gop_device> gop;
    // Makes 800x600 current: 1 % 3 is mode 1 of the three, and 1 % 1 is mode 0 of the single one.
    // The test for an empty list also keeps the modulo from dividing by zero.
    if (!c.modes.empty()) gop.emplace(fw, c.modes, 1 % c.modes.size(), true);
    // Strikes in SetMode, so that case also carries a video option that asks for another mode than
    // the current one.
    if (gop) gop->set_mode_loses = c.loss;

    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(fw.plain_output(), plain_boot) << "no graphics line";
    const auto *block = static_cast<const efi::display_info_block *>(fw.config_table(efi::DISPLAY_INFO_TABLE_GUID));
    EXPECT_EQ(block != nullptr, c.table);
    if (block != nullptr) {
      EXPECT_EQ(block->mode_width, 800u);
      EXPECT_EQ(block->mode_height, 600u);
    }
    // A block only when a graphics handle exists; freed once when unused.
    EXPECT_EQ(display_block_frees(), c.modes.empty() ? -1 : c.table ? 0 : 1);
    const auto left = live();
    EXPECT_EQ(std::count(left.begin(), left.end(), "pool 64"), c.table ? 1 : 0);
  }
}

TEST_F(run_order_test, FailuresAfterGraphicsWithdrawTheDisplayBlock) {
  struct withdraw_case {
    const char *what;
    std::u16string options;
    void (*arrange)(fake::firmware &);
    std::string error;  // the run order's own line
  };
  const withdraw_case cases[] = {
      // Pools so far: processor record, command line, options copy, display
      // block, handle list; the sixth is the placement's.
      {"placement", u"x", [](fake::firmware &fw) { fw.fail(service::AllocatePool, 6, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to relocate kernel\n"},
      {"devicetree file", u"dtb=missing.dtb", [](fake::firmware &) {}, "EFI stub: ERROR: Failed to load device tree!\n"},
      {"new tree, file source", u"dtb=board.dtb",
       [](fake::firmware &fw) { fw.fail(service::AllocatePages, 3, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
      {"new tree, firmware's source", u"x",
       [](fake::firmware &fw) { fw.fail(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
  };
  for (const withdraw_case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    fake::gop_device gop(fw, ramfb_modes, 1, true);
    // With a graphics handle present the stub makes two more pool allocations, the block and the
    // handle list, which is why placement fails at call 6 here and at call 4 in the failure table
    // above.
    c.arrange(fw);

    EXPECT_NE(boot(c.options), EFI_SUCCESS);
    const std::string output = fw.plain_output();
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
    EXPECT_EQ(fw.config_table(efi::DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_EQ(display_block_frees(), 1);
    for (const auto &call : fw.memory_calls)
      if (call.which == service::FreePages || call.which == service::FreePool) {
        EXPECT_EQ(call.status, EFI_SUCCESS) << "released twice or never taken";
      }
    const auto left = live();
    EXPECT_EQ(std::count(left.begin(), left.end(), "pool 64"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "pages 33554432"), 0);
  }
}

TEST_F(run_order_test, InitrdStep) {
  struct initrd_case {
    const char *what;
    std::u16string options;
    bool provider_fails;
    // Two calls for a load: one asks for the size, one fetches the bytes. A failing first call
    // ends the step, so it gives 1.
    size_t load_file_calls;
    bool in_tree;
    std::string line;  // between the devicetree choice and the exit; "" for none
  };
  const initrd_case cases[] = {
      {"loaded", u"x", false, 2, true, "EFI stub: Loaded initrd from TOVIR_EFI_INITRD_MEDIA_GUID device path\n"},
      {"noinitrd asks nothing", u"noinitrd", false, 0, false, ""},
      {"provider fails", u"x", true, 1, false, "EFI stub: ERROR: Failed to load initrd!\n"},
  };
  // 10001 bytes fill two pages and part of a third, so a length rounded to pages would be caught.
  std::vector<uint8_t> file(10001);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy shifted by a
  // few bytes shows up in the comparison.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const initrd_case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    fake::load_file2_provider provider(fw, file);
    if (c.provider_fails) provider.answers[1] = {EFI_DEVICE_ERROR, 0};

    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(provider.calls.size(), c.load_file_calls);
    EXPECT_EQ(fw.plain_output(), std::string(entry_line) +
                                     "EFI stub: Booting Tovir Kernel...\n"
                                     "EFI stub: Using DTB from configuration table\n" +
                                     c.line + "EFI stub: Exiting boot services...\n");
    EXPECT_EQ(chosen("tovir,initrd-start") != "<none>", c.in_tree);
    EXPECT_EQ(chosen("tovir,initrd-end") != "<none>", c.in_tree);
    if (c.in_tree) {
      const void *tree_blob = tree();
      const int chosen_node = fdt_path_offset(tree_blob, "/chosen");
      // Both properties are 64-bit big-endian values, which fdt64_ld turns into host order. The
      // end address is exclusive, so the difference is the length itself.
      const uint64_t first = fdt64_ld(static_cast<const fdt64_t *>(
                         fdt_getprop(tree_blob, chosen_node, "tovir,initrd-start", nullptr))),
                     last = fdt64_ld(static_cast<const fdt64_t *>(
                         fdt_getprop(tree_blob, chosen_node, "tovir,initrd-end", nullptr)));
      ASSERT_EQ(last - first, file.size());
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(first), file.data(), file.size()));
      // The limit is 512 MiB above the destination rounded down to 4 MiB: for a destination of
      // 0x40208000 that is 0x40000000 + 0x20000000 = 0x60000000. The ull suffix keeps the sum from
      // wrapping at 32 bits.
      EXPECT_LE(last, (handover.destination & ~0x3fffffu) + 0x20000000ull);
    } else {
      // 10001 bytes would have taken 3 pages, 12288 bytes.
      for (const auto &a : fw.live_allocations()) EXPECT_NE(a.size, 3 * EFI_PAGE_SIZE) << "no initrd pages stay";
    }
  }
}

// An initrd whose load delivers fewer bytes than its probe announced sits in
// pages claimed for the probed size; when the hand-over fails they go back
// by that size, not by the delivered one.
TEST_F(run_order_test, FailedHandOverReleasesTheInitrdByItsPages) {
  fake::load_file2_provider provider(fw, std::vector<uint8_t>(9000, 0x5a));  // three pages
  // 9000 bytes need three pages, since two hold 8192; the 8000 delivered would fit in two. A
  // release by the delivered size would leave one page behind and show up in live().
  provider.answers[2] = {EFI_SUCCESS, 8000, true};                            // two pages' worth
  // Placement, the initrd, then the new tree's 2 MiB.
  fw.fail(service::AllocatePages, 3, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot(u"x"), EFI_LOAD_ERROR);
  // Shows that the initrd was really loaded before the failure, so the list below is not free of
  // its pages merely for want of a load.
  EXPECT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(live(), (std::vector<std::string>{"pool 16", "pool 16"})) << "processor state and reservations only";
}

// EFI_RNG_PROTOCOL that answers the default algorithm (the runtime base's
// read) with four chosen bytes or a failure, and the raw algorithm (the
// seed) with 0x5a bytes.
struct fixed_rng {
  // Must stay the first member: get_rng gets a pointer to it and casts that back to the whole
  // struct.
  EFI_RNG_PROTOCOL protocol;
  uint8_t bytes[4];
  EFI_STATUS default_status;
  // Counts reads with the default algorithm only, refused ones included; the seed's raw reads
  // leave it alone.
  uint32_t default_reads;

  static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                   UINT8 *value) {
    auto *rng = reinterpret_cast<fixed_rng *>(self);
    // A null algorithm means the default one. The raw one is answered first, whatever
    // default_status says, so the seed does not disturb the count of the base's reads.
    if (algorithm != nullptr) {
      std::memset(value, 0x5a, length);
      return EFI_SUCCESS;
    }
    ++rng->default_reads;
    if (rng->default_status != EFI_SUCCESS) return rng->default_status;
    for (UINTN i = 0; i < length; ++i) value[i] = rng->bytes[i % 4];
    return EFI_SUCCESS;
  }
};

TEST_F(run_order_test, RuntimeBaseFromFirmwareRandom) {
  struct base_case {
    const char *what;
    uint8_t nokaslr;
    bool nx_data;  // EFI_PROPERTIES_TABLE with the non-executable data bit
    uint8_t bytes[4];
    EFI_STATUS status;
    uint32_t base;
    // None are expected when nokaslr or non-executable runtime data already fixes the base.
    uint32_t reads;
  };
  // The four bytes form a little-endian number r, and the results fit 0x20000000 + (0x7f000000 * r
  // >> 32). For r = 0x80000000 that adds 0x3f800000, giving 0x5f800000; 0xffffffff adds
  // 0x7effffff, giving 0x9effffff. Read as big-endian, the third case would give 0x2000003f.
  const base_case cases[] = {
      {"highest", 0, false, {0xff, 0xff, 0xff, 0xff}, EFI_SUCCESS, 0x9effffff, 1},
      {"lowest", 0, false, {0, 0, 0, 0}, EFI_SUCCESS, 0x20000000, 1},
      {"little-endian", 0, false, {0, 0, 0, 0x80}, EFI_SUCCESS, 0x5f800000, 1},
      {"read fails", 0, false, {0xff, 0xff, 0xff, 0xff}, EFI_DEVICE_ERROR, 0x20000000, 1},
      {"default nokaslr", 1, false, {0xff, 0xff, 0xff, 0xff}, EFI_SUCCESS, 0x20000000, 0},
      {"non-executable runtime data", 0, true, {0xff, 0xff, 0xff, 0xff}, EFI_SUCCESS, 0x20000000, 0},
  };
  for (const base_case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    fixed_rng rng{{nullptr, fixed_rng::get_rng}, {c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}, c.status, 0};
    fw.install_protocol(fw.create_handle(), EFI_RNG_PROTOCOL_GUID, &rng.protocol);
    // Last page of the firmware's 2 MiB, at offset 0x1ff000, well away from the devicetree that
    // fresh() puts at the start.
    auto *properties = reinterpret_cast<uint32_t *>(fw.arena_base() + (firmware_pages - 1) * EFI_PAGE_SIZE);
    if (c.nx_data) {
      std::memset(properties, 0, 16);
      properties[2] = 1;
      fw.install_table(EFI_PROPERTIES_TABLE_GUID, properties);
    }
    // Set after fresh(), which resets the stub's globals.
    efi::opt_nokaslr = c.nokaslr;

    ASSERT_EQ(boot(u"x"), EFI_SUCCESS);
    EXPECT_EQ(efi::runtime_map_base, c.base);
    EXPECT_EQ(rng.default_reads, c.reads);
    ASSERT_EQ(fw.virtual_map_calls.size(), 1u);
  }
}

TEST_F(run_order_test, PciQuiescingOnlyOnRequest) {
  struct pci_case {
    const char *what;
    std::u16string options;
    bool quiesced;
  };
  const pci_case cases[] = {
      {"not asked", u"console=ttyAMA0", false},
      {"asked", u"efi=disable_early_pci_dma", true},
      {"asked and declined", u"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
  };
  for (const pci_case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Made after fresh() and gone at the end of the pass, so they belong to the firmware in use.
    // Only nic is off bus 0, so it alone can lose its driver.
    fake::pci_device host(fw, 0, 0, 0x0600, 0x0007);
    fake::pci_device bridge(fw, 0, 1, 0x0604, 0x0007);
    fake::pci_device nic(fw, 1, 1, 0x0200, 0x0007);

    ASSERT_EQ(boot(c.options), EFI_SUCCESS);
    EXPECT_EQ(bridge.config16(0x04), c.quiesced ? 0x0003 : 0x0007);
    EXPECT_EQ(host.config16(0x04), 0x0007);
    EXPECT_TRUE(host.writes.empty());
    const bool nic_disconnected =
        std::find(fw.disconnected.begin(), fw.disconnected.end(), nic.handle()) != fw.disconnected.end();
    EXPECT_EQ(nic_disconnected, c.quiesced);
    // Quiescing needs boot services, so it must be finished before they are exited.
    EXPECT_TRUE(fw.calls_after_exit.empty());
  }
}

}  // namespace
