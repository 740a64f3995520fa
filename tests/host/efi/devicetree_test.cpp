// The devicetree handed to the kernel, the exit of boot services and the
// runtime mapping, against the fake firmware and dtc-made source trees.
#include "efi/devicetree.h"

#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/host/dtc.h"
#include "tests/host/efi/stub_fixture.h"

namespace {

using fake::service;

constexpr uint64_t firmware_pages = 64;  // firmware-owned memory for source trees

fake::config with_firmware_memory() {
  fake::config cfg;
  cfg.layout.push_back({EfiACPIReclaimMemory, firmware_pages});
  return cfg;
}

const char *board_dts = R"(/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/memreserve/ 0x49000000 0x2000;
/memreserve/ 0x4a000000 0x3000;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  compatible = "linux,dummy-virt";
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };
  chosen { bootargs = "old"; stdout-path = "/pl011@9000000"; tovir,initrd-start = <0 0x48000000>; };
  pl011@9000000 { compatible = "arm,pl011"; reg = <0 0x09000000 0 0x1000>; };
};
)";

class devicetree_test : public stub_test {
 protected:
  devicetree_test() : stub_test(with_firmware_memory()) {}

  // A fresh firmware (and stub globals) for the next case.
  void renew() {
    fw.~firmware();
    new (&fw) fake::firmware(with_firmware_memory());
    fw.install();
    reset_stub_globals();
  }

  // Copies a blob into firmware-owned memory (8-byte aligned) and returns
  // its 32-bit address.
  uint32_t place(const std::vector<uint8_t> &blob, uint32_t at = 0) {
    EXPECT_LE(at + blob.size(), firmware_pages * 4096);
    std::memcpy(reinterpret_cast<void *>(fw.arena_base() + at), blob.data(), blob.size());
    return static_cast<uint32_t>(fw.arena_base() + at);
  }

  EFI_STATUS finalize(uint32_t source, uint32_t source_size, const char *cmdline = "console=ttyAMA0 x",
                      uint64_t initrd = 0, uint64_t initrd_size = 0) {
    return efi::finalize_devicetree_and_exit(fw.image_handle(), &tree_address, initrd, initrd_size, cmdline, source,
                                             source_size, &exit_attempted);
  }

  void *tree() const { return reinterpret_cast<void *>(uintptr_t{tree_address}); }
  std::string chosen_string(const char *name) const {
    int length = 0;
    const void *value = fdt_getprop(tree(), fdt_path_offset(tree(), "/chosen"), name, &length);
    return value == nullptr ? "<none>" : std::string(static_cast<const char *>(value), length);
  }
  uint64_t chosen_number(const char *name) const {
    int length = 0;
    const auto *value =
        static_cast<const uint8_t *>(fdt_getprop(tree(), fdt_path_offset(tree(), "/chosen"), name, &length));
    if (value == nullptr) return ~0ull - 1;
    uint64_t n = 0;
    for (int i = 0; i < length; ++i) n = n << 8 | value[i];
    return n;
  }
  // The final memory map, as /chosen names it.
  std::vector<EFI_MEMORY_DESCRIPTOR> final_map() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    const auto *at = reinterpret_cast<const uint8_t *>(chosen_number("tovir,uefi-mmap-start"));
    const uint64_t stride = chosen_number("tovir,uefi-mmap-desc-size");
    for (uint64_t offset = 0; offset < chosen_number("tovir,uefi-mmap-size"); offset += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, at + offset, sizeof d);
      map.push_back(d);
    }
    return map;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map(size_t call = 0) const {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    const auto &c = fw.virtual_map_calls.at(call);
    for (size_t offset = 0; offset < c.map_size; offset += c.descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, c.map.data() + offset, sizeof d);
      map.push_back(d);
    }
    return map;
  }
  uint32_t tree_address = 0;
  bool exit_attempted = false;
};

