/*
 * Answers the efi::processor_* register reads from one global struct that tests edit, and counts
 * HSCTLR reads so a test can tell whether one happened.
 */
#include "tests/host/fake_firmware/fake_processor.h"

#include "efi/processor.h"

namespace fake {

processor_state processor;
void reset_processor() { processor = processor_state(); }

}  // namespace fake

namespace efi {

uint32_t processor_cpsr() { return fake::processor.cpsr; }
uint32_t processor_sctlr() { return fake::processor.sctlr; }
uint32_t processor_hsctlr() {
  ++fake::processor.hsctlr_reads;
  return fake::processor.hsctlr;
}
uint32_t processor_id_mmfr0() { return fake::processor.id_mmfr0; }

}  // namespace efi
