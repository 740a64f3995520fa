// A fake EFI_SIMPLE_FILE_SYSTEM_PROTOCOL volume for host tests of the file
// loader: files by name (as the caller passes the name, '\' separated), the
// names opened, open handles counted, and faults per file.
#ifndef TOVIR_TESTS_FAKE_FILES_H
#define TOVIR_TESTS_FAKE_FILES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/uefi.h"
#include "tests/host/fake_firmware/fake_firmware.h"

namespace fake {

class volume {
 public:
  // Installs the volume on a new handle and makes it the loaded image's
  // device.
  explicit volume(firmware &fw);
  ~volume();

  struct file {
    std::vector<uint8_t> data;
    EFI_STATUS open_status = EFI_SUCCESS;
    EFI_STATUS info_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;  // every Read of this file
    uint64_t reported_size = ~0ull;        // FileSize to report (default: data size)
    uint32_t read_chunk = 0;               // at most this many bytes per Read (0: all)
    bool read_nothing = false;             // Read succeeds with 0 bytes
    std::u16string info_name;              // FileName that GetInfo reports (default: the name opened)
  };
  std::map<std::u16string, file> files;
  EFI_STATUS open_volume_status = EFI_SUCCESS;

  // Names passed to Open, in order.
  std::vector<std::u16string> opened;
  // Handles (root included) opened and not yet closed.
  int open_handles = 0;
  uint32_t volume_opens = 0;
  // Buffer sizes passed to GetInfo.
  std::vector<uint64_t> info_sizes;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace fake

#endif