TEST_F(devicetree_test, SourceTreeIsCopiedAndCompleted) {
  const auto blob = compile_dts(board_dts);
  const uint32_t source = place(blob);
  ASSERT_EQ(finalize(source, static_cast<uint32_t>(blob.size()), "console=ttyAMA0 x", 0x1f000000, 0x1000000),
            EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.plain_output(), "EFI stub: Exiting boot services...\n");
  EXPECT_TRUE(fw.calls_after_exit.empty());

  ASSERT_EQ(fdt_check_header(tree()), 0);
  EXPECT_LT(fdt_totalsize(tree()), 0x200000u) << "packed";
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  EXPECT_GE(fdt_path_offset(tree(), "/memory@40000000"), 0);
  EXPECT_GE(fdt_path_offset(tree(), "/pl011@9000000"), 0);
  EXPECT_EQ(chosen_string("bootargs"), std::string("console=ttyAMA0 x", 18));
  EXPECT_EQ(chosen_string("stdout-path"), std::string("/pl011@9000000", 15));
  EXPECT_EQ(chosen_string("tovir,initrd-start"), std::string("\0\0\0\0\x1f\0\0\0", 8));
  EXPECT_EQ(chosen_string("tovir,initrd-end"), std::string("\0\0\0\0\x20\0\0\0", 8));
  EXPECT_EQ(chosen_number("tovir,uefi-system-table"), reinterpret_cast<uint64_t>(fw.system_table()));
  EXPECT_EQ(chosen_string("tovir,uefi-mmap-start").size(), 8u);
  EXPECT_EQ(chosen_number("tovir,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(chosen_number("tovir,uefi-mmap-desc-ver"), 1u);
  // The map that /chosen names is the final one, as the firmware had it
  // when boot services ended.
  const auto map = final_map();
  EXPECT_EQ(map.size(), fw.memory_map().size());
  for (size_t i = 0; i < map.size() && i < fw.memory_map().size(); ++i)
    EXPECT_EQ(map[i].PhysicalStart, fw.memory_map()[i].PhysicalStart);

  // The source tree is the firmware's: untouched and never freed.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(uintptr_t{source}), blob.data(), blob.size()), 0);
  // What stays for the kernel: the tree, the final map, the runtime map.
  EXPECT_EQ(live(), (std::vector<std::string>{"pages 2097152", "pool 1280", "pool 1280"}));
}

TEST_F(devicetree_test, EmptyCommandLineAndNoInitrdKeepTheSourceProperties) {
  const auto blob = compile_dts(board_dts);
  for (const char *cmdline : {static_cast<const char *>(nullptr), ""}) {
    ASSERT_EQ(finalize(place(blob), 0, cmdline, 0x48000000, 0), EFI_SUCCESS);
    EXPECT_EQ(chosen_string("bootargs"), std::string("old", 4));
    EXPECT_EQ(chosen_number("tovir,initrd-start"), 0x48000000u);
    EXPECT_EQ(chosen_string("tovir,initrd-end"), "<none>");
    renew();
  }
}

TEST_F(devicetree_test, WithoutSourceATreeIsGenerated) {
  ASSERT_EQ(finalize(0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fdt_getprop(tree(), 0, "#address-cells", nullptr) != nullptr, true);
  EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(fdt_getprop(tree(), 0, "#address-cells", nullptr))), 2u);
  EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(fdt_getprop(tree(), 0, "#size-cells", nullptr))), 2u);
  std::vector<std::string> nodes;
  for (int node = fdt_next_node(tree(), 0, nullptr); node >= 0; node = fdt_next_node(tree(), node, nullptr))
    nodes.emplace_back(fdt_get_name(tree(), node, nullptr));
  EXPECT_EQ(nodes, std::vector<std::string>{"chosen"});
  EXPECT_EQ(chosen_string("bootargs"), "<none>");
  EXPECT_NE(chosen_number("tovir,uefi-mmap-size"), 0xffffffffu);
}

