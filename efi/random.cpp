/*
 * Draws bytes from the firmware's RNG, either straight into a caller's buffer or into a seed
 * table. The table is built completely before it is installed, and the earlier one is destroyed
 * only after that succeeds, so a failure at any step leaves the earlier seed usable.
 */
#include "efi/random.h"

#include <string.h>

#include "lib/byte_order.h"
#include "efi/console.h"
#include "efi/firmware.h"

namespace efi {

namespace {

EFI_RNG_PROTOCOL *locate_rng(EFI_STATUS *status) {
  void *interface = nullptr;
  *status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  // Success with a null interface becomes EFI_NOT_FOUND, so callers that get NULL also have an
  // error status to return.
  if (*status == EFI_SUCCESS && interface == nullptr) *status = EFI_NOT_FOUND;
  return *status == EFI_SUCCESS ? static_cast<EFI_RNG_PROTOCOL *>(interface) : nullptr;
}

// Clears a buffer that held seed bytes.  The volatile stores keep the
// compiler from dropping a wipe that is followed only by a free.
void wipe(uint8_t *p, uint32_t size) {
  volatile uint8_t *v = p;
  for (uint32_t i = 0; i < size; ++i) v[i] = 0;
}

}  // namespace

EFI_STATUS read_firmware_random(uint32_t size, void *buffer) {
  EFI_STATUS status;
  EFI_RNG_PROTOCOL *rng = locate_rng(&status);
  if (rng == nullptr) return status;
  return rng->GetRNG(rng, nullptr, size, static_cast<UINT8 *>(buffer));
}

EFI_STATUS publish_random_seed() {
  EFI_STATUS status;
  EFI_RNG_PROTOCOL *rng = locate_rng(&status);
  if (rng == nullptr) return status;

  auto *earlier = static_cast<uint8_t *>(find_config_table(RNG_SEED_TABLE_GUID));
  uint32_t carried = 0;
  if (earlier != nullptr) {
    const uint32_t earlier_size = read_le32(earlier);
    // A larger size leaves carried at 0, which also skips the wipe and free at the end.
    if (earlier_size <= rng_seed_max_carried) carried = earlier_size;
  }
  const uint32_t seed_size = rng_seed_fresh_bytes + carried;
  // An earlier seed of 32 bytes gives 64 seed bytes in a block of 68; the limit of 512 caps the
  // block at 548, so these sums cannot overflow.
  const uint32_t block_size = rng_seed_header_bytes + seed_size;

  EFI_BOOT_SERVICES *bs = boot_services();
  void *memory = nullptr;
  status = bs->AllocatePool(EfiACPIReclaimMemory, block_size, &memory);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_WARNING "Failed to allocate memory for RNG seed.\n");
    if (earlier != nullptr) stub_log(STUB_WARNING "Retaining bootloader-supplied seed only");
    return status;
  }
  auto *table = static_cast<uint8_t *>(memory);
  uint8_t *seed = table + rng_seed_header_bytes;

  status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_fresh_bytes, seed);
  // Only EFI_UNSUPPORTED earns a second try; another error goes straight to the cleanup below.
  if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_fresh_bytes, seed);
  if (status == EFI_SUCCESS) {
    write_le32(table, seed_size);
    if (carried != 0) memcpy(seed + rng_seed_fresh_bytes, earlier + rng_seed_header_bytes, carried);
    // Installing under the same GUID replaces the old entry, so the carried bytes must be copied
    // before this and the old table released after it.
    status = bs->InstallConfigurationTable(&RNG_SEED_TABLE_GUID, table);
  }
  if (status != EFI_SUCCESS) {
    // Covers the whole block, since the fresh and carried bytes may already be in it when the
    // install fails.
    wipe(table, block_size);
    bs->FreePool(table);
    stub_log(STUB_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    if (earlier != nullptr) stub_log(STUB_WARNING "Retaining bootloader-supplied seed only");
    return status;
  }

  // The earlier seed now lives on in the new table only.
  if (carried != 0) {
    wipe(earlier + rng_seed_header_bytes, carried);
    bs->FreePool(earlier);
  }
  return EFI_SUCCESS;
}

}  // namespace efi
