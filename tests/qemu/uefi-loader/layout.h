/* Layout constants of the test UEFI loader, shared by its linker script and
 * its headers. */
#ifndef TOVIR_TESTS_UEFI_LOADER_LAYOUT_H
#define TOVIR_TESTS_UEFI_LOADER_LAYOUT_H

#define LOADER_HEADERS_SIZE      0x1000  /* SizeOfHeaders: .text starts here */
#define LOADER_FILE_ALIGNMENT    0x200
#define LOADER_SECTION_ALIGNMENT 0x1000

#endif
