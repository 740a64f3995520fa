// Fatal reports of the boot core.  Every failure of the boot core and of the
// XZ decoder ends here: the message goes to the character sink (which
// discards it) and the processor stops.
#include "boot/boot.h"
#include "lib/divide.h"

extern "C" {

void halt_with_message(const char *message) {
  char_sink_write("\n\n");
  char_sink_write(message);
  char_sink_write("\n\n -- System halted");
  halt_processor();
}

void report_division_by_zero(void) { halt_with_message("Attempting division by 0!"); }

void report_stack_corruption(void) { halt_with_message("stack-protector: Kernel stack is corrupted\n"); }

void report_buffer_overflow(const char * /*name*/) { halt_with_message("detected buffer overflow"); }

}  // extern "C"
