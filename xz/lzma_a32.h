// The A32 symbol loop (lzma_a32.S) and lzma.cpp, which calls it: the switch
// that builds it, and the byte offsets into lzma2_decoder_state
// (xz_internal.h) on 32-bit Arm that the assembly uses.  Each offset is
// checked against the record's C++ layout below, so that a change of the
// record that moves a field fails the Arm build.
#ifndef TOVIR_XZ_LZMA_A32_H
#define TOVIR_XZ_LZMA_A32_H

// 1: the image's A32 forms: the symbol loop of single call in assembly
// (lzma_a32.S), and in the C++ loop, which serves multi call, inline-assembly
// forms of three steps of the range decoder (normalize_range,
// decode_direct_bits, shift_in_bit); 0: the portable C++ alone.  The image
// build gives it (its option XZ_A32_FORMS; both loops are built for Arm, see
// xz/CMakeLists.txt); without it, 1 where the code becomes A32 and 0 in the
// host builds (tool, tests, fuzzer).
#ifndef XZ_A32_FORMS
#if TOVIR_FREESTANDING && defined(__arm__)
#define XZ_A32_FORMS 1
#else
#define XZ_A32_FORMS 0
#endif
#endif

// lzma2_decoder_state
#define LZMA2_RANGE 0            // range_state.range
#define LZMA2_CODE 4             // range_state.code
#define LZMA2_SOURCE 12          // range_state.source
#define LZMA2_SOURCE_POS 16      // range_state.source_pos
#define LZMA2_SOURCE_LIMIT 20    // range_state.source_limit
#define LZMA2_BUFFER 24          // dictionary.buffer
#define LZMA2_WRITE_POS 32       // dictionary.write_pos
#define LZMA2_FILLED 36          // dictionary.filled
#define LZMA2_STOP_POS 40        // dictionary.stop_pos
#define LZMA2_DECLARED_SIZE 48   // dictionary.declared_size
#define LZMA2_REP0 84            // rep0 to rep3, one word each
#define LZMA2_LZMA_STATE 100
#define LZMA2_PENDING_LEN 104
#define LZMA2_LC 108
#define LZMA2_LP_MASK 112
#define LZMA2_PB_MASK 116
#define LZMA2_PROBABILITIES 120

// lzma_probabilities, from its start
#define PROBS_MATCH_FLAG 0
#define PROBS_REP_FLAG 384
#define PROBS_REP_SELECT0 408
#define PROBS_REP_SELECT1 432
#define PROBS_REP_SELECT2 456
#define PROBS_REP0_LENGTH_FLAG 480
#define PROBS_SLOT_TREES 864
#define PROBS_SLOT_LOW 1376
#define PROBS_ALIGN_TREE 1604
#define PROBS_MATCH_LEN 1636
#define PROBS_REP_LEN 2664
#define PROBS_LITERALS 3692
#define PROBS_LITERAL_CODER 0x600  // bytes of one literal coder

// length_coder_probs, from its start
#define LENGTH_ABOVE_9 0
#define LENGTH_ABOVE_17 2
#define LENGTH_LOW_TREES 4
#define LENGTH_MID_TREES 260
#define LENGTH_HIGH_TREE 516
#define LENGTH_TREE_BYTES 16  // bytes of one pos state's 3-bit tree

#if defined(__cplusplus) && defined(__arm__)
#include <stddef.h>

#include "xz/xz_internal.h"

