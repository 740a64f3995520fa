// Character classes of single bytes (read as Latin-1) and of UTF-16 units,
// and the readers of numbers in option values.  None of these allocates, prints or fails: each
// stops at the first byte that it cannot take and reports where.
#ifndef TOVIR_EFI_CHARS_H
#define TOVIR_EFI_CHARS_H

#include <stdint.h>

namespace efi {

enum char_class : uint8_t {
  char_upper = 0x01,
  char_lower = 0x02,
  char_control = 0x04,
  char_punct = 0x08,
  char_blank = 0x10,       // tab, LF, VT, FF, CR, space, no-break space
  char_hex_digit = 0x20,   // 0-9 A-F a-f
  char_hard_space = 0x40,  // space and no-break space
};

// Class bits of each byte value.
struct char_class_table {
  uint8_t bits[256];
};
extern const char_class_table char_classes;

inline bool is_blank(uint8_t c) { return (char_classes.bits[c] & char_blank) != 0; }
inline bool is_hex_digit(uint8_t c) { return (char_classes.bits[c] & char_hex_digit) != 0; }
inline bool is_decimal_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The two halves of a UTF-16 surrogate pair.
inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Unsigned number in `base` (0: "0x" prefix for 16, leading 0 for 8, else
// 10; 16 also skips a "0x").  No blanks, no sign; wraps without a test.
// *end, when end is not NULL, receives the first byte not taken.
uint64_t parse_u64(const char *text, const char **end, uint32_t base);

// parse_u64 with an optional leading '-', as a signed 32-bit number.
int32_t parse_long(const char *text, const char **end, uint32_t base);

// Reads one integer of a list such as "1,3-5" at *position into *value
// (when not NULL).  Returns 0 for no number, 1 for a last number, 2 when a
// ',' follows (then skipped) and 3 when a '-' follows (left in place).
int take_int_option(const char **position, int32_t *value);

// Reads a list such as "1,3-5,7" into values[1..capacity-1], ranges
// expanded, and stores the count of values read in values[0] (it may exceed
// what was stored).  A capacity of 0 only counts.  Returns where it stopped.
const char *take_int_list(const char *text, int32_t capacity, int32_t *values);

// parse_u64 in base 0 followed by an optional K, M, G, T, P or E (either
// case) that shifts the value left by 10, 20, ... 60 bits.
uint64_t parse_size_suffix(const char *text, const char **end);

}  // namespace efi

#endif
