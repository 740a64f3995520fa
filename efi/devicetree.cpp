#include "efi/devicetree.h"

#include <libfdt.h>
#include <string.h>

#include "lib/byte_order.h"
#include "efi/console.h"
#include "efi/firmware.h"
#include "lib/address.h"
#include "lib/tree_check.h"

namespace efi {

namespace {

// The header of a tree from outside, before libfdt reads anything else:
// libfdt's alignment (8 bytes), tested first so that nothing is read from
// a misplaced tree, and its header check.
bool header_sound(uint32_t address) {
  return (address & 7) == 0 && fdt_check_header(address_to_pointer(address)) == 0;
}

// tree_check::copy_in_use, once for both of its callers here.
[[gnu::noinline]] const void *copy_in_use(const uint8_t *tree, const tree_check::tree_blocks &blocks, void *copy) {
  tree_check::copy_in_use(tree, blocks, static_cast<uint8_t *>(copy));
  return copy;
}

// The tree that the new tree is opened from, for a source from outside
// whose header is sound and whose `totalsize` bytes are known to be
// readable; nullptr when it is refused.  Its whole structure must end below
// 4 GiB and pass tree_check's walk and libfdt's full check, so that
// libfdt's editing functions, which trust the offsets and counts in the
// tree, never act on a malformed one.  libfdt opens a tree into a buffer
// only when its stated size fits there, although it reads only the parts
// in use: a source that states more than the new tree's size is opened from
// a copy of those parts made in the new tree's own buffer (`new_tree`), as
// a tree read from an aligned copy always is, so that its alignment does
// not decide the result.  When even those parts do not fit, or without a
// buffer (`new_tree` NULL: the check alone), the source itself is returned.
const void *opened_source(uint32_t address, void *new_tree) {
  const auto *tree = static_cast<const uint8_t *>(address_to_pointer(address));
  if (uint64_t{address} + fdt_totalsize(tree) > four_gib) return nullptr;
  return tree_check::checked_tree(tree, [new_tree](const uint8_t *source, const tree_check::tree_blocks &blocks) {
    if (new_tree == nullptr || blocks.total_size <= new_tree_size || blocks.in_use_end > new_tree_size)
      return static_cast<const void *>(source);
    return copy_in_use(source, blocks, new_tree);
  });
}

// Builds the new tree in `tree` (new_tree_size bytes); false on failure,
// after its own error line where it has one.
bool construct_tree(void *tree, uint64_t initrd_addr, uint64_t initrd_size, const char *cmdline, uint32_t source,
                    uint32_t source_size) {
  if (source != 0) {
    const void *from = address_to_pointer(source);
    if (!header_sound(source)) {
      stub_log(STUB_ERROR "Device Tree header not valid!\n");
      return false;
    }
    if (source_size != 0 && source_size < fdt_totalsize(from)) {
      stub_log(STUB_ERROR "Truncated device tree! foo!\n");
      return false;
    }
    // A header can be sound over a body that is not: such a tree counts as
    // not valid, like a bad header.
    from = opened_source(source, tree);
    if (from == nullptr) {
      stub_log(STUB_ERROR "Device Tree header not valid!\n");
      return false;
    }
    if (fdt_open_into(from, tree, new_tree_size) != 0) return false;
  } else {
    if (fdt_create_empty_tree(tree, new_tree_size) != 0) return false;
    const int root = fdt_path_offset(tree, "/");
    fdt_setprop_u32(tree, root, "#address-cells", 2);
    fdt_setprop_u32(tree, root, "#size-cells", 2);
  }

  for (int n = fdt_num_mem_rsv(tree); n > 0; --n) fdt_del_mem_rsv(tree, n - 1);

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0) return false;

  if (cmdline != nullptr && strlen(cmdline) != 0) {
    if (fdt_setprop(tree, chosen, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1)) != 0) return false;
  }
  if (initrd_size != 0) {
    if (fdt_setprop_u64(tree, chosen, "tovir,initrd-start", initrd_addr) != 0) return false;
    if (fdt_setprop_u64(tree, chosen, "tovir,initrd-end", initrd_addr + initrd_size) != 0) return false;
  }
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (fdt_setprop_u64(tree, chosen, "tovir,uefi-system-table", reinterpret_cast<uintptr_t>(system_table)) != 0 ||
      fdt_setprop_u64(tree, chosen, "tovir,uefi-mmap-start", ~0ull) != 0 ||
      fdt_setprop_u32(tree, chosen, "tovir,uefi-mmap-size", ~0u) != 0 ||
      fdt_setprop_u32(tree, chosen, "tovir,uefi-mmap-desc-size", ~0u) != 0 ||
      fdt_setprop_u32(tree, chosen, "tovir,uefi-mmap-desc-ver", ~0u) != 0)
    return false;
  fdt_pack(tree);
  return true;
}


// The firmware's tree `table` when it is sound, or, for a tree that lies
// only 4-byte aligned (where libfdt reads nothing), a sound 8-byte-aligned
// copy of the parts it uses in pool memory, as the boot core reads such a
// tree; NULL otherwise.  The header, then the whole `totalsize`, must lie in
// readable memory of the map, whatever the alignment.
void *sound_firmware_tree(void *table, const memory_map_view &map) {
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
  const auto *bytes = static_cast<const uint8_t *>(table);
  if (address % 4 != 0 || !memory_map_covers(map, address, sizeof(fdt_header))) return nullptr;
  if (!memory_map_covers(map, address, read_be32(bytes + tree_check::header_total_size))) return nullptr;
  if (address % tree_check::tree_alignment == 0)
    return header_sound(address) && opened_source(address, nullptr) != nullptr ? table : nullptr;

  void *copy = nullptr;
  const auto pool_copy = [&copy](const uint8_t *tree, const tree_check::tree_blocks &blocks) -> const void * {
    if (boot_services()->AllocatePool(EfiLoaderData, blocks.in_use_end, &copy) != EFI_SUCCESS) {
      copy = nullptr;
      return nullptr;
    }
    return copy_in_use(tree, blocks, copy);
  };
  if (tree_check::checked_tree(bytes, pool_copy) != nullptr) return copy;
  if (copy != nullptr) boot_services()->FreePool(copy);
  return nullptr;
}

