/*
 * Publishes a byte vector as a file behind EFI_LOAD_FILE2_PROTOCOL. The constructor hands the
 * firmware pointers into the object itself, so the provider must stay in place, and the firmware
 * object must outlive it because the destructor calls back into it. Each request reaches the
 * static load_file, which finds its provider through the protocol pointer, logs the request, then
 * gives either a scripted answer or the normal size-or-copy one.
 */
#include "tests/host/fake_firmware/fake_load_file2.h"

#include <algorithm>
#include <cstring>

namespace fake {

load_file2_provider::load_file2_provider(firmware &fw, std::vector<uint8_t> file, const EFI_GUID &vendor)
    : fw_(fw), handle_(fw.create_handle()), file_(std::move(file)) {
  wrapper_.protocol.LoadFile = load_file;
  wrapper_.owner = this;
  // The last two bytes are the node length, low byte first: 4 header bytes plus the 16-byte GUID
  // make 20, and the end node brings path_ to 24.
  const uint8_t vendor_node[4] = {DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_VENDOR_MEDIA, 20, 0};
  const uint8_t end_node[4] = {DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0};
  std::memcpy(path_, vendor_node, 4);
  std::memcpy(path_ + 4, &vendor, 16);
  std::memcpy(path_ + 20, end_node, 4);
  fw.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, path_);
  fw.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &wrapper_.protocol);
}

load_file2_provider::~load_file2_provider() {
  fw_.remove_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID);
  fw_.remove_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID);
}

EFI_STATUS EFIAPI load_file2_provider::load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                                 BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
  // The cast holds because protocol is the first member of wrapper.
  load_file2_provider *p = reinterpret_cast<wrapper *>(self)->owner;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // Logged before the lookup, so the first call finds answers[1]; a call with a null size is not
  // counted.
  p->calls.push_back(call{file_path, boot_policy, *size, buffer});
  const auto it = p->answers.find(static_cast<uint32_t>(p->calls.size()));
  if (it != p->answers.end()) {
    const size_t copied = std::min<size_t>(*size, p->file_.size());
    if (it->second.copy && buffer != nullptr && copied != 0) std::memcpy(buffer, p->file_.data(), copied);
    *size = it->second.size;
    return it->second.status;
  }
  // LoadFile2 takes no boot policy other than FALSE.
  if (boot_policy) return EFI_UNSUPPORTED;
  // An empty file with a non-null buffer passes this test and succeeds with size 0.
  if (buffer == nullptr || *size < p->file_.size()) {
    *size = p->file_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!p->file_.empty()) std::memcpy(buffer, p->file_.data(), p->file_.size());
  *size = p->file_.size();
  return EFI_SUCCESS;
}

}  // namespace fake
