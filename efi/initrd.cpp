#include "efi/initrd.h"

#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "lib/address.h"

namespace efi {

namespace {

// The vendor media node that names the initrd, and the end node.
struct initrd_device_path {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID vendor_guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);

constexpr initrd_device_path initrd_path = {
    {DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_VENDOR_MEDIA, {20, 0}},
    TOVIR_EFI_INITRD_MEDIA_GUID,
    {DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, {4, 0}},
};

}  // namespace

EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL * /*image*/, uint32_t *address, uint32_t *size,
                                       uint32_t /*soft_limit*/, uint32_t hard_limit, uint32_t *allocated) {
  if (address == nullptr || size == nullptr || allocated == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = boot_services();

  // LocateDevicePath moves the path past the part that the provider's own
  // path matched: the end node, for a provider of exactly this path.
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<initrd_device_path *>(&initrd_path));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  void *interface = nullptr;
  if (status == EFI_SUCCESS) status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status == EFI_NOT_FOUND) {
    *address = 0;
    *size = 0;
    *allocated = 0;
    return EFI_SUCCESS;
  }
  if (status != EFI_SUCCESS) return status;
  if (interface == nullptr) return EFI_LOAD_ERROR;
  auto *provider = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

  // Without a buffer, a provider answers with the initrd's size.  An empty
  // initrd, or one that cannot lie in the 32-bit space, is no initrd that
  // could be handed on.
  UINTN length = 0;
  if (provider->LoadFile(provider, remaining, 0, &length, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  if (length == 0 || length > 0xffffffffu - (EFI_PAGE_SIZE - 1)) return EFI_LOAD_ERROR;
  const uint32_t claimed = static_cast<uint32_t>(length);

  uint32_t pages = 0;
  status = claim_pages_below(claimed, &pages, hard_limit);
  if (status == EFI_NOT_FOUND) {
    *address = 0;
    *size = 0;
    *allocated = 0;
    return EFI_SUCCESS;
  }
  if (status != EFI_SUCCESS) return status;

  // The provider reports how much it delivered; more than the pages hold
  // would hand the kernel bytes that are not the initrd, and nothing at all
  // is no initrd (the kernel would not be told of the pages, which would
  // then belong to no one).  The pages go back by the size allocated.
  length = claimed;
  status = provider->LoadFile(provider, remaining, 0, &length, address_to_pointer(pages));
  if (status != EFI_SUCCESS || length > claimed || length == 0) {
    release_page_span(claimed, pages);
    return EFI_LOAD_ERROR;
  }

  *address = pages;
  *size = static_cast<uint32_t>(length);
  *allocated = claimed;
  stub_log(STUB_INFO "Loaded initrd from TOVIR_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

}  // namespace efi
