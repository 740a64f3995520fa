// Console output: UTF-8 to UTF-16 in fixed stack buffers, and the level
// filter of the stub's messages.  Nothing here allocates.
#include "efi/console.h"

#include "efi/args.h"
#include "efi/firmware.h"
#include "efi/format.h"

namespace efi {

int32_t stub_loglevel = 7;

EFI_STATUS console_write_ucs2(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
  return out->OutputString(out, text);
}

namespace {

constexpr uint32_t chunk_units = 130;
constexpr uint32_t flush_at = 126;

// Decodes the UTF-8 sequence that starts at `text` when it is valid:
// stores the code point and returns its length, else returns 0.
uint32_t decode_sequence(const unsigned char *text, uint32_t *code) {
  const unsigned char lead = text[0];
  uint32_t length, value, minimum;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A NUL is no continuation byte, so the walk stops at the text's end.
  for (uint32_t i = 1; i < length; ++i) {
    if ((text[i] & 0xc0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3f);
  }
  if (value < minimum || value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code = value;
  return length;
}

}  // namespace

void console_write_utf8(const char *text) {
  CHAR16 chunk[chunk_units];
  uint32_t units = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    if (*p == '\n') chunk[units++] = u'\r';
    uint32_t code;
    uint32_t length = decode_sequence(p, &code);
    if (length == 0) {
      code = *p;
      length = 1;
    }
    p += length;
    if (code >= 0x10000) {
      chunk[units++] = static_cast<CHAR16>(0xd800 + ((code - 0x10000) >> 10));
      chunk[units++] = static_cast<CHAR16>(0xdc00 + (code & 0x3ff));
    } else {
      chunk[units++] = static_cast<CHAR16>(code);
    }
    if (units >= flush_at || *p == 0) {
      chunk[units] = 0;
      console_write_ucs2(chunk);
      units = 0;
    }
  }
}

int32_t stub_log(const char *format, ...) {
  const char *start = format;
  if (format[0] == '\x01' && format[1] >= '0' && format[1] <= '7') {
    if (stub_loglevel <= format[1] - '0') return 0;
    console_write_utf8("EFI stub: ");
    start = format + 2;
  } else {
    if (stub_loglevel < 0) return 0;
    if (format[0] == '\x01' && format[1] == 'c') start = format + 2;
  }

  char message[256];
  arg_list args;
  arg_start(args, format);
  const int32_t length = vsnprintf(message, sizeof message, start, args);
  arg_end(args);

  console_write_utf8(message);
  if (length <= 255) return length;
  console_write_utf8("[Message truncated]\n");
  return -1;
}

}  // namespace efi
