#include "efi/stub.h"

#include <string.h>

#include "lib/byte_order.h"
#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/devicetree.h"
#include "efi/exit.h"
#include "efi/file_loader.h"
#include "efi/firmware.h"
#include "efi/graphics.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "efi/placement.h"
#include "efi/random.h"
#include "efi/secure_boot.h"
#include "efi/tpm.h"
#include "lib/address.h"
#include "lib/tree_check.h"

namespace efi {

namespace {

constexpr uint32_t no_limit = 0xffffffff;

// The empty memory-reservation record; neither failure stops the boot.
void publish_memreserve_table() {
  void *record = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_table), &record) != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to allocate memreserve entry!\n");
    return;
  }
  auto *table = static_cast<memreserve_table *>(record);
  table->size = 0;
  table->count = 0;
  table->next = 0;
  if (boot_services()->InstallConfigurationTable(&MEMRESERVE_CONFIG_TABLE_GUID, record) != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to install memreserve config table!\n");
    // Nothing refers to the record now.
    boot_services()->FreePool(record);
  }
}

// A display-information block filled for the chosen graphics mode, or NULL
// when there is no graphics device or the graphics step fails.
display_info_block *set_up_graphics() {
  UINTN handles_size = 0;
  if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handles_size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return nullptr;
  display_info_block *display = arm_alloc_display_info();
  if (display != nullptr && configure_graphics_output(display, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handles_size) != EFI_SUCCESS) {
    arm_free_display_info(display);
    display = nullptr;
  }
  return display;
}

// A random base for the runtime-services mapping, in 0x20000000..0x9effffff.
void choose_runtime_base() {
  if (opt_nokaslr != 0 || runtime_nx_data != 0) return;
  uint8_t r[4];
  if (read_firmware_random(sizeof r, r) != EFI_SUCCESS) return;
  const uint64_t value = read_le32(r);
  runtime_map_base = 0x20000000u + ((value * 1016) >> 11);
}

// Firmware property tables: non-executable runtime data, and whether
// SetVirtualAddressMap is offered at all.
void read_firmware_properties() {
  const void *properties = find_config_table(EFI_PROPERTIES_TABLE_GUID);
  uint32_t attributes = 0;
  if (properties != nullptr) memcpy(&attributes, static_cast<const uint8_t *>(properties) + 8, sizeof attributes);
  runtime_nx_data = (attributes & EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0 ? 1 : 0;

  const void *rt_properties = find_config_table(EFI_RT_PROPERTIES_TABLE_GUID);
  uint32_t supported = 0x3fff;
  if (rt_properties != nullptr) {
    memcpy(&supported, static_cast<const uint8_t *>(rt_properties) + 4, sizeof supported);
    supported &= 0x3fff;
  }
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) opt_novamap = 1;
}

// Where the devicetree that the new tree is built from comes from, and who
// owns it: a "dtb=" file's pages and a copy of the firmware's tree are the
// stub's own; the firmware's tree itself is never released.
enum class tree_origin { none, file, table, table_copy };

// What the run has taken so far.  When a step that the boot cannot do
// without fails, `give_up` releases it, newest first; the fields of what is
// not (yet) held stay 0.
struct stub_holdings {
  char *cmdline = nullptr;
  display_info_block *display = nullptr;
  uint32_t reserve_addr = 0, reserve_size = 0;
  tree_origin origin = tree_origin::none;
  uint32_t source = 0, source_size = 0;
  // The initrd's pages were claimed for the size its provider first
  // reported, which may exceed what it delivered: they go back by that.
  uint32_t initrd_addr = 0, initrd_size = 0, initrd_pages_size = 0;
};

EFI_STATUS give_up(const stub_holdings &held, EFI_STATUS status) {
  release_page_span(held.initrd_pages_size, held.initrd_addr);
  if (held.origin == tree_origin::file) release_page_span(held.source_size, held.source);
  if (held.origin == tree_origin::table_copy) boot_services()->FreePool(address_to_pointer(held.source));
  release_page_span(held.reserve_size, held.reserve_addr);
  arm_free_display_info(held.display);
  if (held.cmdline != nullptr) boot_services()->FreePool(held.cmdline);
  return status;
}

