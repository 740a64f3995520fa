// Line output of the probe: every fact is one line "probe: NAME=VALUE\n".
//
// Lines go to the PL011 named by the devicetree, or, when there is none, to
// the semihosting console (SYS_WRITE0; QEMU writes it to its standard error
// under -nographic).  The console is a plain record on the caller's stack.
#ifndef TOVIR_TESTS_QEMU_PROBE_CONSOLE_H
#define TOVIR_TESTS_QEMU_PROBE_CONSOLE_H

#include <stdint.h>

struct console {
  uintptr_t uart;       // PL011 base, or 0: semihosting
  uint32_t used;        // bytes held in buffer (semihosting only)
  char buffer[120];     // NUL-terminated chunks for SYS_WRITE0
};

void console_init(console *out, uintptr_t uart);
void console_put(console *out, char c);
void console_text(console *out, const char *text);
void console_hex32(console *out, uint32_t value);   // 0x%08x
void console_hex8(console *out, uint8_t value);     // 0x%02x
void console_decimal(console *out, uint32_t value);
void console_flush(console *out);

// Fact lines.  fact_begin writes "probe: " PREFIX NAME "=" (prefix may be
// empty), fact_end the newline; the others write one whole line.
void fact_begin(console *out, const char *prefix, const char *name);
void fact_end(console *out);
void fact_hex(console *out, const char *name, uint32_t value);
void fact_decimal(console *out, const char *name, uint32_t value);
void fact_text(console *out, const char *name, const char *value);
void fact_flag(console *out, const char *name, bool value);   // 0 or 1

#endif
