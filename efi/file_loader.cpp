#include "efi/file_loader.h"

#include <string.h>

#include "lib/byte_order.h"
#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/memory.h"

namespace efi {

namespace {

constexpr uint32_t name_units = 256;  // at most 255 characters and a NUL

inline void *as_pointer(uint32_t address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// The joined files so far: `total` bytes in pages at `address` (0: none).
struct file_buffer {
  uint32_t address;
  uint32_t total;
};

// Closes the root directory and gives the buffer's pages back over `total`.
void release_all(EFI_FILE_PROTOCOL *root, const file_buffer &buffer, uint32_t total) {
  root->Close(root);
  release_page_span(total, buffer.address);
}

EFI_STATUS claim_for_files(uint32_t size, uint32_t *address, uint32_t soft_limit, uint32_t hard_limit) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = claim_pages_below(size, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return claim_pages_below(size, address, hard_limit);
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
  const auto *units = static_cast<const uint8_t *>(options);  // UTF-16 units, read byte-wise
  const uint32_t unit_count = options != nullptr ? options_size / 2 : 0;
  const int32_t option_units = option_length / 2;
  // An empty option would name every word of the options.
  if (option_units <= 0) return EFI_INVALID_PARAMETER;

  EFI_FILE_PROTOCOL *root = nullptr;
  file_buffer buffer{0, 0};
  // The file-information record, with the name to open built in its
  // FileName units; GetInfo writes over both.
  uint64_t info_storage[file_info_record_size / 8];
  // GetInfo is told the record size, and the name may fill all its units.
  static_assert(sizeof info_storage == file_info_record_size, "the record's storage holds the whole record");
  static_assert(EFI_FILE_INFO_FIXED_SIZE + name_units * sizeof(CHAR16) <= file_info_record_size);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(info_storage);
  CHAR16 *name = reinterpret_cast<CHAR16 *>(reinterpret_cast<uint8_t *>(info_storage) + EFI_FILE_INFO_FIXED_SIZE);

  uint32_t start = 0;  // first unit not yet consumed
  for (;;) {
    // Find the option, with at least one unit behind it.
    const uint32_t remaining = unit_count - start;
    uint32_t position = 0;
    bool found = false;
    for (; position + static_cast<uint32_t>(option_units) < remaining; ++position) {
      if (memcmp(units + 2 * (start + position), option, 2 * static_cast<uint32_t>(option_units)) == 0) {
        found = true;
        break;
      }
    }
    if (!found) break;

    uint32_t at = start + position + static_cast<uint32_t>(option_units);
    auto unit = [&](uint32_t index) -> CHAR16 {
      return static_cast<CHAR16>(read_le16(units + 2 * index));
    };
    while (at < unit_count && (unit(at) == u'\\' || unit(at) == u'/')) ++at;
    uint32_t length = 0;
    for (uint32_t read = 0; read < name_units - 1 && at < unit_count; ++read) {
      const CHAR16 c = unit(at++);
      if (c == 0 || c == u' ' || c == u'\n') break;
      name[length++] = c == u'/' ? u'\\' : c;
    }
    name[length] = 0;
    start = at;

    if (root == nullptr) {
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
      EFI_STATUS status = boot_services()->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                          reinterpret_cast<void **>(&volume));
      if (status != EFI_SUCCESS) {
        stub_log(STUB_ERROR "Failed to handle fs_proto\n");
        return status;
      }
      status = volume->OpenVolume(volume, &root);
      if (status != EFI_SUCCESS) {
        root = nullptr;
        stub_log(STUB_ERROR "Failed to open volume\n");
        return status;
      }
    }

    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "Failed to open file: %ls\n", name);
      release_all(root, buffer, buffer.total);
      return status;
    }

    UINTN info_size = file_info_record_size;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "Failed to get file info\n");
      file->Close(file);
      release_all(root, buffer, buffer.total);
      return status;
    }

    const auto file_size = static_cast<uint32_t>(info->FileSize);
    const uint32_t new_total = buffer.total + file_size;
    if (new_total < buffer.total) {
      // The joined files would not fit in 32-bit addresses.
      stub_log(STUB_ERROR "Failed to allocate memory for files\n");
      file->Close(file);
      release_all(root, buffer, buffer.total);
      return EFI_OUT_OF_RESOURCES;
    }
    if (pages_covering(new_total) > pages_covering(buffer.total)) {
      uint32_t grown = 0;
      status = claim_for_files(new_total, &grown, soft_limit, hard_limit);
      if (status != EFI_SUCCESS) {
        stub_log(STUB_ERROR "Failed to allocate memory for files\n");
        file->Close(file);
        release_all(root, buffer, buffer.total);
        return status;
      }
      if (buffer.address != 0) {
        memcpy(as_pointer(grown), as_pointer(buffer.address), buffer.total);
        release_page_span(buffer.total, buffer.address);
      }
      buffer.address = grown;
    }

    auto *destination = static_cast<uint8_t *>(as_pointer(buffer.address)) + buffer.total;
    uint32_t left = file_size;
    while (left != 0) {
      UINTN chunk = left;
      status = file->Read(file, &chunk, destination);
      // A Read that delivers nothing (or more than asked) while bytes
      // remain would never end or has overrun: the load fails.
      if (status == EFI_SUCCESS && (chunk == 0 || chunk > left)) status = EFI_LOAD_ERROR;
      if (status != EFI_SUCCESS) {
        stub_log(STUB_ERROR "Failed to read file\n");
        file->Close(file);
        release_all(root, buffer, new_total);
        return status;
      }
      destination += chunk;
      left -= static_cast<uint32_t>(chunk);
    }
    file->Close(file);
    buffer.total = new_total;
  }

  *load_addr = buffer.address;
  *load_size = buffer.total;
  if (root != nullptr) root->Close(root);
  return EFI_SUCCESS;
}

}  // namespace efi
