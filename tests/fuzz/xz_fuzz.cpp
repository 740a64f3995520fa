// libFuzzer target of the XZ decoder, over both modes.
//
// Every input is decoded as an .xz stream in single-call mode into a bounded
// output buffer and in multi-call mode with input and output handed out in
// pieces whose sizes depend on the input.  The two modes must agree: when
// both succeed their outputs are equal, and one may refuse what the other
// accepts only for what multi call alone can lack (memory for the
// dictionary, or a dictionary above its maximum) or single call alone (room
// beyond its output bound).  The input is also fed to the LZMA2 layer directly (first
// byte: the dictionary property), which lets mutations reach the chunk and
// symbol decoders without first having to get the container's CRCs right.
//
// The decoder's records and dictionary come from fuzz_heap.cpp, one block
// each, so that the address sanitizer catches any access outside them.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xz/xz_internal.h"

namespace {

constexpr uint32_t output_bound = 1u << 20;
constexpr uint32_t dictionary_maximum = 8u << 20;

uint8_t *exact_copy(const uint8_t *data, size_t size) {
  auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
  if (size != 0) memcpy(copy, data, size);
  return copy;
}

// What single call made of an input.
struct single_result {
  long size;            // output bytes on success, else -1
  bool bound_reached;   // failed with the whole output bound used
};

single_result decode_single(const uint8_t *in, size_t size, uint8_t *out) {
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  if (decoder == nullptr) __builtin_trap();
  xz_io_buffers io{in, 0, static_cast<uint32_t>(size), out, 0, output_bound};
  const decode_status status = decode_xz_stream(decoder, &io);
  release_xz_decoder(decoder);
  if (status != status_stream_end && (io.input_pos != 0 || io.output_pos != 0)) __builtin_trap();
  if (status == status_stream_end) return {static_cast<long>(io.output_pos), false};
  return {-1, status == status_buffer_error && io.output_pos == output_bound};
}

bool is_memory_status(decode_status status) {
  return status == status_no_memory || status == status_memory_limit;
}

// Compares with what single call made of the same input.
void decode_multi(const uint8_t *in, size_t size, const uint8_t *expected, single_result single) {
  const long expected_size = single.size;
  const uint32_t hash = static_cast<uint32_t>(size) * 2654435761u;
  const uint32_t in_piece = 1 + (hash >> 8) % 61;
  const uint32_t out_piece = 1 + (hash >> 20) % 67;
  stream_decoder_state *decoder = create_xz_decoder(mode_dynamic_dictionary, dictionary_maximum);
  if (decoder == nullptr) __builtin_trap();
  auto *piece = static_cast<uint8_t *>(malloc(out_piece));
  xz_io_buffers io{in, 0, 0, piece, 0, out_piece};
  uint64_t produced = 0;
  bool same = true;
  decode_status status;
  do {
    io.input_size = size - io.input_pos > in_piece ? io.input_pos + in_piece : static_cast<uint32_t>(size);
    io.output_pos = 0;
    status = decode_xz_stream(decoder, &io);
    if (io.output_pos > out_piece || io.input_pos > io.input_size) __builtin_trap();
    if (expected_size >= 0 &&
        (produced + io.output_pos > static_cast<uint64_t>(expected_size) ||
         memcmp(expected + produced, piece, io.output_pos) != 0))
      same = false;
    produced += io.output_pos;
  } while (status == status_ok && produced < 4 * output_bound);
  release_xz_decoder(decoder);
  free(piece);
  if (expected_size >= 0 && status == status_stream_end &&
      (!same || produced != static_cast<uint64_t>(expected_size)))
    __builtin_trap();
  // Accepted by single call, refused by multi call.
  if (expected_size >= 0 && status != status_stream_end && !is_memory_status(status)) __builtin_trap();
  // Refused by single call, accepted by multi call.
  if (expected_size < 0 && status == status_stream_end && !single.bound_reached) __builtin_trap();
}

void decode_raw_lzma2(const uint8_t *data, size_t size, uint8_t *out) {
  if (size < 1) return;
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  if (decoder == nullptr) __builtin_trap();
  if (reset_lzma2_decoder(decoder->lzma2_state, data[0]) == status_ok) {
    uint8_t *in = exact_copy(data + 1, size - 1);
    xz_io_buffers io{in, 0, static_cast<uint32_t>(size - 1), out, 0, output_bound};
    decode_lzma2_chunks(decoder->lzma2_state, &io);
    if (io.input_pos > io.input_size || io.output_pos > io.output_size) __builtin_trap();
    free(in);
  }
  release_xz_decoder(decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  build_crc32_table();
  uint8_t *in = exact_copy(data, size);
  auto *out = static_cast<uint8_t *>(malloc(output_bound));
  const single_result single = decode_single(in, size, out);
  decode_multi(in, size, out, single);
  decode_raw_lzma2(in, size, out);
  free(out);
  free(in);
  return 0;
}
