// The processor registers that the EFI stub reads, as host tests set them.
#ifndef TOVIR_TESTS_FAKE_PROCESSOR_H
#define TOVIR_TESTS_FAKE_PROCESSOR_H

#include <cstdint>

namespace fake {

struct processor_state {
  uint32_t cpsr = 0x600001d3;      // SVC, IRQ/FIQ/async masked as after reset
  uint32_t sctlr = 0x00c51878;     // MMU off
  uint32_t hsctlr = 0x30c50830;    // HYP MMU off
  uint32_t id_mmfr0 = 0x10201105;  // Cortex-A15: VMSA 5 (LPAE)
  uint32_t hsctlr_reads = 0;       // HSCTLR reads (a real SVC-mode read is undefined)
};

// Read by the stub; tests set it (reset_processor() restores the defaults).
extern processor_state processor;
void reset_processor();

}  // namespace fake

#endif
