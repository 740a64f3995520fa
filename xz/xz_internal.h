// The XZ decoder's records and the routines its layers call in each other.
//
// Layers, from the outside in: the front end (front_end.cpp: CRC32, decoder
// creation), the container (stream.cpp: .xz stream, blocks, index, footer),
// the Arm branch filter (arm_filter.cpp), the LZMA2 chunk decoder with its
// dictionary (lzma2.cpp) and the LZMA symbol decoder (lzma.cpp).
#ifndef TOVIR_XZ_XZ_INTERNAL_H
#define TOVIR_XZ_XZ_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "xz/xz.h"

extern "C" {

// --- LZMA2 layer ---------------------------------------------------------------

// The range decoder's registers and the window of input it reads.
struct range_decoder {
  uint32_t range;
  uint32_t code;
  uint32_t start_bytes_left;  // range-decoder start bytes still to read
  const uint8_t *source;      // the caller's input or the staging buffer
  uint32_t source_pos;        // index in source of the next byte to read
  uint32_t source_limit;      // no new symbol is begun once source_pos exceeds it
};

// The dictionary.  Positions are byte indices from buffer.  In single-call
// mode buffer is the output at the last dictionary reset and positions never
// wrap; in multi-call mode it is a buffer of its own and positions wrap at
// capacity.
struct lzma_dictionary {
  uint8_t *buffer;
  uint32_t flushed_pos;     // bytes up to here have been handed to the output
  uint32_t write_pos;       // next byte to write
  uint32_t filled;          // valid history: highest write_pos since the reset
  uint32_t stop_pos;        // where the current run of writing stops
  uint32_t capacity;        // usable positions; writing never goes past it
  uint32_t declared_size;   // from the block header; no match reaches further
  uint32_t size_cap;        // largest declared_size accepted in multi call
  uint32_t allocated_size;  // bytes allocated for buffer (dynamic dictionary)
  uint32_t decoder_mode;
};

// Adaptive probabilities of one length coder.
struct length_coder_probs {
  uint16_t above_9;
  uint16_t above_17;
  uint16_t low_trees[16][8];
  uint16_t mid_trees[16][8];
  uint16_t high_tree[256];
};

enum : uint32_t {
  lzma_state_count = 12,
  lzma_literal_states = 7,  // states below this follow a literal
  lzma_pos_states_max = 16,
  lzma_literal_coder_size = 0x300,
  lzma_literal_coders_max = 16,
  lzma_match_len_min = 2,
  lzma_slot_bits = 6,
  lzma_length_classes = 4,
  lzma_full_distance_slot = 14,  // first slot with direct bits and align bits
  lzma_align_bits = 4,
  lzma_probability_bits = 11,
  lzma_probability_one = 1u << lzma_probability_bits,
  lzma_probability_init = lzma_probability_one / 2,
  lzma_adapt_shift = 5,
  lzma_range_top = 1u << 24,
  // A symbol begun at source_pos, with the normalisation that closes a run,
  // reads at most this many bytes.
  lzma_symbol_read_max = 21,
};

// The LZMA model: 16-bit probabilities on an 11-bit scale.
struct lzma_probabilities {
  uint16_t match_flag[lzma_state_count][lzma_pos_states_max];
  uint16_t rep_flag[lzma_state_count];
  uint16_t rep_select0[lzma_state_count];
  uint16_t rep_select1[lzma_state_count];
  uint16_t rep_select2[lzma_state_count];
  uint16_t rep0_length_flag[lzma_state_count][lzma_pos_states_max];
  uint16_t slot_trees[lzma_length_classes][1u << lzma_slot_bits];
  uint16_t slot_low_probs[114];
  uint16_t align_tree[1u << lzma_align_bits];
  length_coder_probs match_len_probs;
  length_coder_probs rep_len_probs;
  uint16_t literal_probs[lzma_literal_coders_max][lzma_literal_coder_size];
};
static_assert(sizeof(lzma_probabilities) == 14134 * 2, "probability block layout");

// Chunk parser states.
enum : uint32_t {
  chunk_read_control = 0,
  chunk_read_usize_hi = 1,
  chunk_read_usize_lo = 2,
  chunk_read_csize_hi = 3,
  chunk_read_csize_lo = 4,
  chunk_read_props = 5,
  chunk_start_range_coder = 6,
  chunk_decode_lzma = 7,
  chunk_copy_stored = 8,
};

enum : uint32_t {
  lzma2_staging_size = 63,  // 42 bytes gathered at most, then a zero margin
  lzma2_staging_gather = 2 * lzma_symbol_read_max,
};

struct lzma2_decoder_state {
  range_decoder range_state;
  lzma_dictionary dictionary;
  uint32_t chunk_state;
  uint32_t next_chunk_state;  // entered after the compressed size
  uint32_t uncompressed_left;
  uint32_t compressed_left;
  uint8_t dict_reset_due;
  uint8_t props_due;
  uint32_t rep0, rep1, rep2, rep3;  // the most recent distances, minus one
  uint32_t lzma_state;
  uint32_t pending_len;  // bytes of the current match not yet copied
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  lzma_probabilities probabilities;
  uint32_t staged_size;
  uint8_t staged[lzma2_staging_size];
};

decode_status reset_lzma2_decoder(lzma2_decoder_state *state, uint8_t property);
decode_status decode_lzma2_chunks(lzma2_decoder_state *state, xz_io_buffers *io);
// Decodes LZMA symbols from the range decoder's window into the dictionary;
// false only for a match distance that reaches beyond the history.
bool decode_lzma_symbols(lzma2_decoder_state *state);

// --- Arm branch filter -------------------------------------------------------

enum : uint32_t { filter_id_arm = 0x07, filter_id_lzma2 = 0x21 };

struct branch_filter_state {
  uint32_t filter_id;
  decode_status last_status;  // of the latest decode_lzma2_chunks call
  uint8_t in_place;           // single call: decode into the output, convert there
  uint32_t block_offset;      // block offset of the next byte to convert
  uint8_t *saved_output;      // multi call: the caller's output fields while
  uint32_t saved_output_pos;  // LZMA2 writes into holding_buffer
  uint32_t saved_output_size;
  uint32_t converted_count;  // converted bytes at the front of holding_buffer
  uint32_t held_count;       // bytes in holding_buffer
  uint8_t holding_buffer[16];
};

void reset_branch_filter(branch_filter_state *filter);
decode_status run_arm_filter(branch_filter_state *filter, lzma2_decoder_state *lzma2, xz_io_buffers *io);
uint32_t convert_arm_branches(branch_filter_state *filter, uint8_t *bytes, uint32_t size);
void drain_filtered_bytes(branch_filter_state *filter, xz_io_buffers *io);

// --- Container ------------------------------------------------------------------

enum : uint32_t {
  state_read_stream_header = 0,
  state_await_block = 1,
  state_read_block_header = 2,
  state_decode_block = 3,
  state_skip_block_padding = 4,
  state_verify_block_check = 5,
  state_read_index = 6,
  state_skip_index_padding = 7,
  state_verify_index_crc = 8,
  state_read_stream_footer = 9,
};

enum : uint32_t { index_read_count = 0, index_read_unpadded = 1, index_read_uncompressed = 2 };

enum : uint32_t { check_none = 0, check_crc32 = 1 };

// Summary of block sizes, kept over the decoded blocks and over the index.
struct size_hash {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t sum_crc;
};

enum : uint32_t { stream_header_size = 12, block_header_max = 1024 };

struct stream_decoder_state {
  uint32_t container_state;
  uint32_t bit_pos;  // bits of the integer so far; byte shift of a CRC32 field
  uint64_t int_value;
  uint32_t input_mark;   // counting of consumed bytes starts here
  uint32_t output_mark;  // counting and checksumming of output starts here
  uint32_t running_crc;
  uint32_t check_id;
  uint32_t decoder_mode;
  uint8_t no_progress_seen;
  uint64_t hdr_compressed;    // all ones when absent
  uint64_t hdr_uncompressed;  // all ones when absent
  uint32_t hdr_size;
  uint64_t blk_compressed;
  uint64_t blk_uncompressed;
  uint64_t blk_count;
  size_hash block_hash;
  uint32_t index_substate;
  uint64_t index_size;
  uint64_t index_records_left;
  size_hash index_hash;
  uint32_t collect_pos;
  uint32_t collect_size;
  uint8_t collect_buf[block_header_max];
  lzma2_decoder_state *lzma2_state;
  branch_filter_state *filter_state;
  uint8_t filter_active;
};

void reset_stream_decoder(stream_decoder_state *decoder);
decode_status read_multibyte_integer(stream_decoder_state *decoder, const uint8_t *bytes, uint32_t *position,
                                     uint32_t limit);
}

#endif
