// The decompression driver: one call per boot, from the head, on the boot
// stack, after the global-offset table holds running addresses and bss is
// clear.  Records where the kernel and the boot heap are, decodes the whole
// payload into the destination and returns only on success.
#include "boot/boot.h"
#include "xz/xz.h"

extern "C" {

uintptr_t kernel_output;
uint32_t boot_arch_id;

void run_decompression(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end, uint32_t arch_id) {
  kernel_output = output;
  boot_heap_base = heap_start;
  boot_heap_limit = heap_end;
  boot_arch_id = arch_id;
  char_sink_write("Uncompressing Tovir...");
  const int32_t result = decompress_xz_payload(payload_start, static_cast<uint32_t>(payload_end - payload_start),
                                               reinterpret_cast<uint8_t *>(output), halt_with_message);
  if (result != 0) halt_with_message("decompressor returned an error");
  char_sink_write(" done, booting the kernel.\n");
}

}  // extern "C"
