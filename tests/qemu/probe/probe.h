// Records and routines of the probe kernel shared between its files.
#ifndef TOVIR_TESTS_QEMU_PROBE_PROBE_H
#define TOVIR_TESTS_QEMU_PROBE_PROBE_H

#include <stddef.h>
#include <stdint.h>

// What start.S found at entry, in the order in which it pushes it.
struct probe_entry_state {
  uint32_t r0;
  uint32_t r1;
  uint32_t r2;
  uint32_t cpsr;
  uint32_t load_address;
  uint32_t bss_start;
  uint32_t bss_end;
  uint32_t bss_size;
};
static_assert(sizeof(probe_entry_state) == 32, "start.S pushes eight words");

extern "C" {
[[noreturn]] void probe_main(const probe_entry_state *entry);
uint32_t semihosting_call(uint32_t operation, uint32_t argument);
}

// CRC-32 (IEEE 802.3, reflected, as zlib and xz compute it).
struct crc32_table {
  uint32_t entry[256];
};
void crc32_table_init(crc32_table *table);
uint32_t crc32_update(const crc32_table *table, uint32_t crc, const uint8_t *bytes, uint32_t length);

#endif
