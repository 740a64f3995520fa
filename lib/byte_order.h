// Fields in a fixed byte order, read and written a byte at a time: UEFI
// records and the EFI stub's own tables are little-endian, devicetree
// headers and cells big-endian.  Such fields lie at any alignment (a load
// off its alignment faults with the MMU off), and their values do not
// depend on the byte order of the machine that runs the code.
#ifndef TOVIR_LIB_BYTE_ORDER_H
#define TOVIR_LIB_BYTE_ORDER_H

#include <stdint.h>

inline uint32_t read_le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
inline uint32_t read_le32(const uint8_t *p) { return read_le16(p) | read_le16(p + 2) << 16; }
inline uint64_t read_le64(const uint8_t *p) { return read_le32(p) | static_cast<uint64_t>(read_le32(p + 4)) << 32; }

inline void write_le32(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t read_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

inline void write_be32(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

#endif
