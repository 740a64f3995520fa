// One case of the XZ decoder's differential test, decoded the same way by
// the Arm harness (harness.cpp, the image's objects under qemu-arm) and by
// the host reference (corpus.cpp, the portable decoder of the host build).
//
// A case names its input, how it is fed (an .xz stream, or LZMA2 data
// behind one dictionary property byte as the fuzzer feeds it), the mode
// (single call, as at boot, or multi call in pieces) and the output room
// (a byte count, or "unbounded": the front end's all-ones output size).
// Its result line holds the status, the output position and a CRC-32 of the
// bytes up to it; with an expected file also whether they equal it.
#ifndef TOVIR_TESTS_QEMU_XZ_ARM_DECODE_CASE_H
#define TOVIR_TESTS_QEMU_XZ_ARM_DECODE_CASE_H

#include <stdint.h>

#include "xz/xz_internal.h"

namespace decode_case {

enum : uint32_t { kind_xz = 0, kind_lzma2 = 1 };
enum : uint32_t { mode_single = 0, mode_multi = 1 };
constexpr uint32_t room_unbounded = 0xFFFFFFFF;
// Multi call: the dictionary maximum, and the pieces of input and output
// room handed out per call (odd sizes, so that pieces end anywhere).
constexpr uint32_t multi_dictionary_maximum = 64u << 20;
constexpr uint32_t multi_in_piece = 4099;
constexpr uint32_t multi_out_piece = 65521;
// A status of its own for a decoder that could not be created.
constexpr uint32_t status_not_created = 100;

struct result {
  uint32_t status;
  uint32_t output_pos;
};

// The CRC-32 of the result line: a table of its own, not the decoder's.
struct crc32 {
  uint32_t table[256];
  crc32() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      table[i] = c;
    }
  }
  uint32_t of(const uint8_t *p, uint32_t n) const {
    uint32_t c = 0xFFFFFFFF;
    for (uint32_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
  }
};

// out holds room bytes (the expected size when room is unbounded); in holds
// size bytes.
inline result run(uint32_t kind, uint32_t mode, const uint8_t *in, uint32_t size, uint8_t *out, uint32_t room) {
  build_crc32_table();
  if (mode == mode_single) {
    stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
    if (decoder == nullptr) return {status_not_created, 0};
    xz_io_buffers io{in, 0, size, out, 0, room};
    uint32_t status;
    if (kind == kind_xz) {
      status = decode_xz_stream(decoder, &io);
    } else if (size == 0) {
      status = status_ok;
    } else {
      status = reset_lzma2_decoder(decoder->lzma2_state, in[0]);
      io.input_pos = 1;
      if (status == status_ok) status = decode_lzma2_chunks(decoder->lzma2_state, &io);
    }
    release_xz_decoder(decoder);
    return {status, io.output_pos};
  }
  // Multi call, .xz streams only: input and room grow by a piece per call.
  stream_decoder_state *decoder = create_xz_decoder(mode_dynamic_dictionary, multi_dictionary_maximum);
  if (decoder == nullptr) return {status_not_created, 0};
  xz_io_buffers io{in, 0, 0, out, 0, 0};
  uint32_t status;
  do {
    io.input_size = size - io.input_pos > multi_in_piece ? io.input_pos + multi_in_piece : size;
    io.output_size = room - io.output_pos > multi_out_piece ? io.output_pos + multi_out_piece : room;
    status = decode_xz_stream(decoder, &io);
  } while (status == status_ok);
  release_xz_decoder(decoder);
  return {status, io.output_pos};
}

}  // namespace decode_case

#endif
