// Fixtures of the XZ decoder's tests: test data, streams made by the real xz
// tool, hand-built streams, and the decoder driven in both modes.
#ifndef TOVIR_TESTS_HOST_XZ_XZ_FIXTURES_H
#define TOVIR_TESTS_HOST_XZ_XZ_FIXTURES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "xz/xz.h"

using bytes = std::vector<uint8_t>;

// --- Data ----------------------------------------------------------------------
bytes make_text(size_t size, uint32_t seed);
// A32 code: functions of ordinary instruction words, with BL calls (top
// byte 0xEB) between them and conditional BLs that the filter must not touch.
bytes make_a32_code(size_t size, uint32_t seed);
bytes make_random(size_t size, uint32_t seed);

// --- The real xz tool --------------------------------------------------------------
// Runs `xz <options> -c` over data given as a file, or through a pipe when
// through_pipe is set (the single-threaded encoder then writes no sizes).
bytes xz_compress(const bytes &data, const std::string &options, bool through_pipe = false);

// --- Reference helpers (independent of the decoder) --------------------------------
uint32_t reference_crc32(const uint8_t *data, size_t size, uint32_t crc = 0);
// The encoder direction of the Arm branch filter: relative BL fields become
// absolute positions.
bytes arm_encode(const bytes &data);
// The stream's block headers: their Block Flags byte, in order.
std::vector<uint8_t> block_flags_of(const bytes &stream);
// LZMA2 data split into its chunks, each with its control and size fields;
// the end marker is not included.
std::vector<bytes> split_chunks(const bytes &lzma2);

// --- Hand-built streams ------------------------------------------------------------
// The LZMA2 data of stored chunks holding data (the first one resetting the
// dictionary), ended by the end marker.
bytes stored_chunks(const bytes &data);

struct block_recipe {
  bytes output;      // what the block decodes to
  bytes lzma2;       // its LZMA2 data; empty: stored_chunks of the (encoded) output
  bool arm = false;  // Arm branch filter in front of LZMA2
  bool write_compressed = false;
  bool write_uncompressed = false;
  bytes size_fields;             // raw size fields in place of the computed ones
  int64_t compressed_delta = 0;  // declared minus actual
  int64_t uncompressed_delta = 0;
  uint8_t flags_extra = 0;  // ORed into the Block Flags
  bytes filters;            // raw filter flags; empty: derived
  uint8_t dict_byte = 0;
  uint8_t header_padding = 0;  // value of one Header Padding byte
  uint8_t block_padding = 0;   // value of the block padding bytes
  bool wrong_check = false;
};

struct stream_recipe {
  uint8_t check = 1;  // 0 none, 1 CRC32, others refused
  uint8_t flags_byte6 = 0;
  std::vector<block_recipe> blocks;
  bool wrong_magic = false;
  bool wrong_header_crc = false;
  int64_t index_count_delta = 0;
  bool swap_index_records = false;
  int64_t index_unpadded_delta = 0;
  uint8_t index_padding = 0;
  bool wrong_index_crc = false;
  int64_t backward_size_delta = 0;
  int footer_check = -1;  // -1: the header's check type
  bool wrong_footer_magic = false;
  bool wrong_footer_crc = false;
};

// Assembles the stream with every CRC32 right except the ones asked to be
// wrong.
bytes build_stream(const stream_recipe &recipe);

// --- Driving the decoder --------------------------------------------------------
struct decode_result {
  decode_status status;
  bytes output;
  uint32_t input_pos;
};

// Points the boot heap at a fresh arena of the given size.
void set_boot_heap(size_t size);

// Single call over exactly input, with exactly output_room bytes of output.
decode_result decode_single(const bytes &input, size_t output_room);
// Multi call (dynamic dictionary) with input and output room handed out in
// pieces of at most in_piece and out_piece bytes.
decode_result decode_multi(const bytes &input, uint32_t in_piece, uint32_t out_piece,
                           uint32_t dictionary_maximum = 64u << 20);

#endif