// The command line from the load options, and the options parsed from it.
EFI_STATUS read_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, stub_holdings *held) {
  uint32_t cmdline_size = 0;
  held->cmdline = load_options_to_cmdline(image, &cmdline_size);
  if (held->cmdline == nullptr) {
    stub_log(STUB_ERROR "getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS status = parse_stub_options(held->cmdline);
  if (status != EFI_SUCCESS) stub_log(STUB_ERROR "Failed to parse options\n");
  return status;
}

// The source of the new devicetree: a "dtb=" file only when Secure Boot is
// known to be off, else the firmware's table, else none.  Fails only when a
// named file cannot be loaded.
EFI_STATUS choose_devicetree_source(EFI_LOADED_IMAGE_PROTOCOL *image, secure_boot_state secure_boot,
                                    stub_holdings *held) {
  if (secure_boot == secure_boot_disabled) {
    const EFI_STATUS status =
        load_files_from_option(image, u"dtb=", 8, no_limit, no_limit, &held->source, &held->source_size);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "Failed to load device tree!\n");
      return status;
    }
  } else if (strstr(held->cmdline, "dtb=") != nullptr) {
    stub_log(STUB_ERROR "Ignoring DTB from command line.\n");
  }

  if (held->source != 0) {
    stub_log(STUB_INFO "Using DTB from command line\n");
    held->origin = tree_origin::file;
    return EFI_SUCCESS;
  }
  bool copied = false;
  void *firmware_tree = find_configuration_devicetree(&held->source_size, &copied);
  if (firmware_tree != nullptr) {
    held->source = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(firmware_tree));
    held->origin = copied ? tree_origin::table_copy : tree_origin::table;
    stub_log(STUB_INFO "Using DTB from configuration table\n");
  } else {
    stub_log(STUB_INFO "Generating empty DTB\n");
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS run_stub(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table, boot_core_handover *handover) {
  system_table = table;
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  // Before the options: its line shows at the initial log level.
  EFI_STATUS status = arm_check_cpu();
  if (status != EFI_SUCCESS) return status;

  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           reinterpret_cast<void **>(&image));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to get loaded image protocol\n");
    return status;
  }

  stub_holdings held;
  status = read_command_line(image, &held);
  if (status != EFI_SUCCESS) return give_up(held, status);

  stub_log(STUB_INFO "Booting Tovir Kernel...\n");

  held.display = set_up_graphics();

  // The image is not moved: its size stays 0 and nothing is released for it.
  uint32_t image_addr = 0, image_size = 0;
  status = arm_place_kernel(&image_addr, &image_size, &held.reserve_addr, &held.reserve_size, image);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to relocate kernel\n");
    return give_up(held, status);
  }

  publish_tpm_event_log();

  status = choose_devicetree_source(image, query_secure_boot(), &held);
  if (status != EFI_SUCCESS) return give_up(held, status);

  if (opt_noinitrd == 0 &&
      load_initrd_from_media_path(image, &held.initrd_addr, &held.initrd_size, no_limit,
                                  initrd_hard_limit(image_addr), &held.initrd_pages_size) != EFI_SUCCESS)
    stub_log(STUB_ERROR "Failed to load initrd!\n");

  publish_random_seed();

  read_firmware_properties();

  choose_runtime_base();

  publish_memreserve_table();

  uint32_t new_tree = 0;
  bool exit_attempted = false;
  status = finalize_devicetree_and_exit(image_handle, &new_tree, held.initrd_addr, held.initrd_size, held.cmdline,
                                        held.source, held.origin == tree_origin::none ? 0 : held.source_size,
                                        &exit_attempted);
  if (status != EFI_SUCCESS) {
    // After an ExitBootServices call UEFI allows no other boot service, not
    // even the console: the status alone goes back.
    if (exit_attempted) return status;
    stub_log(STUB_ERROR "Failed to update FDT and exit boot services\n");
    return give_up(held, status);
  }

  arm_record_handover_state();
  handover->destination = image_addr;
  handover->devicetree = new_tree;
  handover->devicetree_size =
      read_be32(static_cast<const uint8_t *>(address_to_pointer(new_tree)) + tree_check::header_total_size);
  return EFI_SUCCESS;
}

}  // namespace efi
