#include "efi/firmware.h"

#include <string.h>

namespace efi {

EFI_SYSTEM_TABLE *system_table = nullptr;

void *find_config_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE *table = system_table;
  // The count is taken as a signed 32-bit number, as the entry count of the
  // 32-bit binding: a corrupt count with bit 31 set finds nothing.
  const int32_t count = static_cast<int32_t>(table->NumberOfTableEntries);
  for (int32_t i = 0; i < count; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = table->ConfigurationTable[i];
    if (memcmp(&entry.VendorGuid, &guid, sizeof guid) == 0) return entry.VendorTable;
  }
  return nullptr;
}

}  // namespace efi
