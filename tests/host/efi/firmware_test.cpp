// Configuration-table lookup through the stored system table.
#include "efi/firmware.h"

#include "tests/host/efi/stub_fixture.h"

namespace {

using firmware_find_config_table_test = stub_test;

EFI_GUID with_last_byte(EFI_GUID guid, uint8_t last) {
  guid.Data4[7] = last;
  return guid;
}

TEST_F(firmware_find_config_table_test, NoEntriesFindNothing) {
  EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 0u);
  EXPECT_EQ(efi::find_config_table(EFI_DTB_TABLE_GUID), nullptr);
}

TEST_F(firmware_find_config_table_test, FirstOfTwoEntriesWithTheSameGuidWins) {
  int first = 0, second = 0, other = 0;
  EFI_CONFIGURATION_TABLE entries[3] = {
      {EFI_RT_PROPERTIES_TABLE_GUID, &other}, {EFI_DTB_TABLE_GUID, &first}, {EFI_DTB_TABLE_GUID, &second}};
  EFI_SYSTEM_TABLE *st = fw.system_table();
  EFI_CONFIGURATION_TABLE *saved = st->ConfigurationTable;
  st->ConfigurationTable = entries;
  st->NumberOfTableEntries = 3;
  EXPECT_EQ(efi::find_config_table(EFI_DTB_TABLE_GUID), &first);
  EXPECT_EQ(efi::find_config_table(EFI_RT_PROPERTIES_TABLE_GUID), &other);
  // A GUID that differs only in its last byte does not match.
  EXPECT_EQ(efi::find_config_table(with_last_byte(EFI_DTB_TABLE_GUID, 0xe1)), nullptr);
  // A count with bit 31 set is negative as a 32-bit number: nothing is read.
  st->NumberOfTableEntries = 0x80000001u;
  EXPECT_EQ(efi::find_config_table(EFI_DTB_TABLE_GUID), nullptr);
  st->ConfigurationTable = saved;
  st->NumberOfTableEntries = 0;
}

TEST_F(firmware_find_config_table_test, SeesTablesInstalledThroughTheBootServices) {
  int table = 0;
  ASSERT_EQ(efi::boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &table), EFI_SUCCESS);
  EXPECT_EQ(efi::find_config_table(EFI_DTB_TABLE_GUID), &table);
  ASSERT_EQ(efi::boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(efi::find_config_table(EFI_DTB_TABLE_GUID), nullptr);
}

}  // namespace
