// CRC-32 with the reflected polynomial 0xedb88320, one table lookup per byte.
// The table lives on the caller's stack: the probe has no writable globals.
#include "tests/qemu/probe/probe.h"

void crc32_table_init(crc32_table *table) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    table->entry[i] = c;
  }
}

// Continues a CRC: start with crc = 0 for a new sequence.
uint32_t crc32_update(const crc32_table *table, uint32_t crc, const uint8_t *bytes, uint32_t length) {
  crc = ~crc;
  for (uint32_t i = 0; i < length; ++i) crc = table->entry[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}
