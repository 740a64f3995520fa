// Integer division for a processor without a divide instruction.
//
// The image is built for plain ARMv7-A, which has no hardware divide, so the
// compiler calls the division routines of the Arm run-time ABI
// (__aeabi_uidiv and friends, lib/arm/aeabi_divide.S).  They are thin register
// wrappers around the two portable routines below, which the host tests
// exercise directly.  A zero divisor takes the shared path __aeabi_idiv0,
// which calls report_division_by_zero.
#ifndef TOVIR_LIB_DIVIDE_H
#define TOVIR_LIB_DIVIDE_H

#include <stdint.h>

extern "C" {

// Quotient of numerator / divisor, remainder stored to *remainder.  The
// divisor must not be 0 (the ABI entry points test it first).
uint32_t divide_u32(uint32_t numerator, uint32_t divisor, uint32_t *remainder);
uint64_t divide_u64(uint64_t numerator, uint64_t divisor, uint64_t *remainder);

// Supplied by the program that links the division routines, and called on
// a zero divisor; never returns.  The boot core's halts with "Attempting
// division by 0!" (boot/halt.cpp).
[[noreturn]] void report_division_by_zero(void);

// The run-time ABI's zero-divisor path: reports and never returns.
[[noreturn]] void __aeabi_idiv0(void);
[[noreturn]] void __aeabi_ldiv0(void);

uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t divisor);
int32_t __aeabi_idiv(int32_t numerator, int32_t divisor);
}

#endif
