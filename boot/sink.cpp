// The boot core's character output.  It has no device: every character is
// read and discarded, so progress and halt texts cost only their reading.
#include "boot/boot.h"

extern "C" void char_sink_write(const char *text) {
  // Volatile reads: the texts are passed through one character at a time
  // even though nothing is written anywhere.
  for (const volatile char *p = text; *p != '\0'; ++p) {
  }
}
