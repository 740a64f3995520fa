/*
 * Classifies byte values through a table of 256 entries and turns option text into numbers. The
 * number readers all rest on one unsigned digit loop, which asks the table whether a byte is a
 * digit; the signed, list and size readers add a sign, separators or a suffix around it. They keep
 * no state between calls: progress travels only through the caller's pointers.
 */
#include "efi/chars.h"

namespace efi {
namespace {

constexpr uint8_t classify(unsigned c) {
  uint8_t bits = 0;
  if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) bits |= char_upper;
  if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7)) bits |= char_lower;
  if (c <= 0x1f || c == 0x7f) bits |= char_control;
  if ((c >= 0x21 && c <= 0x7e && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z')) ||
      (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
    bits |= char_punct;
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) bits |= char_blank;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= char_hex_digit;
  if (c == 0x20 || c == 0xa0) bits |= char_hard_space;
  return bits;
}

constexpr char_class_table build_table() {
  char_class_table table{};
  for (unsigned c = 0; c < 256; ++c) table.bits[c] = classify(c);
  return table;
}

// Valid only for a byte that passed is_hex_digit. Setting bit 0x20 folds upper case onto lower, so
// 'B' gives 11.
uint32_t digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

// Built at compile time: constant data without relocations.
constexpr char_class_table char_classes = build_table();

uint64_t parse_u64(const char *text, const char **end, uint32_t base) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  if (base == 0) {
    // The prefix counts only with a hex digit after it: "0xg" is read as octal 0 and stops at the
    // 'x'.
    if (p[0] == '0' && (p[1] | 0x20) == 'x' && is_hex_digit(p[2])) {
      p += 2;
      base = 16;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] | 0x20) == 'x') {
    p += 2;
  }
  uint64_t value = 0;
  while (is_hex_digit(*p) && digit_value(*p) < base) value = value * base + digit_value(*p++);
  if (end != nullptr) *end = reinterpret_cast<const char *>(p);
  return value;
}

int32_t parse_long(const char *text, const char **end, uint32_t base) {
  if (*text == '-') return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_u64(text + 1, end, base)));
  return static_cast<int32_t>(static_cast<uint32_t>(parse_u64(text, end, base)));
}

int take_int_option(const char **position, int32_t *value) {
  if (position == nullptr || *position == nullptr || **position == '\0') return 0;
  const char *p = *position;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char *start = p;
  const uint32_t low = static_cast<uint32_t>(parse_u64(p, &p, 0));
  *position = p;
  // Stored even when no digit follows, so a lone '-' leaves 0 here although the result is 0.
  // Negating as unsigned avoids signed overflow.
  if (value != nullptr) *value = static_cast<int32_t>(negative ? 0u - low : low);
  if (p == start) return 0;
  if (*p == ',') {
    *position = p + 1;
    return 2;
  }
  return *p == '-' ? 3 : 1;
}

const char *take_int_list(const char *text, int32_t capacity, int32_t *values) {
  const char *p = text;
  // 64-bit index: a long range counts whole without overflowing.
  int64_t i = 1;
  while (capacity == 0 || i < capacity) {
    // When only counting, values[0] serves as scratch for each number, so the array needs one
    // element even then.
    int32_t *slot = capacity == 0 ? &values[0] : &values[i];
    const int result = take_int_option(&p, slot);
    if (result == 0) break;
    if (result == 1) {
      ++i;
      break;
    }
    if (result == 2) {
      ++i;
      continue;
    }
    // A range start-end: the values start .. end - 1 here, end itself next.
    ++p;
    const int64_t start = *slot;
    // p stays on the end number, which the next turn reads as an ordinary item. For "3-5", 3 and 4
    // are stored here and 5 next turn.
    const int64_t last = parse_long(p, nullptr, 0);
    if (last < start) break;
    const int64_t span = last - start;
    const int64_t room = capacity == 0 ? 0 : capacity - i;
    for (int64_t k = 0; k < span && k < room; ++k) values[i + k] = static_cast<int32_t>(start + k);
    // Adds the whole span, not just the part that fitted, so the count can exceed the capacity.
    i += span;
    if (i > INT32_MAX) i = INT32_MAX;
  }
  values[0] = static_cast<int32_t>(i - 1);
  return p;
}

uint64_t parse_size_suffix(const char *text, const char **end) {
  const char *p;
  uint64_t value = parse_u64(text, &p, 0);
  unsigned shift = 0;
  // Hex digits are taken first: "0x1E" is 30 without a suffix, while "1E" shifts 1 by 60.
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    ++p;
  }
  if (end != nullptr) *end = p;
  return value;
}

}  // namespace efi
