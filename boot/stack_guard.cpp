// Stack-protector support for libfdt, whose objects are built with it: they
// read the guard through the global-offset table and call the failure routine
// when a frame's canary changed.  The guard is a non-zero word in .data (not
// bss: libfdt runs before bss is cleared, and a zero canary would hide a
// string overrun that stopped at a NUL).
#include "boot/boot.h"

extern "C" {

__attribute__((used, section(".data.stack_guard"))) uintptr_t __stack_chk_guard = 0x2fe1c0d3;

[[noreturn]] void __stack_chk_fail(void) { report_stack_corruption(); }

}  // extern "C"
