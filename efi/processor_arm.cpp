// The processor registers of efi/processor.h, read on the running processor.
#include "efi/processor.h"

#include "lib/arm/sysreg_access.h"

namespace efi {

uint32_t processor_cpsr() { return read_cpsr(); }
uint32_t processor_sctlr() { return read_sysreg(SCTLR); }
uint32_t processor_hsctlr() { return read_sysreg(HSCTLR); }
uint32_t processor_id_mmfr0() { return read_sysreg(ID_MMFR0); }

}  // namespace efi
