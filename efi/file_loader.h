// Files named on the command line, loaded from the image's own volume.
#ifndef TOVIR_EFI_FILE_LOADER_H
#define TOVIR_EFI_FILE_LOADER_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// Size of the file-information record: the fixed part and 256 name units.
inline constexpr uint32_t file_info_record_size = EFI_FILE_INFO_FIXED_SIZE + 256 * 2;

// Loads every file that the raw UTF-16 load options name after `option`
// (option_length bytes, compared exactly, also inside a longer word) and
// joins them in order into one allocation of whole pages (EfiLoaderData),
// below soft_limit if possible, else below hard_limit.  A name ends at a
// NUL, blank or newline; leading '\' and '/' are dropped and '/' becomes '\'.
// Returns EFI_SUCCESS with *load_addr and *load_size set (0 and 0 when no
// file is named or all are empty), EFI_INVALID_PARAMETER for a missing
// output or an empty option, else the failing service's status with
// nothing left allocated and the outputs untouched.
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, int32_t option_length,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t *load_addr,
                                  uint32_t *load_size);

// Called with the places of the load options and their size before the
// scan; it may substitute other options.  Today it changes nothing.
void load_options_hook(const void **options, uint32_t *size);

}  // namespace efi

#endif
