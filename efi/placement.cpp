/*
 * Claims more pages than the kernel needs, picks an aligned base from where the claim landed, and
 * trims both ends, so that the caller later has only the reported region to release.
 */
#include "efi/placement.h"

#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "lib/round.h"

namespace efi {

EFI_STATUS arm_place_kernel(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                            uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL * /*image*/) {
  uint32_t base = 0;
  const EFI_STATUS status = claim_first_free_region(kernel_claim_size, EFI_PAGE_SIZE, &base, 0);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t kernel_base;
  // Rounding down may put kernel_base below the claim, but not the region: base 0x40003000 gives
  // kernel_base 0x40000000 and a region starting at base itself.
  if ((base & (kernel_base_granule - 1)) <= kernel_base_slack) {
    kernel_base = round_down(base, kernel_base_granule);
  } else {
    kernel_base = round_up(base, kernel_base_granule);
    stub_log(STUB_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", base, kernel_base);
  }

  // The claim is 4 KiB-aligned, so the kept region lies inside it: give
  // back what lies below and above.
  const uint32_t region = kernel_base + kernel_base_slack;
  if (region > base) boot_services()->FreePages(base, (region - base) >> EFI_PAGE_SHIFT);
  const uint32_t region_end = region + kernel_region_size;
  // At least one page is left here, so the subtraction cannot wrap: in the tightest case, base
  // 0x40004000, the region ends at 0x42203000 and the claim at 0x42204000.
  boot_services()->FreePages(region_end, (base + kernel_claim_size - region_end) >> EFI_PAGE_SHIFT);

  *reserve_addr = region;
  *reserve_size = kernel_region_size;
  *image_addr = kernel_base + kernel_text_offset;
  *image_size = 0;
  stub_log(STUB_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, region);
  return EFI_SUCCESS;
}

}  // namespace efi
