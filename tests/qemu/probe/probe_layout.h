/* Layout of the probe kernel's header, shared by start.S, the C++ report,
 * the linker script and the host tool that seals the image (probe-seal).
 *
 * The header is the first 32 bytes of the image:
 *   0x00  branch to the entry code
 *   0x04  PROBE_MAGIC ("PRBK" in file order)
 *   0x08  image size in bytes: the whole file, padding included (sealed)
 *   0x0c  CRC-32 of the image's bytes except these four (sealed)
 *   0x10  size of the probe proper (code and read-only data), link time
 *   0x14  size of the zero-initialised memory behind the image, link time
 *   0x18  PROBE_LAYOUT_VERSION
 *   0x1c  reserved, 0
 * The two sealed words are 0 until probe-seal writes them.  All words are
 * little-endian. */
#ifndef TOVIR_TESTS_QEMU_PROBE_LAYOUT_H
#define TOVIR_TESTS_QEMU_PROBE_LAYOUT_H

#define PROBE_MAGIC                 0x4b425250
#define PROBE_LAYOUT_VERSION        1
#define PROBE_HEADER_SIZE           0x20
#define PROBE_OFFSET_MAGIC          0x04
#define PROBE_OFFSET_IMAGE_SIZE     0x08
#define PROBE_OFFSET_IMAGE_CRC      0x0c
#define PROBE_OFFSET_CODE_SIZE      0x10
#define PROBE_OFFSET_BSS_SIZE       0x14
#define PROBE_OFFSET_VERSION        0x18

/* An image size outside [code size, PROBE_IMAGE_SIZE_LIMIT] marks a damaged
 * header: the probe then keeps its stack behind its code. */
#define PROBE_IMAGE_SIZE_LIMIT      0x10000000

#endif
