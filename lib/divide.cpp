// Portable shift-and-subtract division (see divide.h).
#include "lib/divide.h"

extern "C" {

// Binary long division: each step brings one numerator bit into rest and, where the divisor fits,
// subtracts it and sets that quotient bit. The 32-bit loop also serves divide_u64 for small
// operands and the ABI entry points, which divert a zero divisor first.
uint32_t divide_u32(uint32_t numerator, uint32_t divisor, uint32_t *remainder) {
  uint32_t quotient = 0;
  uint32_t rest = 0;
  for (int bit = 31; bit >= 0; --bit) {
    // Before the shift rest is at most the numerator bits above this one, 31 or fewer, so no bit
    // is lost.
    rest = (rest << 1) | ((numerator >> bit) & 1u);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= 1u << bit;
    }
  }
  *remainder = rest;
  return quotient;
}

uint64_t divide_u64(uint64_t numerator, uint64_t divisor, uint64_t *remainder) {
  // Operands that both fit in 32 bits need 32 steps instead of 64.
  if ((numerator >> 32) == 0 && (divisor >> 32) == 0) {
    uint32_t rest32;
    const uint32_t q = divide_u32(static_cast<uint32_t>(numerator), static_cast<uint32_t>(divisor), &rest32);
    *remainder = rest32;
    return q;
  }
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (rest >> 63) != 0;
    rest = (rest << 1) | ((numerator >> bit) & 1u);
    if (carry || rest >= divisor) {
      rest -= divisor;
      quotient |= uint64_t{1} << bit;
    }
  }
  *remainder = rest;
  return quotient;
}

void __aeabi_idiv0(void) { report_division_by_zero(); }
void __aeabi_ldiv0(void) { report_division_by_zero(); }

uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t divisor) {
  if (divisor == 0) __aeabi_idiv0();
  uint32_t rest;
  return divide_u32(numerator, divisor, &rest);
}

int32_t __aeabi_idiv(int32_t numerator, int32_t divisor) {
  if (divisor == 0) __aeabi_idiv0();
  const bool negative = (numerator < 0) != (divisor < 0);
  // Negating as unsigned gives INT32_MIN the magnitude 0x80000000 without signed overflow. For -7
  // / 2, 7 / 2 gives 3, negated to -3: truncation toward zero.
  const uint32_t n = numerator < 0 ? 0u - static_cast<uint32_t>(numerator) : static_cast<uint32_t>(numerator);
  const uint32_t d = divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
  uint32_t rest;
  const uint32_t q = divide_u32(n, d, &rest);
  return static_cast<int32_t>(negative ? 0u - q : q);
}

}  // extern "C"
