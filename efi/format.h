// The stub's bounded formatter: printf conventions for the subset below,
// never writing at or beyond the buffer's size.
//
// Differences from the standard: "%ls" and "%lc" take UTF-16 and write
// UTF-8, their precision counting output bytes; a conversion character
// outside the table ends the output; "%p" is eight hexadecimal digits
// without a prefix; '#' gives a hexadecimal zero the prefix.  "l" selects a
// 32-bit argument and "ll" a 64-bit one, on the host as in the image.
//
// Conversions: d i u o x X p c s, with flags "-+ #0", width and precision
// (digits or '*'), and the length modifiers hh h l ll.
#ifndef TOVIR_EFI_FORMAT_H
#define TOVIR_EFI_FORMAT_H

#include <stdint.h>

#include "efi/args.h"

namespace efi {

// Returns the length of the complete output, without its NUL, whether or
// not it fit; the buffer holds the output cut to size - 1 bytes and a NUL
// (nothing is written when size is 0).
int32_t vsnprintf(char *buffer, uint32_t size, const char *format, arg_list args);
int32_t snprintf(char *buffer, uint32_t size, const char *format, ...);

// Reads a width or precision at *format: decimal digits, or '*' for the
// next argument as a signed 32-bit number; otherwise 0 with *format left.
int32_t read_fmt_int(const char **format, arg_list *args);

// Writes the four decimal digits of value (below 10000) into the four bytes
// before end.
void emit_dec4(char *end, uint32_t value);
// Writes value modulo 10000 as four digits before end; returns value / 10000.
uint32_t emit_dec4_div(char *end, uint32_t value);

}  // namespace efi

#endif
