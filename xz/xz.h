// The XZ decoder's entry points used outside xz/, and the one thing it needs
// from the program that links it: memory for its records.
//
// The boot core calls decompress_xz_payload once.  The host tool, the tests
// and the fuzzer also drive the decoder directly: create a decoder, call
// decode_xz_stream with an xz_io_buffers record (once in single-call mode,
// repeatedly in multi-call mode), release it.
#ifndef TOVIR_XZ_XZ_H
#define TOVIR_XZ_XZ_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// --- Supplied by the program that links the decoder ---------------------------
// xz_memory_alloc returns a block of at least size bytes, 4-byte aligned, or
// NULL (always for a negative size).  xz_memory_release gives back a block
// that xz_memory_alloc handed out; the decoder releases each block at most
// once and never a NULL.  The decoder takes its three state records through
// them, and in multi-call mode its dictionary; nothing else.  The boot core
// supplies its boot heap (boot/heap.cpp); host programs supply the same heap
// or one of their own.
void *xz_memory_alloc(int32_t size);
void xz_memory_release(void *block);

// --- The decoder ----------------------------------------------------------------

// Routine that takes one NUL-terminated message; the boot core's does not
// return.
using error_routine = void (*)(const char *message);

// Decodes the whole XZ stream at input (input_length readable bytes, which may
// extend past the stream) to output, unbounded, in single-call mode, with the
// state records taken from xz_memory_alloc.  Returns 0 on success; otherwise
// hands one of the decoder's messages to report and returns -1.
int32_t decompress_xz_payload(const uint8_t *input, uint32_t input_length, uint8_t *output,
                              error_routine report);

// Result of every decoding operation of the decoder.
enum decode_status : uint32_t {
  status_ok = 0,            // no error; more input or output room is needed
  status_stream_end = 1,    // complete (stream, a block's LZMA2 data, an integer)
  status_no_memory = 3,     // no dictionary buffer from xz_memory_alloc (multi call)
  status_memory_limit = 4,  // declared dictionary above the maximum (multi call)
  status_bad_magic = 5,     // not an XZ stream
  status_unsupported = 6,   // a valid setting that this decoder does not support
  status_corrupt = 7,       // corrupt or truncated data
  status_buffer_error = 8,  // no progress possible
};

// Decoder modes.
enum : uint32_t {
  // Whole input and whole output in one call; the output is the dictionary.
  mode_single_call = 0,
  // Any number of calls; the dictionary is taken from xz_memory_alloc.
  mode_dynamic_dictionary = 2,
};

// The caller's buffers for one decoding call.  Every layer consumes input and
// produces output by advancing the two positions; a position never exceeds
// its size.
struct xz_io_buffers {
  const uint8_t *input;
  uint32_t input_pos;
  uint32_t input_size;
  uint8_t *output;
  uint32_t output_pos;
  uint32_t output_size;
};

struct stream_decoder_state;

// Takes the decoder's three records from xz_memory_alloc; NULL when it
// cannot supply them (nothing is then held).  dictionary_maximum bounds the
// dictionary in multi-call mode and is not used in single-call mode.
stream_decoder_state *create_xz_decoder(uint32_t mode, uint32_t dictionary_maximum);
// Gives the decoder's memory back through xz_memory_release.
void release_xz_decoder(stream_decoder_state *decoder);
// Decodes from io->input at input_pos into io->output at output_pos.  Single
// call: the whole stream at once; returns status_stream_end, or a failure with
// both positions back at their entry values.  Multi call: status_ok while more
// input or output room is needed.
decode_status decode_xz_stream(stream_decoder_state *decoder, xz_io_buffers *io);

// The front end's message for a status other than status_stream_end.
const char *xz_status_message(uint32_t status);

// CRC-32 of the .xz format (reflected polynomial 0xEDB88320).
extern uint32_t crc32_lookup_table[256];
void build_crc32_table(void);
// Continues a CRC-32 over count more bytes; a crc of 0 starts a new one.
uint32_t crc32_continue(const uint8_t *bytes, uint32_t count, uint32_t crc);
}

#endif
