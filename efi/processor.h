// The four processor registers that the stub's processor check reads.
//
// The image reads them with MRS and MRC (efi/processor_arm.cpp); host tests
// link a fake processor whose values they set.
#ifndef TOVIR_EFI_PROCESSOR_H
#define TOVIR_EFI_PROCESSOR_H

#include <stdint.h>

namespace efi {

uint32_t processor_cpsr();
uint32_t processor_sctlr();
// Only in HYP mode: HSCTLR is not accessible from SVC.
uint32_t processor_hsctlr();
uint32_t processor_id_mmfr0();

}  // namespace efi

#endif
