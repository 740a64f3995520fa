// The bounded formatter.  No allocation, no floating point and no 64-bit
// division: decimal digits come from 16-bit pieces in base 10000, octal and
// hexadecimal from shifts.
#include "efi/format.h"

#include "efi/chars.h"

namespace efi {
namespace {

const char hex_digits[] = "0123456789ABCDEF";
const char null_text[] = "(null)";

// The output position and the count are one number: a byte is stored only
// while the position lies below the size.  The count saturates rather than
// wrap, so that a huge width can never bring it back into the buffer.
struct output {
  char *buffer;
  uint32_t size;
  uint32_t count;
};

constexpr uint32_t count_limit = 0x7fffffff;

void put(output &out, char c) {
  if (out.count < out.size) out.buffer[out.count] = c;
  if (out.count < count_limit) ++out.count;
}

void put_repeated(output &out, char c, int64_t n) {
  for (; n > 0; --n) put(out, c);
}

// A multi-byte sequence is stored whole, and only when it ends before the
// buffer's last byte (which is kept for the NUL); otherwise a 0 at its first
// position ends the stored text in front of it.
void put_sequence(output &out, const char *bytes, uint32_t length) {
  if (static_cast<uint64_t>(out.count) + length < out.size) {
    for (uint32_t i = 0; i < length; ++i) out.buffer[out.count + i] = bytes[i];
  } else if (out.count < out.size) {
    out.buffer[out.count] = 0;
  }
  out.count = out.count + length > count_limit ? count_limit : out.count + length;
}

enum length_modifier { length_none, length_hh, length_h, length_l, length_ll };

// Bytes of the UTF-8 form of the UTF-16 text, stopping at the unit 0 or
// before the first character that would not fit into `limit` bytes (no limit
// when negative).  A character is never split.  The walk stops as soon as
// the limit is reached and never looks past a high surrogate with 3 bytes or
// fewer left, so it reads no unit beyond the characters it counts.
uint32_t utf16_length(const char16_t *text, int64_t limit) {
  uint32_t length = 0;
  for (uint32_t i = 0;;) {
    if (limit >= 0 && length >= limit) break;
    const uint32_t u = text[i];
    if (u == 0) break;
    uint32_t bytes;
    uint32_t units = 1;
    if (u < 0x80) {
      bytes = 1;
    } else if (u < 0x800) {
      bytes = 2;
    } else if (is_high_surrogate(u)) {
      if (limit >= 0 && limit - length <= 3) break;
      if (is_low_surrogate(text[i + 1])) {
        bytes = 4;
        units = 2;
      } else {
        bytes = 3;
      }
    } else {
      bytes = 3;
    }
    if (limit >= 0 && length + bytes > limit) break;
    length += bytes;
    i += units;
  }
  return length;
}

// Writes exactly `length` bytes, as counted by utf16_length, of the UTF-8
// form.  Lone surrogates become U+FFFD.
void put_utf16(output &out, const char16_t *text, uint32_t length) {
  uint32_t written = 0;
  for (uint32_t i = 0; written < length;) {
    uint32_t code = text[i++];
    if (is_high_surrogate(code) && is_low_surrogate(text[i])) {
      code = 0x10000 + ((code - 0xd800) << 10) + (text[i++] - 0xdc00);
    } else if (is_high_surrogate(code) || is_low_surrogate(code)) {
      code = 0xfffd;
    }
    char bytes[4];
    uint32_t n;
    if (code < 0x80) {
      put(out, static_cast<char>(code));
      ++written;
      continue;
    } else if (code < 0x800) {
      bytes[0] = static_cast<char>(0xc0 | (code >> 6));
      bytes[1] = static_cast<char>(0x80 | (code & 0x3f));
      n = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<char>(0xe0 | (code >> 12));
      bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      bytes[2] = static_cast<char>(0x80 | (code & 0x3f));
      n = 3;
    } else {
      bytes[0] = static_cast<char>(0xf0 | (code >> 18));
      bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      bytes[3] = static_cast<char>(0x80 | (code & 0x3f));
      n = 4;
    }
    put_sequence(out, bytes, n);
    written += n;
  }
}

// Decimal digits of a 64-bit value without 64-bit division: the four 16-bit
// pieces a0..a3 are weighted by the base-10000 forms of 2^16, 2^32 and 2^48
// and the groups of four digits are assembled with carries.  Returns the
// start of the digits, leading zeros skipped (none at all for 0).
char *decimal_digits(char *end, uint64_t value) {
  const uint32_t a0 = static_cast<uint32_t>(value) & 0xffff;
  const uint32_t a1 = static_cast<uint32_t>(value >> 16) & 0xffff;
  const uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xffff;
  const uint32_t a3 = static_cast<uint32_t>(value >> 48);
  char *p = end;
  uint32_t q = emit_dec4_div(p, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  p -= 4;
  q = emit_dec4_div(p, 6 * a1 + 9496 * a2 + 7671 * a3 + q);
  p -= 4;
  q = emit_dec4_div(p, 42 * a2 + 4749 * a3 + q);
  p -= 4;
  q = emit_dec4_div(p, 281 * a3 + q);
  p -= 4;
  emit_dec4(p, q);
  p -= 4;
  while (p < end && *p == '0') ++p;
  return p;
}

}  // namespace

void emit_dec4(char *end, uint32_t value) {
  for (int i = 1; i <= 4; ++i) {
    end[-i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

uint32_t emit_dec4_div(char *end, uint32_t value) {
  const uint32_t quotient = value / 10000;
  emit_dec4(end, value - quotient * 10000);
  return quotient;
}

int32_t read_fmt_int(const char **format, arg_list *args) {
  const char *f = *format;
  if (*f >= '0' && *f <= '9') {
    uint32_t value = 0;
    while (*f >= '0' && *f <= '9') value = value * 10 + static_cast<uint32_t>(*f++ - '0');
    *format = f;
    return static_cast<int32_t>(value);
  }
  if (*f == '*') {
    *format = f + 1;
    return arg_next(*args, int32_t);
  }
  return 0;
}

int32_t vsnprintf(char *buffer, uint32_t size, const char *format, arg_list list) {
  output out{buffer, size, 0};
  arg_list args;
  arg_copy(args, list);
  const char *f = format;

  while (*f != '\0') {
    if (*f != '%') {
      put(out, *f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      put(out, '%');
      ++f;
      continue;
    }

    bool left = false, plus = false, space = false, alternate = false, zero = false;
    for (;; ++f) {
      if (*f == '-') left = true;
      else if (*f == '+') plus = true;
      else if (*f == ' ') space = true;
      else if (*f == '#') alternate = true;
      else if (*f == '0') zero = true;
      else break;
    }

    int64_t width = read_fmt_int(&f, &args);
    if (width < 0) {
      left = true;
      width = -width;
    }
    bool has_precision = false;
    int64_t precision = 0;
    if (*f == '.') {
      ++f;
      precision = read_fmt_int(&f, &args);
      has_precision = precision >= 0;
    }

    length_modifier length = length_none;
    if (*f == 'h') {
      ++f;
      length = length_h;
      if (*f == 'h') {
        ++f;
        length = length_hh;
      }
    } else if (*f == 'l') {
      ++f;
      length = length_l;
      if (*f == 'l') {
        ++f;
        length = length_ll;
      }
    }

    const char conversion = *f;
    switch (conversion) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
      case 'c': case 's':
        break;
      default:
        goto end;  // outside the table, or the end of the format
    }
    ++f;

    if (left || has_precision) zero = false;

    if (conversion == 'c' || conversion == 's') {
      const bool wide = length == length_l;
      uint32_t n;
      const char *narrow = nullptr;
      const char16_t *utf16 = nullptr;
      char16_t unit[2] = {0, 0};
      char byte = 0;
      if (conversion == 'c' && !wide) {
        byte = static_cast<char>(arg_next(args, int));
        n = 1;
      } else if (conversion == 'c') {
        unit[0] = static_cast<char16_t>(arg_next(args, int));
        utf16 = unit;
        n = utf16_length(utf16, -1);
      } else if (wide) {
        utf16 = arg_next(args, const char16_t *);
        if (utf16 == nullptr) {
          narrow = null_text;
          n = !has_precision || precision >= 6 ? 6 : 0;
        } else {
          n = utf16_length(utf16, has_precision ? precision : -1);
        }
      } else {
        narrow = arg_next(args, const char *);
        if (narrow == nullptr) {
          narrow = null_text;
          n = !has_precision || precision >= 6 ? 6 : 0;
        } else {
          n = 0;
          while ((!has_precision || n < precision) && narrow[n] != '\0') ++n;
        }
      }
      if (!left) put_repeated(out, ' ', width - n);
      if (conversion == 'c' && !wide) {
        put(out, byte);
      } else if (narrow != nullptr) {
        for (uint32_t i = 0; i < n; ++i) put(out, narrow[i]);
      } else {
        put_utf16(out, utf16, n);
      }
      if (left) put_repeated(out, ' ', width - n);
      continue;
    }

    // Integers.
    uint64_t magnitude;
    char sign = 0;
    if (conversion == 'd' || conversion == 'i') {
      int64_t value;
      switch (length) {
        case length_hh: value = static_cast<int8_t>(arg_next(args, int)); break;
        case length_h: value = static_cast<int16_t>(arg_next(args, int)); break;
        case length_ll: value = arg_next(args, long long); break;
        default: value = arg_next(args, int32_t); break;
      }
      if (value < 0) {
        magnitude = 0 - static_cast<uint64_t>(value);
        sign = '-';
      } else {
        magnitude = static_cast<uint64_t>(value);
        sign = plus ? '+' : space ? ' ' : 0;
      }
      alternate = false;
    } else if (conversion == 'p') {
      magnitude = reinterpret_cast<uintptr_t>(arg_next(args, void *));
    } else {
      switch (length) {
        case length_hh: magnitude = static_cast<uint8_t>(arg_next(args, unsigned int)); break;
        case length_h: magnitude = static_cast<uint16_t>(arg_next(args, unsigned int)); break;
        case length_ll: magnitude = arg_next(args, unsigned long long); break;
        default: magnitude = arg_next(args, uint32_t); break;
      }
      if (conversion == 'u') alternate = false;
    }
    if (sign) --width;

    char area[24];
    char *const area_end = area + sizeof area;
    char *digits = area_end;
    if (conversion == 'd' || conversion == 'i' || conversion == 'u') {
      digits = decimal_digits(area_end, magnitude);
    } else if (conversion == 'o') {
      for (; magnitude != 0; magnitude >>= 3) *--digits = static_cast<char>('0' + (magnitude & 7));
    } else {
      const char lower = conversion == 'X' ? 0 : 0x20;
      for (; magnitude != 0; magnitude >>= 4) *--digits = static_cast<char>(hex_digits[magnitude & 15] | lower);
    }
    const int64_t n = area_end - digits;

    int64_t p = has_precision ? precision : conversion == 'p' ? 8 : 1;
    if (p < n) p = n;
    const char *prefix = nullptr;
    if (alternate) {
      if (conversion == 'o') {
        if (n == p) ++p;
      } else if (p > 0) {
        prefix = conversion == 'X' ? "0X" : "0x";
        width -= 2;
      }
    }
    if (zero && p < width) p = width;

    if (!left) put_repeated(out, ' ', width - p);
    if (sign) put(out, sign);
    if (prefix) {
      put(out, prefix[0]);
      put(out, prefix[1]);
    }
    put_repeated(out, '0', p - n);
    for (const char *d = digits; d < area_end; ++d) put(out, *d);
    if (left) put_repeated(out, ' ', width - p);
  }

end:
  arg_end(args);
  if (size != 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int32_t>(out.count);
}

int32_t snprintf(char *buffer, uint32_t size, const char *format, ...) {
  arg_list args;
  arg_start(args, format);
  const int32_t count = vsnprintf(buffer, size, format, args);
  arg_end(args);
  return count;
}

}  // namespace efi