// What `finalize_devicetree_and_exit` holds until boot services end: the
// first map's buffer, then the new tree (its size 0 until it is claimed).
// `give_back` prints the failure's line and releases both, newest first:
// the one release path of every failure before ExitBootServices is called.
struct exit_holdings {
  void *first_map;
  uint32_t first_map_size;
  uint32_t new_tree = 0, new_tree_size = 0;
};

EFI_STATUS give_back(const exit_holdings &held, const char *line) {
  stub_log(line);
  release_page_span(held.new_tree_size, held.new_tree);
  boot_services()->FreePool(held.first_map);
  return EFI_LOAD_ERROR;
}

}  // namespace

EFI_STATUS write_memory_map_properties(const memory_map_request *request, void *datum) {
  auto *context = static_cast<exit_callback_context *>(datum);
  void *map = *request->buffer;
  const uint32_t map_size = *request->memory_map_size;
  const uint32_t descriptor_size = *request->descriptor_size;

  // The runtime map lives in the first map's buffer; a final map with more
  // runtime descriptors than fit there is refused rather than overrun.
  if (!runtime_map_fits(memory_map_view(map, map_size, descriptor_size), context->runtime_map_capacity))
    return EFI_LOAD_ERROR;
  build_runtime_map(map, map_size, descriptor_size, context->runtime_map, context->runtime_count_ptr);

  void *tree = address_to_pointer(context->new_tree);
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  const fdt64_t start = cpu_to_fdt64(reinterpret_cast<uintptr_t>(map));
  const fdt32_t size = cpu_to_fdt32(map_size);
  const fdt32_t stride = cpu_to_fdt32(descriptor_size);
  const fdt32_t version = cpu_to_fdt32(*request->descriptor_version);
  if (fdt_setprop_inplace(tree, chosen, "tovir,uefi-mmap-start", &start, sizeof start) != 0 ||
      fdt_setprop_inplace(tree, chosen, "tovir,uefi-mmap-size", &size, sizeof size) != 0 ||
      fdt_setprop_inplace(tree, chosen, "tovir,uefi-mmap-desc-size", &stride, sizeof stride) != 0 ||
      fdt_setprop_inplace(tree, chosen, "tovir,uefi-mmap-desc-ver", &version, sizeof version) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS finalize_devicetree_and_exit(EFI_HANDLE image, uint32_t *new_tree, uint64_t initrd_addr,
                                        uint64_t initrd_size, const char *cmdline, uint32_t source,
                                        uint32_t source_size, bool *exit_attempted) {
  *exit_attempted = false;
  memory_map_read map;
  EFI_STATUS status = map.fetch();
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Unable to retrieve UEFI memory map.\n");
    return status;
  }

  stub_log(STUB_INFO "Exiting boot services...\n");

  // The first map's contents are never used: its buffer, with room for that
  // map and its spare descriptors, becomes the runtime map.  The same
  // request's buffer then receives the final map.
  exit_holdings held{map.buffer, map.buffer_size};
  map.buffer = nullptr;
  const memory_map_request request = map.request();

  if (claim_pages_below(new_tree_size, new_tree, 0xffffffff) != EFI_SUCCESS)
    return give_back(held, STUB_ERROR "Unable to allocate memory for new device tree.\n");
  held.new_tree = *new_tree;
  held.new_tree_size = new_tree_size;

  if (!construct_tree(address_to_pointer(*new_tree), initrd_addr, initrd_size, cmdline, source, source_size))
    return give_back(held, STUB_ERROR "Unable to construct new device tree.\n");

  uint32_t runtime_count = 0;
  exit_callback_context context{held.first_map, held.first_map_size, &runtime_count, *new_tree};
  status = leave_boot_services(image, &request, &context, write_memory_map_properties, exit_attempted);
  if (status != EFI_SUCCESS) {
    // After an ExitBootServices call, even a failed one, only GetMemoryMap
    // and ExitBootServices may be used: no line, no release.
    if (*exit_attempted) return EFI_LOAD_ERROR;
    return give_back(held, STUB_ERROR "Exit boot services failed.\n");
  }

  // Boot services have ended: nothing is printed from here on.
  map_runtime_services(map, held.first_map, runtime_count);
  return EFI_SUCCESS;
}

void *find_configuration_devicetree(uint32_t *size, bool *copied) {
  *copied = false;
  void *table = find_config_table(EFI_DTB_TABLE_GUID);
  if (table == nullptr) return nullptr;
  // The firmware states no size: the tree must lie, header and `totalsize`,
  // in memory that the memory map describes as readable before it is read
  // any further.  Without a map nothing can be trusted.
  memory_map_read map;
  void *tree = nullptr;
  if (map.fetch() == EFI_SUCCESS) {
    tree = sound_firmware_tree(table, map.view());
    map.release();
  }
  if (tree == nullptr) {
    stub_log(STUB_ERROR "Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *copied = tree != table;
  *size = read_be32(static_cast<const uint8_t *>(tree) + tree_check::header_total_size);
  return tree;
}

}  // namespace efi