TEST_F(devicetree_test, SourceChecks) {
  const auto blob = compile_dts(board_dts);
  const auto size = static_cast<uint32_t>(blob.size());
  struct check_case {
    const char *what;
    bool corrupt;
    uint32_t size;
    const char *lines;  // after "Exiting boot services..."
  };
  const check_case cases[] = {
      {"no size given", false, 0, ""},
      {"size equal to totalsize", false, size, ""},
      {"one byte short", false, size - 1,
       "EFI stub: ERROR: Truncated device tree! foo!\nEFI stub: ERROR: Unable to construct new device tree.\n"},
      {"bad magic", true, size,
       "EFI stub: ERROR: Device Tree header not valid!\nEFI stub: ERROR: Unable to construct new device tree.\n"},
  };
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> source = blob;
    if (c.corrupt) source[0] ^= 0xff;
    const bool fails = *c.lines != 0;
    EXPECT_EQ(finalize(place(source), c.size), fails ? EFI_LOAD_ERROR : EFI_SUCCESS);
    EXPECT_EQ(fw.plain_output(), std::string("EFI stub: Exiting boot services...\n") + c.lines);
    if (fails) {
      EXPECT_EQ(fw.leak_report(), "") << "the new tree and the first map are released";
      EXPECT_FALSE(fw.boot_services_exited());
      fw.clear_output();
    } else {
      renew();
    }
  }
}

// Trees whose header passes fdt_check_header over a body that does not
// hold together: libfdt's editing calls would act on the bad offsets and
// counts (a reservation map without its end made fdt_open_into move a
// negative number of bytes).  They are refused as not valid, with the
// releases of a bad header.
std::vector<uint8_t> with_bad_structure_tag(std::vector<uint8_t> blob) {
  const uint32_t structure = fdt_off_dt_struct(blob.data());
  blob[structure + 3] = 0x0f;  // no such tag
  return blob;
}