static_assert(offsetof(lzma2_decoder_state, range_state.range) == LZMA2_RANGE);
static_assert(offsetof(lzma2_decoder_state, range_state.code) == LZMA2_CODE);
static_assert(offsetof(lzma2_decoder_state, range_state.source) == LZMA2_SOURCE);
static_assert(offsetof(lzma2_decoder_state, range_state.source_pos) == LZMA2_SOURCE_POS);
static_assert(offsetof(lzma2_decoder_state, range_state.source_limit) == LZMA2_SOURCE_LIMIT);
static_assert(offsetof(lzma2_decoder_state, dictionary.buffer) == LZMA2_BUFFER);
static_assert(offsetof(lzma2_decoder_state, dictionary.write_pos) == LZMA2_WRITE_POS);
static_assert(offsetof(lzma2_decoder_state, dictionary.filled) == LZMA2_FILLED);
static_assert(offsetof(lzma2_decoder_state, dictionary.stop_pos) == LZMA2_STOP_POS);
static_assert(offsetof(lzma2_decoder_state, dictionary.declared_size) == LZMA2_DECLARED_SIZE);
static_assert(offsetof(lzma2_decoder_state, rep0) == LZMA2_REP0);
static_assert(offsetof(lzma2_decoder_state, rep1) == LZMA2_REP0 + 4);
static_assert(offsetof(lzma2_decoder_state, rep2) == LZMA2_REP0 + 8);
static_assert(offsetof(lzma2_decoder_state, rep3) == LZMA2_REP0 + 12);
static_assert(offsetof(lzma2_decoder_state, lzma_state) == LZMA2_LZMA_STATE);
static_assert(offsetof(lzma2_decoder_state, pending_len) == LZMA2_PENDING_LEN);
static_assert(offsetof(lzma2_decoder_state, lc) == LZMA2_LC);
static_assert(offsetof(lzma2_decoder_state, lp_mask) == LZMA2_LP_MASK);
static_assert(offsetof(lzma2_decoder_state, pb_mask) == LZMA2_PB_MASK);
static_assert(offsetof(lzma2_decoder_state, probabilities) == LZMA2_PROBABILITIES);

static_assert(offsetof(lzma_probabilities, match_flag) == PROBS_MATCH_FLAG);
static_assert(offsetof(lzma_probabilities, rep_flag) == PROBS_REP_FLAG);
static_assert(offsetof(lzma_probabilities, rep_select0) == PROBS_REP_SELECT0);
static_assert(offsetof(lzma_probabilities, rep_select1) == PROBS_REP_SELECT1);
static_assert(offsetof(lzma_probabilities, rep_select2) == PROBS_REP_SELECT2);
static_assert(offsetof(lzma_probabilities, rep0_length_flag) == PROBS_REP0_LENGTH_FLAG);
static_assert(offsetof(lzma_probabilities, slot_trees) == PROBS_SLOT_TREES);
static_assert(offsetof(lzma_probabilities, slot_low_probs) == PROBS_SLOT_LOW);
static_assert(offsetof(lzma_probabilities, align_tree) == PROBS_ALIGN_TREE);
static_assert(offsetof(lzma_probabilities, match_len_probs) == PROBS_MATCH_LEN);
static_assert(offsetof(lzma_probabilities, rep_len_probs) == PROBS_REP_LEN);
static_assert(offsetof(lzma_probabilities, literal_probs) == PROBS_LITERALS);
static_assert(sizeof(lzma_probabilities::literal_probs[0]) == PROBS_LITERAL_CODER);
static_assert(sizeof(lzma_probabilities::slot_trees[0]) == 128);

static_assert(offsetof(length_coder_probs, above_9) == LENGTH_ABOVE_9);
static_assert(offsetof(length_coder_probs, above_17) == LENGTH_ABOVE_17);
static_assert(offsetof(length_coder_probs, low_trees) == LENGTH_LOW_TREES);
static_assert(offsetof(length_coder_probs, mid_trees) == LENGTH_MID_TREES);
static_assert(offsetof(length_coder_probs, high_tree) == LENGTH_HIGH_TREE);
static_assert(sizeof(length_coder_probs::low_trees[0]) == LENGTH_TREE_BYTES);

extern "C" bool decode_lzma_symbols_a32(lzma2_decoder_state *state);

// Constants written into the A32 range decoder.
static_assert(lzma_range_top == 0x1000000 && lzma_probability_bits == 11 && lzma_probability_one == 2048 &&
              lzma_adapt_shift == 5 && lzma_literal_states == 7 && lzma_full_distance_slot == 14 &&
              lzma_align_bits == 4 && lzma_slot_bits == 6);
#endif

#endif
