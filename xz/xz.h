// The XZ decoder's entry points used outside xz/.
#ifndef TOVIR_XZ_XZ_H
#define TOVIR_XZ_XZ_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Routine that takes one NUL-terminated message; the boot core's does not
// return.
using error_routine = void (*)(const char *message);

// Decodes the whole XZ stream at input (input_length readable bytes, which may
// extend past the stream) to output, unbounded, in single-call mode, with the
// state records taken from the boot heap.  Returns 0 on success; otherwise
// hands one of the decoder's messages to report and returns -1.
int32_t decompress_xz_payload(const uint8_t *input, uint32_t input_length, uint8_t *output,
                              error_routine report);
}

#endif