// The first property's length set to `length`: 0xfffffff4 (-12) takes
// libfdt's step over the property back to its own tag, so that its walks,
// fdt_check_full among them, never end.
std::vector<uint8_t> with_first_property_length(std::vector<uint8_t> blob, uint32_t length) {
  const uint32_t structure = fdt_off_dt_struct(blob.data());
  for (uint32_t at = structure; at + 8 <= blob.size(); at += 4) {
    if (blob[at] == 0 && blob[at + 1] == 0 && blob[at + 2] == 0 && blob[at + 3] == FDT_PROP) {
      for (int i = 0; i < 4; ++i) blob[at + 4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
      break;
    }
  }
  return blob;
}

TEST_F(devicetree_test, SourcesFailingTheFullCheckAreNotValid) {
  const auto blob = compile_dts(board_dts);
  // A tree older than version 16 is not taken: libfdt's full check reads
  // through a null pointer on some of them.
  std::vector<uint8_t> version_15(blob);
  fdt_set_version(version_15.data(), 15);
  fdt_set_last_comp_version(version_15.data(), 2);
  // Version 16 with its names past the strings block's stated size: libfdt
  // reads them, but its copy of the tree would leave them behind.
  std::vector<uint8_t> version_16_short_strings(blob);
  fdt_set_version(version_16_short_strings.data(), 16);
  fdt_set_size_dt_strings(version_16_short_strings.data(), 0);
  const std::vector<uint8_t> sources[] = {with_unterminated_reservations(blob), with_bad_structure_tag(blob),
                                          version_15, with_first_property_length(blob, 0xfffffff4),
                                          version_16_short_strings};
  for (const auto &source : sources) {
    ASSERT_EQ(fdt_check_header(source.data()), 0);
    for (const uint32_t size : {static_cast<uint32_t>(source.size()), 0u}) {
      SCOPED_TRACE(size);
      EXPECT_EQ(finalize(place(source), size), EFI_LOAD_ERROR);
      EXPECT_EQ(fw.plain_output(),
                "EFI stub: Exiting boot services...\n"
                "EFI stub: ERROR: Device Tree header not valid!\n"
                "EFI stub: ERROR: Unable to construct new device tree.\n");
      EXPECT_EQ(fw.leak_report(), "");
      EXPECT_FALSE(exit_attempted);
      fw.clear_output();
    }
  }
}

TEST_F(devicetree_test, FailuresBeforeTheExitReleaseWhatTheyTook) {
  struct failure_case {
    const char *what;
    service which;
    uint32_t nth;
    EFI_STATUS status;
    EFI_STATUS result;
    const char *lines;
  };
  const failure_case cases[] = {
      {"first map read", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"},
      {"first map read, GetMemoryMap", service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"},
      {"2 MiB for the tree", service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
       "EFI stub: Exiting boot services...\nEFI stub: ERROR: Unable to allocate memory for new device tree.\n"},
      {"final map read", service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
       "EFI stub: Exiting boot services...\nEFI stub: ERROR: Exit boot services failed.\n"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.fail(c.which, fw.calls(c.which) + c.nth, c.status);
    EXPECT_EQ(finalize(0, 0), c.result);
    EXPECT_EQ(fw.plain_output(), c.lines);
    EXPECT_EQ(fw.leak_report(), "");
    EXPECT_FALSE(exit_attempted);
    fw.clear_output();
  }
}

TEST_F(devicetree_test, RefusedExitMakesNoFurtherBootServiceCall) {
  struct refusal_case {
    const char *what;
    std::vector<EFI_STATUS> answers;  // of ExitBootServices, in order
    uint32_t exit_calls, map_reads;   // ExitBootServices calls; GetMemoryMap calls after the first
  };
  const refusal_case cases[] = {
      {"device error", {EFI_DEVICE_ERROR}, 1, 0},
      {"stale key twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, 2, 1},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.what);
    renew();
    for (size_t i = 0; i < c.answers.size(); ++i) fw.fail(service::ExitBootServices, i + 1, c.answers[i]);
    EXPECT_EQ(finalize(0, 0), EFI_LOAD_ERROR);
    EXPECT_TRUE(exit_attempted);
    EXPECT_EQ(fw.calls(service::ExitBootServices), c.exit_calls);
    EXPECT_EQ(fw.plain_output(), "EFI stub: Exiting boot services...\n") << "the console is gone";
    EXPECT_TRUE(fw.calls_after_exit_attempt.empty());
    // The tree, the first map and the final map remain.
    EXPECT_EQ(live().size(), 3u);
  }
}

// ExitBootServices that first answers a stale key after the map gained a
// runtime region, as when an event ran between the read and the exit.
fake::firmware *retry_firmware = nullptr;
decltype(EFI_BOOT_SERVICES::ExitBootServices) real_exit = nullptr;
EFI_STATUS EFIAPI exit_after_map_change(EFI_HANDLE image, UINTN key) {
  static int calls = 0;
  if (++calls == 1) {
    retry_firmware->add_descriptor(EfiRuntimeServicesCode, 0x3f011000, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    return real_exit(image, key);  // the key is stale now
  }
  return real_exit(image, key);
}

TEST_F(devicetree_test, StaleMapKeyIsRetriedWithTheSameBuffer) {
  fw.add_descriptor(EfiRuntimeServicesData, 0x3f000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
  retry_firmware = &fw;
  real_exit = fw.system_table()->BootServices->ExitBootServices;
  fw.system_table()->BootServices->ExitBootServices = exit_after_map_change;
  const uint32_t pools_before = fw.calls(service::AllocatePool);
  ASSERT_EQ(finalize(0, 0), EFI_SUCCESS);
  fw.system_table()->BootServices->ExitBootServices = real_exit;
  EXPECT_EQ(fw.calls(service::ExitBootServices), 2u);
  EXPECT_EQ(fw.calls(service::AllocatePool) - pools_before, 2u) << "no allocation for the second read";
  EXPECT_EQ(fw.calls_after_exit_attempt, std::vector<service>{}) ;
  // The runtime map describes the second map: its three runtime regions,
  // each once, packed from 0x20000000.
  const auto runtime = virtual_map();
  ASSERT_EQ(runtime.size(), 3u);
  EXPECT_EQ(runtime[0].PhysicalStart, 0x3f000000u);
  EXPECT_EQ(runtime[0].VirtualStart, 0x20000000u);
  EXPECT_EQ(runtime[1].PhysicalStart, 0x3f011000u);
  EXPECT_EQ(runtime[1].VirtualStart, 0x20011000u);
  const auto map = final_map();
  EXPECT_EQ(map.size(), fw.memory_map().size()) << "/chosen names the map of the second read";
}

// The map read of the retry gets the checks of every map read: a stride
// of 0 would walk for ever, 8 would go to the kernel as the stride, and a
// map larger than the buffer would be walked past its end.  Each ends the
// exit with no second ExitBootServices and no other boot service.
fake::firmware *bent_firmware = nullptr;
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map = nullptr;
uint32_t bent_retry_stride = 0;
UINTN bent_retry_extra = 0;
EFI_STATUS EFIAPI get_memory_map_bent_after_exit(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                                 UINTN *descriptor, UINT32 *version) {
  const UINTN offered = *size;
  const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor, version);
  if (bent_firmware->calls(service::ExitBootServices) == 0 || status != EFI_SUCCESS) return status;
  if (bent_retry_stride != 0) *descriptor = bent_retry_stride;
  if (bent_retry_extra != 0) *size = offered + bent_retry_extra;
  if (bent_retry_stride == 0 && bent_retry_extra == 0) *descriptor = 0;
  return status;
}

TEST_F(devicetree_test, RetryMapReadIsCheckedLikeEveryMapRead) {
  struct retry_case {
    const char *what;
    uint32_t stride;  // 0 with extra 0: a stride of 0
    UINTN extra;
  };
  const retry_case cases[] = {
      {"stride 0", 0, 0},
      {"stride 8", 8, 0},
      {"map larger than the buffer", 0, 48},
  };
  for (const retry_case &c : cases) {
    SCOPED_TRACE(c.what);
    renew();
    bent_firmware = &fw;
    bent_retry_stride = c.stride;
    bent_retry_extra = c.extra;
    real_get_memory_map = fw.system_table()->BootServices->GetMemoryMap;
    fw.system_table()->BootServices->GetMemoryMap = get_memory_map_bent_after_exit;
    fw.fail(service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(finalize(0, 0), EFI_LOAD_ERROR);
    fw.system_table()->BootServices->GetMemoryMap = real_get_memory_map;
    EXPECT_TRUE(exit_attempted);
    EXPECT_EQ(fw.calls(service::ExitBootServices), 1u);
    EXPECT_TRUE(fw.calls_after_exit_attempt.empty());
    EXPECT_EQ(fw.plain_output(), "EFI stub: Exiting boot services...\n");
  }
}

// A stride that is no multiple of 8 leaves descriptors misaligned; they
// are read and written through copies, and the walk covers whole
// descriptors only.
TEST_F(devicetree_test, OddStrideIsWalkedThroughCopies) {
  fake::config cfg = with_firmware_memory();
  cfg.descriptor_size = 55;
  fw.~firmware();
  new (&fw) fake::firmware(cfg);
  fw.install();
  fw.add_descriptor(EfiRuntimeServicesCode, 0x3f000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
  ASSERT_EQ(finalize(0, 0), EFI_SUCCESS);
  EXPECT_EQ(chosen_number("tovir,uefi-mmap-desc-size"), 55u);
  ASSERT_EQ(fw.virtual_map_calls.size(), 1u);
  EXPECT_EQ(fw.virtual_map_calls[0].descriptor_size, 55u);
  const auto runtime = virtual_map();
  ASSERT_EQ(runtime.size(), 2u);  // the region above and the fake's tables
  EXPECT_EQ(runtime[0].PhysicalStart, 0x3f000000u);
  EXPECT_EQ(runtime[0].VirtualStart, 0x20000000u);
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime_in_map;
  for (const auto &d : final_map())
    if (d.Attribute & EFI_MEMORY_RUNTIME) runtime_in_map.push_back(d);
  ASSERT_EQ(runtime_in_map.size(), 2u);
  EXPECT_EQ(runtime_in_map[0].VirtualStart, 0x20000000u) << "written into the final map too";
  EXPECT_EQ(runtime_in_map[1].VirtualStart, runtime[1].VirtualStart);
}

TEST_F(devicetree_test, MappingOffNxDataAndRefusedMapping) {
  fw.add_descriptor(EfiRuntimeServicesCode, 0x3f000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
  struct mapping_case {
    const char *what;
    uint8_t novamap, nx;
    EFI_STATUS answer;
  };
  const mapping_case cases[] = {
      {"novamap", 1, 0, EFI_SUCCESS},
      {"nx data", 0, 1, EFI_SUCCESS},
      {"refused", 0, 0, EFI_UNSUPPORTED},
  };
  for (const mapping_case &c : cases) {
    SCOPED_TRACE(c.what);
    renew();
    fw.add_descriptor(EfiRuntimeServicesCode, 0x3f000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
    efi::opt_novamap = c.novamap;
    efi::runtime_nx_data = c.nx;
    fw.virtual_map_status = c.answer;
    ASSERT_EQ(finalize(0, 0), EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime_in_map;
    for (const auto &d : final_map())
      if (d.Attribute & EFI_MEMORY_RUNTIME) runtime_in_map.push_back(d);
    ASSERT_EQ(runtime_in_map.size(), 2u);  // the region above and the fake's tables
    if (c.novamap) {
      EXPECT_TRUE(fw.virtual_map_calls.empty());
      for (const auto &d : runtime_in_map) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
      continue;
    }
    ASSERT_EQ(fw.virtual_map_calls.size(), 1u);
    const auto runtime = virtual_map();
    ASSERT_EQ(runtime.size(), 2u);
    EXPECT_EQ(fw.virtual_map_calls[0].descriptor_size, 48u);
    EXPECT_EQ(fw.virtual_map_calls[0].descriptor_version, 1u);
    if (c.nx) {
      for (const auto &d : runtime) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    } else {
      EXPECT_EQ(runtime[0].VirtualStart, 0x20000000u) << "the runtime map keeps its addresses";
      for (const auto &d : runtime_in_map) EXPECT_EQ(d.VirtualStart, 0u) << "unmapped, as the kernel must see";
    }
  }
}

TEST_F(devicetree_test, ConfigurationTableTree) {
  uint32_t size = 77;
  bool copied = true;
  EXPECT_EQ(efi::find_configuration_devicetree(&size, &copied), nullptr);
  auto blob = compile_dts(board_dts);
  const uint32_t at = place(blob);
  fw.install_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(uintptr_t{at}));
  EXPECT_EQ(efi::find_configuration_devicetree(&size, &copied), reinterpret_cast<void *>(uintptr_t{at}));
  EXPECT_FALSE(copied);
  EXPECT_EQ(size, blob.size());
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.leak_report(), "") << "the map read that bounds the tree is freed";
  blob[0] ^= 1;
  place(blob);
  size = 77;
  EXPECT_EQ(efi::find_configuration_devicetree(&size, &copied), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
}

// The firmware's tree states no size of its own: it must lie, header and
// `totalsize`, in memory that the map describes as readable, be 4-byte
// aligned, and pass the full check; nothing outside the described memory is
// read.  The map below describes only the firmware's memory at the arena's
// start, so a read beyond it would hit poisoned memory.  A tree that is
// only 4-byte aligned (libfdt reads nothing there) is read from an 8-byte-
// aligned copy in pool memory, after the same checks.
TEST_F(devicetree_test, FirmwareTreeMustBeWholeInsideDescribedMemory) {
  const uint32_t region_bytes = firmware_pages * 4096;
  const auto blob = compile_dts(board_dts);
  auto too_long = blob;
  too_long[4] = 0x7f;  // totalsize far beyond the region
  auto bad_magic = blob;
  bad_magic[0] ^= 1;
  enum class result { refused, used, copied };
  struct table_case {
    const char *what;
    std::vector<uint8_t> blob;
    uint32_t at;
    result expected;
    EFI_MEMORY_TYPE type = EfiACPIReclaimMemory;
  };
  const uint32_t at_end = static_cast<uint32_t>((region_bytes - blob.size()) & ~7u);
  const table_case cases[] = {
      {"valid, at the region's end", blob, at_end, result::used},
      {"header beyond the region", blob, region_bytes - 16, result::refused},
      {"totalsize beyond the region", too_long, 0, result::refused},
      {"reservation map without its end", with_unterminated_reservations(blob), 0, result::refused},
      {"bad structure tag", with_bad_structure_tag(blob), 0, result::refused},
      {"4-byte aligned", blob, 4, result::copied},
      {"4-byte aligned, at the region's end", blob, at_end - 4, result::copied},
      {"4-byte aligned, reaching past the region", blob, at_end + 12, result::refused},
      {"4-byte aligned, totalsize beyond the region", too_long, 4, result::refused},
      {"4-byte aligned, bad structure tag", with_bad_structure_tag(blob), 4, result::refused},
      {"4-byte aligned, bad magic", bad_magic, 4, result::refused},
      {"2-byte aligned", blob, 2, result::refused},
      {"in reserved memory", blob, 0, result::refused, EfiReservedMemoryType},
      {"4-byte aligned in reserved memory", blob, 4, result::refused, EfiReservedMemoryType},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.what);
    EFI_MEMORY_DESCRIPTOR region{};
    region.Type = c.type;
    region.PhysicalStart = fw.arena_base();
    region.NumberOfPages = firmware_pages;
    fw.set_map_override({region}, 48);
    std::memset(reinterpret_cast<void *>(fw.arena_base()), 0, region_bytes);
    std::memcpy(reinterpret_cast<void *>(fw.arena_base() + c.at), c.blob.data(),
                std::min<size_t>(c.blob.size(), region_bytes - c.at));
    void *table = reinterpret_cast<void *>(fw.arena_base() + c.at);
    fw.install_table(EFI_DTB_TABLE_GUID, table);
    uint32_t size = 77;
    bool copied = false;
    void *tree = efi::find_configuration_devicetree(&size, &copied);
    EXPECT_EQ(copied, c.expected == result::copied);
    EXPECT_EQ(size, c.expected == result::refused ? 77u : c.blob.size());
    EXPECT_EQ(fw.plain_output(), c.expected == result::refused
                                     ? "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
                                     : "");
    switch (c.expected) {
      case result::refused: EXPECT_EQ(tree, nullptr); break;
      case result::used: EXPECT_EQ(tree, table); break;
      case result::copied: {
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tree) % 8, 0u);
        EXPECT_EQ(std::memcmp(tree, table, c.blob.size()), 0);
        EXPECT_EQ(live(), std::vector<std::string>{"pool " + std::to_string(c.blob.size())});
        fw.system_table()->BootServices->FreePool(tree);
        break;
      }
    }
    EXPECT_EQ(fw.leak_report(), "");
    fw.clear_output();
  }
}

// A firmware tree whose header states more than the new tree's 2 MiB over
// content of a few KiB: libfdt refuses to open a tree into a buffer smaller
// than its stated size, although it reads only the parts in use.  Such a
// tree is opened from those parts at either alignment (4-byte aligned, it
// is read from a copy of them anyway), so both twins give one result; a
// tree whose parts in use do not fit the new tree either is refused alike
// at both.  The firmware's memory here holds 3 MiB, so that the stated
// extent lies in described memory.
constexpr uint64_t large_firmware_pages = 0x300;

class devicetree_stated_size_test : public stub_test {
 protected:
  static fake::config large_firmware_memory() {
    fake::config cfg;
    cfg.layout.push_back({EfiACPIReclaimMemory, large_firmware_pages});
    return cfg;
  }
  devicetree_stated_size_test() : stub_test(large_firmware_memory()) {}
};

TEST_F(devicetree_stated_size_test, FirmwareTreeIsOpenedFromItsPartsInUseAtEitherAlignment) {
  const auto blob = compile_dts(board_dts);
  auto stretched = blob;
  const uint32_t stated = efi::new_tree_size + 0x10000;
  fdt_set_totalsize(stretched.data(), stated);
  // 2 MiB of content in one property.
  std::vector<uint8_t> full(efi::new_tree_size + 0x2000);
  ASSERT_EQ(fdt_create_empty_tree(full.data(), static_cast<int>(full.size())), 0);
  void *filler = nullptr;
  ASSERT_EQ(fdt_setprop_placeholder(full.data(), 0, "filler", efi::new_tree_size, &filler), 0);
  std::memset(filler, 0x5a, efi::new_tree_size);
  ASSERT_EQ(fdt_pack(full.data()), 0);
  full.resize(fdt_totalsize(full.data()));
  ASSERT_GT(full.size(), efi::new_tree_size);
  struct size_case {
    const char *what;
    const std::vector<uint8_t> &blob;
    uint32_t at;
    bool boots;
  };
  const size_case cases[] = {
      {"stated 2 MiB + 64 KiB, 8-byte aligned", stretched, 0, true},
      {"stated 2 MiB + 64 KiB, 4-byte aligned", stretched, 4, true},
      {"2 MiB in use, 8-byte aligned", full, 0, false},
      {"2 MiB in use, 4-byte aligned", full, 4, false},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.~firmware();
    new (&fw) fake::firmware(large_firmware_memory());
    fw.install();
    reset_stub_globals();
    auto *table = reinterpret_cast<uint8_t *>(fw.arena_base() + c.at);
    std::memset(table, 0, large_firmware_pages * 4096 - c.at);
    std::memcpy(table, c.blob.data(), c.blob.size());
    fw.install_table(EFI_DTB_TABLE_GUID, table);

    uint32_t size = 0;
    bool copied = false;
    void *source = efi::find_configuration_devicetree(&size, &copied);
    ASSERT_NE(source, nullptr) << "a valid tree";
    EXPECT_EQ(copied, c.at % 8 != 0);
    uint32_t new_tree = 0;
    bool exit_attempted = false;
    const EFI_STATUS status =
        efi::finalize_devicetree_and_exit(fw.image_handle(), &new_tree, 0, 0, "console=ttyAMA0",
                                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source)), size,
                                          &exit_attempted);
    if (c.boots) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(fw.plain_output(), "EFI stub: Exiting boot services...\n");
      const void *tree = reinterpret_cast<const void *>(uintptr_t{new_tree});
      EXPECT_LT(fdt_totalsize(tree), 0x10000u) << "packed";
      EXPECT_GE(fdt_path_offset(tree, "/memory@40000000"), 0);
      EXPECT_GE(fdt_path_offset(tree, "/pl011@9000000"), 0);
      int length = 0;
      EXPECT_NE(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "stdout-path", &length), nullptr);
    } else {
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_EQ(fw.plain_output(),
                "EFI stub: Exiting boot services...\n"
                "EFI stub: ERROR: Unable to construct new device tree.\n");
      EXPECT_FALSE(exit_attempted);
      EXPECT_EQ(live(), (copied ? std::vector<std::string>{"pool " + std::to_string(c.blob.size())}
                                : std::vector<std::string>{}))
          << "the new tree and the first map are released";
    }
    EXPECT_EQ(std::memcmp(table, c.blob.data(), c.blob.size()), 0) << "the firmware's tree is left as it was";
  }
}

}  // namespace

// The exit callback refuses a final map whose runtime descriptors would not
// fit in the first map's buffer, which becomes the runtime map; with
// "novamap" nothing is copied there, so the same map is fine.
TEST_F(devicetree_test, ExitCallbackNeedsRuntimeMapRoomOnlyWhenMapping) {
  // A tree with the /chosen placeholders that the callback fills in place.
  std::vector<uint8_t> tree(4096);
  ASSERT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  const int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
  ASSERT_GE(chosen, 0);
  const uint64_t zero64 = 0;
  const uint32_t zero32 = 0;
  ASSERT_EQ(fdt_setprop(tree.data(), chosen, "tovir,uefi-mmap-start", &zero64, 8), 0);
  for (const char *name : {"tovir,uefi-mmap-size", "tovir,uefi-mmap-desc-size", "tovir,uefi-mmap-desc-ver"})
    ASSERT_EQ(fdt_setprop(tree.data(), chosen, name, &zero32, 4), 0);

  // Two runtime regions in the final map; room for one in the runtime map.
  constexpr uint32_t stride = 40;
  std::vector<uint8_t> map(2 * stride, 0);
  for (int i = 0; i < 2; ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = EfiRuntimeServicesData;
    d.PhysicalStart = 0x3f000000u + 0x10000u * i;
    d.NumberOfPages = 1;
    d.Attribute = EFI_MEMORY_RUNTIME;
    std::memcpy(map.data() + i * stride, &d, sizeof d);
  }
  void *buffer = map.data();
  uint32_t map_size = 2 * stride, descriptor_size = stride, version = 1, key = 0, buffer_size = 2 * stride;
  const efi::memory_map_request request{&buffer, &map_size, &descriptor_size, &version, &key, &buffer_size};
  std::vector<uint8_t> runtime(stride);
  uint32_t count = 0;
  // The tree's 32-bit address: in the firmware's memory, below 4 GiB.
  efi::exit_callback_context context{runtime.data(), stride, &count, place(tree)};

  reset_stub_globals();
  efi::opt_novamap = 0;
  EXPECT_EQ(efi::write_memory_map_properties(&request, &context), EFI_LOAD_ERROR);
  efi::opt_novamap = 1;
  EXPECT_EQ(efi::write_memory_map_properties(&request, &context), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  reset_stub_globals();
}
