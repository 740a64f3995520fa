// Console output of the EFI stub and its leveled messages.
//
// A message string is its own format.  A leveled message begins with the
// byte 0x01 and a level digit, written "\x01" "3" in source so that the digit
// is not taken into the escape; the level's word follows in the text:
//   3 "ERROR: "   4 "WARNING: "   6 (none)   7 "DEBUG: "
// It is shown, after "EFI stub: ", only when its level is below
// `stub_loglevel`.  0x01 'c', and a message without the marker, are shown
// whenever `stub_loglevel` is not negative, without the prefix.
#ifndef TOVIR_EFI_CONSOLE_H
#define TOVIR_EFI_CONSOLE_H

#include <stdint.h>

#include "efi/uefi.h"

// Marker bytes for message literals: STUB_ERROR "text\n" and so on.
#define STUB_ERROR   "\x01" "3ERROR: "
#define STUB_WARNING "\x01" "4WARNING: "
#define STUB_INFO    "\x01" "6"
#define STUB_DEBUG   "\x01" "7DEBUG: "

namespace efi {

// Messages of level d are shown while d < stub_loglevel; 7 at start, 4 with
// "quiet", 10 with "efi=debug".
extern int32_t stub_loglevel;

// OutputString of the system table's ConOut; returns its status.
EFI_STATUS console_write_ucs2(const CHAR16 *text);

// Converts UTF-8 text to UTF-16 in chunks of at most 127 units and writes
// them; every LF goes out as CR LF, and a byte that belongs to no valid
// UTF-8 sequence is shown as the Latin-1 character of its value.
void console_write_utf8(const char *text);

// Formats a message into a 256-byte buffer and writes it, following the
// level rules above.  Returns 0 when not shown, -1 when cut (after
// "[Message truncated]\n"), else the formatted length without the prefix.
int32_t stub_log(const char *format, ...);

}  // namespace efi

#endif
