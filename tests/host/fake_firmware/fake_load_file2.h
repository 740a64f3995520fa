// An initrd provider for the fake firmware: EFI_LOAD_FILE2_PROTOCOL on a
// handle whose device path is a vendor media node (by default the initrd
// media GUID) and the end node, as edk2 installs it for -initrd.
//
// LoadFile behaves as a real provider does: without a buffer, or with one
// that is too small, it answers EFI_BUFFER_TOO_SMALL with the file's size;
// with a large enough buffer it copies the file.  Its answers can be
// overridden per call.
#ifndef TOVIR_TESTS_FAKE_LOAD_FILE2_H
#define TOVIR_TESTS_FAKE_LOAD_FILE2_H

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_firmware/fake_firmware.h"

namespace fake {

// 5568e427-68fc-4f3d-ac74-ca555231cc68
inline constexpr EFI_GUID initrd_media_guid =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

class load_file2_provider {
 public:
  load_file2_provider(firmware &fw, std::vector<uint8_t> file, const EFI_GUID &vendor = initrd_media_guid);
  ~load_file2_provider();  // takes its protocols off the handle
  load_file2_provider(const load_file2_provider &) = delete;
  load_file2_provider &operator=(const load_file2_provider &) = delete;

  EFI_HANDLE handle() const { return handle_; }

  struct call {
    EFI_DEVICE_PATH_PROTOCOL *file_path;
    BOOLEAN boot_policy;
    UINTN size_in;
    void *buffer;
  };
  std::vector<call> calls;

  // An answer that replaces the normal behaviour of the nth call (from 1):
  // the status returned and the size reported.
  struct answer {
    EFI_STATUS status;
    UINTN size;
    bool copy = false;  // copy the file into the buffer first (success with a short count)
  };
  std::map<uint32_t, answer> answers;

  // The vendor node and end node installed as the handle's device path.
  const uint8_t *device_path() const { return path_; }

 private:
  struct wrapper {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    load_file2_provider *owner;
  };
  static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                     BOOLEAN boot_policy, UINTN *size, VOID *buffer);

  wrapper wrapper_ = {};
  firmware &fw_;
  EFI_HANDLE handle_;
  std::vector<uint8_t> file_;
  alignas(4) uint8_t path_[24] = {};
};

}  // namespace fake

#endif
