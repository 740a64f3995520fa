/*
 * Sends text, numbers and whole fact lines through one function, console_put, which either writes
 * a character straight to the UART or gathers it in the record's buffer for a semihosting call.
 * console_init has to run first, since its uart value picks the route for all later output. On the
 * semihosting route, text not yet ended by a newline stays in the buffer until console_flush.
 */
#include "tests/qemu/probe/console.h"

#include "lib/arm/semihosting.h"
#include "tests/qemu/probe/probe.h"

namespace {

// PL011 registers (ARM PrimeCell UART (PL011) Technical Reference Manual,
// 3.2): data register and flag register with its transmit-FIFO-full bit.
constexpr uintptr_t pl011_dr = 0x00;
constexpr uintptr_t pl011_fr = 0x18;
constexpr uint32_t pl011_fr_txff = 1u << 5;

void pl011_put(uintptr_t base, char c) {
  volatile uint32_t *fr = reinterpret_cast<volatile uint32_t *>(base + pl011_fr);
  volatile uint32_t *dr = reinterpret_cast<volatile uint32_t *>(base + pl011_dr);
  // Spins while the transmit FIFO is full; volatile makes each pass read the flag register afresh.
  while (*fr & pl011_fr_txff) {
  }
  *dr = static_cast<uint8_t>(c);
}

}  // namespace

void console_init(console *out, uintptr_t uart) {
  out->uart = uart;
  out->used = 0;
  out->buffer[0] = 0;
}

void console_flush(console *out) {
  // On the UART route used stays 0, so a flush does nothing there.
  if (out->used == 0) return;
  out->buffer[out->used] = 0;
  semihosting_call(SEMIHOSTING_SYS_WRITE0, reinterpret_cast<uintptr_t>(out->buffer));
  out->used = 0;
}

void console_put(console *out, char c) {
  if (out->uart != 0) {
    pl011_put(out->uart, c);
    return;
  }
  if (c == 0) c = '?';  // SYS_WRITE0 would end the chunk there
  out->buffer[out->used++] = c;
  // Flushing at 119 characters keeps the buffer's last byte, index 119, free for the terminating
  // NUL.
  if (out->used + 1 >= sizeof out->buffer || c == '\n') console_flush(out);
}

void console_text(console *out, const char *text) {
  while (*text) console_put(out, *text++);
}

void console_hex32(console *out, uint32_t value) {
  console_text(out, "0x");
  for (int shift = 28; shift >= 0; shift -= 4) console_put(out, "0123456789abcdef"[(value >> shift) & 0xf]);
}

void console_hex8(console *out, uint8_t value) {
  console_text(out, "0x");
  // A uint8_t shifted right by 4 is at most 15, so this index needs no mask.
  console_put(out, "0123456789abcdef"[value >> 4]);
  console_put(out, "0123456789abcdef"[value & 0xf]);
}

// Without a divide instruction: subtract powers of ten.
void console_decimal(console *out, uint32_t value) {
  static constexpr uint32_t powers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                        10000u,      1000u,      100u,      10u,      1u};
  bool started = false;
  for (uint32_t power : powers) {
    char digit = '0';
    while (value >= power) {
      value -= power;
      ++digit;
    }
    // Leading zeros are skipped, inner ones kept: 205 gives 2, 0, 5. The test for power 1 makes a
    // value of 0 print as "0".
    if (digit != '0' || started || power == 1) {
      console_put(out, digit);
      started = true;
    }
  }
}

void fact_begin(console *out, const char *prefix, const char *name) {
  console_text(out, "probe: ");
  console_text(out, prefix);
  console_text(out, name);
  console_put(out, '=');
}

// The newline also flushes the line on the semihosting route.
void fact_end(console *out) { console_put(out, '\n'); }

void fact_hex(console *out, const char *name, uint32_t value) {
  fact_begin(out, "", name);
  console_hex32(out, value);
  fact_end(out);
}

void fact_decimal(console *out, const char *name, uint32_t value) {
  fact_begin(out, "", name);
  console_decimal(out, value);
  fact_end(out);
}

void fact_text(console *out, const char *name, const char *value) {
  fact_begin(out, "", name);
  console_text(out, value);
  fact_end(out);
}

void fact_flag(console *out, const char *name, bool value) { fact_text(out, name, value ? "1" : "0"); }
