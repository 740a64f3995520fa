/*
 * Serves a fake EFI file system out of the `files` map of the one live volume. open_volume hands
 * out a root handle, its Open looks a name up in the map and hands out a file handle, and Read and
 * GetInfo on that handle serve the entry's bytes, size and configured faults. Handles keep plain
 * pointers to the volume and to the map entry, so both must stay in place until file_close has
 * deleted the handle.
 */
#include "tests/host/fake_firmware/fake_files.h"

#include <cassert>
#include <cstring>

namespace fake {

namespace {

// Every handle is one of these; `This` is its first member.
struct file_handle {
  EFI_FILE_PROTOCOL protocol;
  volume *owner;
  volume::file *file;  // NULL for the root directory
  uint64_t position = 0;
};

// The volume open_volume serves, found here because the callback ignores its protocol argument.
volume *current = nullptr;

file_handle *handle_of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<file_handle *>(p); }

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                            UINT64);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer);

file_handle *new_handle(volume *owner, volume::file *f) {
  auto *h = new file_handle{};
  h->protocol.Revision = 0x00010000;
  h->protocol.Open = file_open;
  h->protocol.Close = file_close;
  h->protocol.Read = file_read;
  h->protocol.GetInfo = file_get_info;
  h->owner = owner;
  h->file = f;
  // file_close takes this back, so a nonzero count at the end of a test shows a handle left open.
  ++owner->open_handles;
  return h;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                            UINT64) {
  file_handle *dir = handle_of(self);
  // Open works on the root handle alone and for reading alone; a call refused here is not recorded
  // in `opened`.
  if (out == nullptr || name == nullptr || mode != EFI_FILE_MODE_READ || dir->file != nullptr)
    return EFI_INVALID_PARAMETER;
  const std::u16string wanted(name);
  // Recorded before the lookup, so names that are missing or set to fail show up too.
  dir->owner->opened.push_back(wanted);
  auto it = dir->owner->files.find(wanted);
  if (it == dir->owner->files.end()) return EFI_NOT_FOUND;
  if (it->second.open_status != EFI_SUCCESS) return it->second.open_status;
  *out = &new_handle(dir->owner, &it->second)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
  file_handle *h = handle_of(self);
  --h->owner->open_handles;
  delete h;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  file_handle *h = handle_of(self);
  if (h->file == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  volume::file &f = *h->file;
  if (f.read_status != EFI_SUCCESS) return f.read_status;
  if (f.read_nothing) {
    *size = 0;
    return EFI_SUCCESS;
  }
  // The inner min keeps the subtraction from wrapping if the position lies past the data. With 10
  // bytes, position 8 and *size 4, n is 2; the next Read gives 0, which means end of file.
  uint64_t n = std::min<uint64_t>(*size, f.data.size() - std::min<uint64_t>(h->position, f.data.size()));
  if (f.read_chunk != 0) n = std::min<uint64_t>(n, f.read_chunk);
  if (n != 0) std::memcpy(buffer, f.data.data() + h->position, n);
  h->position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer) {
  file_handle *h = handle_of(self);
  if (h->file == nullptr || type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(type, &EFI_FILE_INFO_ID, sizeof *type) != 0) return EFI_UNSUPPORTED;
  // Logged before the fault and size checks, so a first call that only asks for the size is seen
  // as well.
  h->owner->info_sizes.push_back(*size);
  volume::file &f = *h->file;
  if (f.info_status != EFI_SUCCESS) return f.info_status;
  // The name stored in the record: the one the file was found under.
  std::u16string name;
  for (const auto &[n, file] : h->owner->files)
    if (&file == &f) name = n;
  if (!f.info_name.empty()) name = f.info_name;
  // Two bytes per character plus the terminating NUL: a name of 5 characters adds 12 bytes.
  const uint64_t needed = EFI_FILE_INFO_FIXED_SIZE + (name.size() + 1) * 2;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  std::memset(info, 0, needed);
  info->Size = needed;
  info->FileSize = f.reported_size != ~0ull ? f.reported_size : f.data.size();
  // Rounds up to whole 512-byte units: 513 becomes 1024, and 0 stays 0.
  info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * 2);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  assert(current != nullptr);
  ++current->volume_opens;
  if (current->open_volume_status != EFI_SUCCESS) return current->open_volume_status;
  *root = &new_handle(current, nullptr)->protocol;
  return EFI_SUCCESS;
}

}  // namespace

struct volume::impl {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
};

volume::volume(firmware &fw) : impl_(std::make_unique<impl>()) {
  assert(current == nullptr && "one volume at a time");
  current = this;
  impl_->protocol.Revision = 0x00010000;
  impl_->protocol.OpenVolume = open_volume;
  EFI_HANDLE device = fw.create_handle();
  fw.install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &impl_->protocol);
  // A loader that looks for its files on the device it was started from ends up at this volume.
  fw.loaded_image()->DeviceHandle = device;
}

volume::~volume() { current = nullptr; }

}  // namespace fake
