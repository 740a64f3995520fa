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

namespace {

// One directive after a %: flags, width, precision, length modifier
// and conversion character, with the flags' interplay already applied.
struct format_directive {
  bool left, plus, space, alternate, zero;
  int64_t width;
  bool has_precision;
  int64_t precision;
  length_modifier length;
  char conversion;
};

// Reads the directive after a '%' (and advances past it), taking '*'
// widths and precisions from the arguments.  False when its conversion
// character is outside the table or the format ends first.
bool read_directive(const char **format, arg_list *args, format_directive *directive) {
  const char *f = *format;
  format_directive s{};
  for (;; ++f) {
    if (*f == '-') s.left = true;
    else if (*f == '+') s.plus = true;
    else if (*f == ' ') s.space = true;
    else if (*f == '#') s.alternate = true;
    else if (*f == '0') s.zero = true;
    else break;
  }

  s.width = read_fmt_int(&f, args);
  if (s.width < 0) {
    s.left = true;
    s.width = -s.width;
  }
  if (*f == '.') {
    ++f;
    s.precision = read_fmt_int(&f, args);
    s.has_precision = s.precision >= 0;
  }

  s.length = length_none;
  if (*f == 'h') {
    ++f;
    s.length = length_h;
    if (*f == 'h') {
      ++f;
      s.length = length_hh;
    }
  } else if (*f == 'l') {
    ++f;
    s.length = length_l;
    if (*f == 'l') {
      ++f;
      s.length = length_ll;
    }
  }

  s.conversion = *f;
  switch (s.conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
    case 'c': case 's':
      break;
    default:
      return false;
  }
  *format = f + 1;
  if (s.left || s.has_precision) s.zero = false;
  *directive = s;
  return true;
}

// The length in bytes of a string argument: "(null)" for a null pointer
// when the precision allows all six bytes, else nothing.
uint32_t null_text_length(const format_directive &directive) {
  return !directive.has_precision || directive.precision >= 6 ? 6 : 0;
}

// 'c' and 's', 8-bit or UTF-16 ("l"): only left-justification applies.
void put_text(output &out, const format_directive &directive, arg_list *args) {
  const bool wide = directive.length == length_l;
  uint32_t n;
  const char *narrow = nullptr;
  const char16_t *utf16 = nullptr;
  char16_t unit[2] = {0, 0};
  char byte = 0;
  if (directive.conversion == 'c' && !wide) {
    byte = static_cast<char>(arg_next(*args, int));
    n = 1;
  } else if (directive.conversion == 'c') {
    unit[0] = static_cast<char16_t>(arg_next(*args, int));
    utf16 = unit;
    n = utf16_length(utf16, -1);
  } else if (wide) {
    utf16 = arg_next(*args, const char16_t *);
    if (utf16 == nullptr) {
      narrow = null_text;
      n = null_text_length(directive);
    } else {
      n = utf16_length(utf16, directive.has_precision ? directive.precision : -1);
    }
  } else {
    narrow = arg_next(*args, const char *);
    if (narrow == nullptr) {
      narrow = null_text;
      n = null_text_length(directive);
    } else {
      n = 0;
      while ((!directive.has_precision || n < directive.precision) && narrow[n] != '\0') ++n;
    }
  }
  if (!directive.left) put_repeated(out, ' ', directive.width - n);
  if (directive.conversion == 'c' && !wide) {
    put(out, byte);
  } else if (narrow != nullptr) {
    for (uint32_t i = 0; i < n; ++i) put(out, narrow[i]);
  } else {
    put_utf16(out, utf16, n);
  }
  if (directive.left) put_repeated(out, ' ', directive.width - n);
}

// The integer argument of the directive's width as a magnitude, with
// its sign character (0 for none).
uint64_t fetch_integer(const format_directive &directive, arg_list *args, char *sign) {
  *sign = 0;
  if (directive.conversion == 'd' || directive.conversion == 'i') {
    int64_t value;
    switch (directive.length) {
      case length_hh: value = static_cast<int8_t>(arg_next(*args, int)); break;
      case length_h: value = static_cast<int16_t>(arg_next(*args, int)); break;
      case length_ll: value = arg_next(*args, long long); break;
      default: value = arg_next(*args, int32_t); break;
    }
    if (value < 0) {
      *sign = '-';
      return 0 - static_cast<uint64_t>(value);
    }
    *sign = directive.plus ? '+' : directive.space ? ' ' : 0;
    return static_cast<uint64_t>(value);
  }
  if (directive.conversion == 'p') return reinterpret_cast<uintptr_t>(arg_next(*args, void *));
  switch (directive.length) {
    case length_hh: return static_cast<uint8_t>(arg_next(*args, unsigned int));
    case length_h: return static_cast<uint16_t>(arg_next(*args, unsigned int));
    case length_ll: return arg_next(*args, unsigned long long);
    default: return arg_next(*args, uint32_t);
  }
}

// The digits of a magnitude in the conversion's base, written backwards to
// end at `end`; returns their start (no digit at all for 0).
char *integer_digits(char *end, uint64_t magnitude, char conversion) {
  char *digits = end;
  if (conversion == 'd' || conversion == 'i' || conversion == 'u') return decimal_digits(end, magnitude);
  if (conversion == 'o') {
    for (; magnitude != 0; magnitude >>= 3) *--digits = static_cast<char>('0' + (magnitude & 7));
    return digits;
  }
  const char lower = conversion == 'X' ? 0 : 0x20;
  for (; magnitude != 0; magnitude >>= 4) *--digits = static_cast<char>(hex_digits[magnitude & 15] | lower);
  return digits;
}

// 'd', 'i', 'u', 'o', 'x', 'X' and 'p': sign, prefix, precision and zero
// fill, then the layout in the field.
void put_integer(output &out, const format_directive &directive, arg_list *args) {
  char sign = 0;
  const uint64_t magnitude = fetch_integer(directive, args, &sign);
  // 'd', 'i' and 'u' have no alternative form.
  const bool alternate =
      directive.alternate && directive.conversion != 'd' && directive.conversion != 'i' && directive.conversion != 'u';
  int64_t width = directive.width;
  if (sign) --width;

  char area[24];
  char *const area_end = area + sizeof area;
  const char *digits = integer_digits(area_end, magnitude, directive.conversion);
  const int64_t n = area_end - digits;

  int64_t p = directive.has_precision ? directive.precision : directive.conversion == 'p' ? 8 : 1;
  if (p < n) p = n;
  const char *prefix = nullptr;
  if (alternate) {
    if (directive.conversion == 'o') {
      if (n == p) ++p;
    } else if (p > 0) {
      prefix = directive.conversion == 'X' ? "0X" : "0x";
      width -= 2;
    }
  }
  if (directive.zero && p < width) p = width;

  if (!directive.left) put_repeated(out, ' ', width - p);
  if (sign) put(out, sign);
  if (prefix) {
    put(out, prefix[0]);
    put(out, prefix[1]);
  }
  put_repeated(out, '0', p - n);
  for (const char *d = digits; d < area_end; ++d) put(out, *d);
  if (directive.left) put_repeated(out, ' ', width - p);
}

}  // namespace

int32_t vsnprintf(char *buffer, uint32_t size, const char *format, arg_list list) {
  output out{buffer, size, 0};
  arg_list args;
  arg_copy(args, list);

  for (const char *f = format; *f != '\0';) {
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
    format_directive directive;
    if (!read_directive(&f, &args, &directive)) break;  // outside the table, or the end of the format
    if (directive.conversion == 'c' || directive.conversion == 's') put_text(out, directive, &args);
    else put_integer(out, directive, &args);
  }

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
