#include "efi/file_loader.h"

#include <string.h>

#include "lib/byte_order.h"
#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "lib/address.h"

namespace efi {

namespace {

constexpr uint32_t name_units = 256;  // at most 255 characters and a NUL

// The joined files so far: `total` bytes in pages at `address` (0: none),
// claimed for `held` bytes, the span a failure gives back.
struct file_buffer {
  uint32_t address;
  uint32_t total;
  uint32_t held;
};

// The walk over the raw UTF-16 load options (read byte-wise: they need not
// be aligned) for the names that follow the option.
struct option_scan {
  const uint8_t *units;
  uint32_t unit_count;
  const CHAR16 *option;
  uint32_t option_units;
  uint32_t start;  // first unit not yet consumed

  CHAR16 unit(uint32_t index) const { return static_cast<CHAR16>(read_le16(units + 2 * index)); }
};

// The next name after the option, built into `name` (name_units units) with
// '/' as '\'; false when the option does not occur again with at least one
// unit behind it.
bool next_name(option_scan *scan, CHAR16 *name) {
  const uint32_t remaining = scan->unit_count - scan->start;
  uint32_t position = 0;
  for (;; ++position) {
    if (position + scan->option_units >= remaining) return false;
    if (memcmp(scan->units + 2 * (scan->start + position), scan->option, 2 * scan->option_units) == 0) break;
  }
  uint32_t at = scan->start + position + scan->option_units;
  while (at < scan->unit_count && (scan->unit(at) == u'\\' || scan->unit(at) == u'/')) ++at;
  uint32_t length = 0;
  for (uint32_t read = 0; read < name_units - 1 && at < scan->unit_count; ++read) {
    const CHAR16 c = scan->unit(at++);
    if (c == 0 || c == u' ' || c == u'\n') break;
    name[length++] = c == u'/' ? u'\\' : c;
  }
  name[length] = 0;
  scan->start = at;
  return true;
}

// The root directory of the volume the image was loaded from.
EFI_STATUS open_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_STATUS status = boot_services()->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                      reinterpret_cast<void **>(&volume));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to handle fs_proto\n");
    return status;
  }
  EFI_FILE_PROTOCOL *opened = nullptr;
  status = volume->OpenVolume(volume, &opened);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to open volume\n");
    return status;
  }
  *root = opened;
  return EFI_SUCCESS;
}

EFI_STATUS claim_for_files(uint32_t size, uint32_t *address, uint32_t soft_limit, uint32_t hard_limit) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = claim_pages_below(size, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return claim_pages_below(size, address, hard_limit);
}

// Makes room for `new_total` bytes: pages for it when it needs more than
// the buffer has, with the bytes so far moved there.
EFI_STATUS grow_buffer(file_buffer *buffer, uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit) {
  // The joined files must fit in 32-bit addresses.
  if (new_total < buffer->total) return EFI_OUT_OF_RESOURCES;
  if (pages_covering(new_total) <= pages_covering(buffer->total)) return EFI_SUCCESS;
  uint32_t grown = 0;
  const EFI_STATUS status = claim_for_files(new_total, &grown, soft_limit, hard_limit);
  if (status != EFI_SUCCESS) return status;
  if (buffer->address != 0) {
    memcpy(address_to_pointer(grown), address_to_pointer(buffer->address), buffer->total);
    release_page_span(buffer->total, buffer->address);
  }
  buffer->address = grown;
  return EFI_SUCCESS;
}

// Reads all `size` bytes of the file to `destination`.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint32_t size) {
  for (uint32_t left = size; left != 0;) {
    UINTN chunk = left;
    EFI_STATUS status = file->Read(file, &chunk, destination);
    // A Read that delivers nothing (or more than asked) while bytes
    // remain would never end or has overrun: the load fails.
    if (status == EFI_SUCCESS && (chunk == 0 || chunk > left)) status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) return status;
    destination += chunk;
    left -= static_cast<uint32_t>(chunk);
  }
  return EFI_SUCCESS;
}

// Appends the file `name` of `root` to the buffer, through the
// file-information record `info` (whose FileName units hold `name`:
// GetInfo writes over both).  The file is closed again on every path.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *root, const CHAR16 *name, EFI_FILE_INFO *info, file_buffer *buffer,
                       uint32_t soft_limit, uint32_t hard_limit) {
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to open file: %ls\n", name);
    return status;
  }

  UINTN info_size = file_info_record_size;
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Failed to get file info\n");
  } else {
    const auto file_size = static_cast<uint32_t>(info->FileSize);
    const uint32_t new_total = buffer->total + file_size;
    status = grow_buffer(buffer, new_total, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "Failed to allocate memory for files\n");
    } else {
      buffer->held = new_total;
      status = read_whole_file(file, static_cast<uint8_t *>(address_to_pointer(buffer->address)) + buffer->total,
                               file_size);
      if (status != EFI_SUCCESS) stub_log(STUB_ERROR "Failed to read file\n");
      else buffer->total = new_total;
    }
  }
  file->Close(file);
  return status;
}

}  // namespace

void load_options_hook(const void ** /*options*/, uint32_t * /*size*/) {}

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, int32_t option_length,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t *load_addr,
                                  uint32_t *load_size) {
  if (load_addr == nullptr || load_size == nullptr) return EFI_INVALID_PARAMETER;

  const void *options = image->LoadOptions;
  uint32_t options_size = image->LoadOptionsSize;
  load_options_hook(&options, &options_size);
  const int32_t option_units = option_length / 2;
  // An empty option would name every word of the options.
  if (option_units <= 0) return EFI_INVALID_PARAMETER;
  option_scan scan{static_cast<const uint8_t *>(options), options != nullptr ? options_size / 2 : 0, option,
                   static_cast<uint32_t>(option_units), 0};

  // The file-information record, with the name to open built in its
  // FileName units; GetInfo writes over both.
  uint64_t info_storage[file_info_record_size / 8];
  // GetInfo is told the record size, and the name may fill all its units.
  static_assert(sizeof info_storage == file_info_record_size, "the record's storage holds the whole record");
  static_assert(EFI_FILE_INFO_FIXED_SIZE + name_units * sizeof(CHAR16) <= file_info_record_size);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(info_storage);
  CHAR16 *name = reinterpret_cast<CHAR16 *>(reinterpret_cast<uint8_t *>(info_storage) + EFI_FILE_INFO_FIXED_SIZE);

  EFI_FILE_PROTOCOL *root = nullptr;
  file_buffer buffer{0, 0, 0};
  EFI_STATUS status = EFI_SUCCESS;
  while (status == EFI_SUCCESS && next_name(&scan, name)) {
    if (root == nullptr) status = open_volume(image, &root);
    if (status == EFI_SUCCESS) status = append_file(root, name, info, &buffer, soft_limit, hard_limit);
  }

  if (status == EFI_SUCCESS) {
    *load_addr = buffer.address;
    *load_size = buffer.total;
  }
  if (root != nullptr) root->Close(root);
  // On failure nothing stays: the pages go back over the bytes they were
  // claimed for.
  if (status != EFI_SUCCESS) release_page_span(buffer.held, buffer.address);
  return status;
}

}  // namespace efi
