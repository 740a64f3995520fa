// C++ accessors for the system registers named in lib/arm/sysreg.h:
// read_sysreg(SCTLR) and write_sysreg(SCTLR, value).  Image code only.
#ifndef TOVIR_LIB_ARM_SYSREG_ACCESS_H
#define TOVIR_LIB_ARM_SYSREG_ACCESS_H

#include <stdint.h>

#include "lib/arm/sysreg.h"

// Each accessor becomes one mrc or mcr instruction: the register name expands to its five
// operands, which are stringized into the assembly text, while %0 carries the value.
#define TOVIR_SYSREG_STR2(...) #__VA_ARGS__
#define TOVIR_SYSREG_STR(...) TOVIR_SYSREG_STR2(__VA_ARGS__)
#define TOVIR_MRC(coproc, opc1, crn, crm, opc2) \
  "mrc " #coproc ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define TOVIR_MCR(coproc, opc1, crn, crm, opc2) \
  "mcr " #coproc ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
// Expands the register name before the macro is invoked; named directly, it would count as one
// argument instead of five.
#define TOVIR_EXPAND(macro, args) macro args

#define read_sysreg(reg)                                                   \
  ({                                                                       \
    uint32_t tovir_value_;                                                 \
    asm volatile(TOVIR_EXPAND(TOVIR_MRC, (reg)) : "=r"(tovir_value_));     \
    tovir_value_;                                                          \
  })
// The "memory" clobber keeps the compiler from moving memory accesses across the write; it emits
// no barrier instruction.
#define write_sysreg(reg, value) \
  asm volatile(TOVIR_EXPAND(TOVIR_MCR, (reg)) ::"r"(static_cast<uint32_t>(value)) : "memory")

static inline uint32_t read_cpsr() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

#endif
