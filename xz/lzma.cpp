// The LZMA symbol decoder: range decoder, literals, matches and repeated
// matches, writing into the LZMA2 dictionary.
//
// This is the innermost loop of the boot: nearly every byte of the kernel is
// decoded here.  The routines below are always inlined into
// decode_lzma_symbols, which copies the range decoder's registers and the
// dictionary's positions into locals (range_registers, dictionary_window)
// for the whole run and stores them back once at its end, so that they stay
// in processor registers.  There is no input-bounds test per byte: the
// feeder (lzma2.cpp) guarantees lzma_symbol_read_max readable bytes behind
// the position at which a symbol may begin.  The image's single-call runs
// take the same loop written in A32 (lzma_a32.S), which this one is the
// reference of.
#include <stdint.h>
#include <string.h>

#include "xz/xz_internal.h"
#include "xz/lzma_a32.h"

// 1: matches are copied eight bytes at a time through unaligned 64-bit
// accesses (host builds); 0: byte by byte, as the image must (it is built
// with -mno-unaligned-access: it runs with the MMU off).
#ifndef XZ_WIDE_MATCH_COPY
#if TOVIR_FREESTANDING
#define XZ_WIDE_MATCH_COPY 0
#else
#define XZ_WIDE_MATCH_COPY 1
#endif
#endif

// XZ_A32_FORMS: see lzma_a32.h.

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

// The range decoder's registers during a run.
struct range_registers {
  uint32_t range;
  uint32_t code;
  const uint8_t *next;  // the next input byte
};

// The dictionary's fields that a run reads or changes, held in locals.
// filled is the one record of how much history there is: in multi call
// put_byte and repeat_from_dictionary raise it as they write.  It is never
// below write_pos (write_pos only wraps to 0 after filled reached capacity);
// in single call it equals write_pos, and the run follows write_pos alone.
struct dictionary_window {
  uint8_t *buffer;
  uint32_t write_pos;
  uint32_t filled;
  uint32_t stop_pos;
  const lzma_dictionary *record;  // capacity and declared_size, read where needed
};

// --- Dictionary operations ----------------------------------------------------

// The dictionary operations come in two forms, chosen by the decoder's mode
// once per run: single call (SingleCall true) writes into the output, whose
// positions never wrap and whose filled always equals write_pos, so that the
// history is exactly what lies before write_pos; multi call wraps at
// capacity and keeps filled apart.

// The byte d + 1 positions back from write_pos; 0 where nothing was written
// (an empty dictionary, or in single call before the first byte).
template <bool SingleCall>
XZ_ALWAYS_INLINE uint32_t byte_at_distance(const dictionary_window &dict, uint32_t d) {
  const uint32_t index = dict.write_pos - d - 1;
  if (d < dict.write_pos) return dict.buffer[index];
  if (SingleCall) return 0;
  return d < dict.filled ? dict.buffer[index + dict.record->capacity] : 0;
}

// Stores b at write_pos; the caller ensures write_pos < stop_pos.
template <bool SingleCall>
XZ_ALWAYS_INLINE void put_byte(dictionary_window &dict, uint32_t b) {
  dict.buffer[dict.write_pos++] = static_cast<uint8_t>(b);
  if (!SingleCall && dict.write_pos > dict.filled) dict.filled = dict.write_pos;
}

// Copies k bytes from src to dst, in increasing order, so that a match that
// overlaps its own output (distance d + 1 below k) repeats its pattern.
XZ_ALWAYS_INLINE void copy_match_bytes(uint8_t *dst, const uint8_t *src, uint32_t k, uint32_t d) {
#if XZ_WIDE_MATCH_COPY
  // Eight bytes at a time when the source lies at least eight behind.
  if (d >= 7) {
    while (k >= 8) {
      uint64_t w;
      __builtin_memcpy(&w, src, 8);
      __builtin_memcpy(dst, &w, 8);
      src += 8;
      dst += 8;
      k -= 8;
    }
  }
#else
  // A whole word at a time when the distance is a multiple of four: then
  // source and destination are equally aligned (a wrapping dictionary's
  // capacity, its declared size, is a multiple of 4,096) and the source
  // lies at least a word behind (or, wrapped, ahead).  Aligned accesses
  // only, as the MMU may be off.
  if ((d & 3) == 3 && k >= 8) {
    while ((reinterpret_cast<uintptr_t>(dst) & 3) != 0) {
      *dst++ = *src++;
      --k;
    }
    do {
      uint32_t w;
      __builtin_memcpy(&w, __builtin_assume_aligned(src, 4), 4);
      __builtin_memcpy(__builtin_assume_aligned(dst, 4), &w, 4);
      src += 4;
      dst += 4;
      k -= 4;
    } while (k >= 4);
  }
#endif
  while (k >= 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = src[3];
    src += 4;
    dst += 4;
    k -= 4;
  }
  while (k != 0) {
    *dst++ = *src++;
    --k;
  }
}

// Copies up to length bytes of a match at distance d + 1, stopping at
// stop_pos; length keeps what is left.  False, with nothing copied, when the
// distance reaches beyond the history or the declared dictionary size.
template <bool SingleCall>
XZ_ALWAYS_INLINE bool repeat_from_dictionary(dictionary_window &dict, uint32_t &length, uint32_t d) {
  const uint32_t at = dict.write_pos;
  if (d >= (SingleCall ? at : dict.filled) || d >= dict.record->declared_size) return false;
  uint32_t k = dict.stop_pos - at;
  if (k > length) k = length;
  length -= k;
  uint8_t *dst = dict.buffer + at;
  uint32_t from = at - d - 1;
  dict.write_pos = at + k;
  if (SingleCall) {
    // The history lies wholly before write_pos: the copy never wraps.
    copy_match_bytes(dst, dict.buffer + from, k, d);
    return true;
  }
  const uint32_t capacity = dict.record->capacity;
  if (d >= at) from += capacity;
  if (dict.write_pos > dict.filled) dict.filled = dict.write_pos;
  if (capacity - from >= k) {
    copy_match_bytes(dst, dict.buffer + from, k, d);
    return true;
  }
  // The copy runs over the end of a wrapping dictionary.
  do {
    *dst++ = dict.buffer[from++];
    if (from == capacity) from = 0;
  } while (--k != 0);
  return true;
}

// --- Range decoder ---------------------------------------------------------------

XZ_ALWAYS_INLINE void normalize_range(range_registers &rc) {
#if XZ_A32_FORMS
  // A branch around the rare normalisation: two instructions when the range
  // is large enough (about thirteen bits in fourteen), where the compiler's
  // conditional execution takes four.  The A32 forms serve this C++ loop in
  // multi call only (single call runs lzma_a32.S); the tests on Arm run them.
  uint32_t byte;
  asm("cmp     %[range], #0x1000000\n\t"
      "bcs     1f\n\t"
      "ldrb    %[byte], [%[next]], #1\n\t"
      "mov     %[range], %[range], lsl #8\n\t"
      "orr     %[code], %[byte], %[code], lsl #8\n"
      "1:"
      : [range] "+r"(rc.range), [code] "+r"(rc.code), [next] "+r"(rc.next), [byte] "=&r"(byte)
      :
      : "cc");
  static_assert(lzma_range_top == 0x1000000, "constant written into the A32 normalisation");
#else
  if (rc.range < lzma_range_top) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.next++;
  }
#endif
}

// One adaptive bit of probability *prob (of a 0); adapts the probability.
XZ_ALWAYS_INLINE uint32_t decode_bit(range_registers &rc, uint16_t *prob) {
  normalize_range(rc);
  const uint32_t p = *prob;
  const uint32_t bound = (rc.range >> lzma_probability_bits) * p;
  uint32_t adapted;
  uint32_t bit;
  if (rc.code < bound) {
    rc.range = bound;
    adapted = p + ((lzma_probability_one - p) >> lzma_adapt_shift);
    bit = 0;
  } else {
    rc.range -= bound;
    rc.code -= bound;
    adapted = p - (p >> lzma_adapt_shift);
    bit = 1;
  }
  *prob = static_cast<uint16_t>(adapted);
  return bit;
}

// count bits of probability one half, the first one highest.
XZ_ALWAYS_INLINE uint32_t decode_direct_bits(range_registers &rc, uint32_t count) {
  uint32_t value = 0;
  do {
    normalize_range(rc);
    rc.range >>= 1;
    rc.code -= rc.range;
    // The top bit set: the bit is 0 and the subtraction is undone.
#if XZ_A32_FORMS
    // Two conditional instructions on A32, where the form below takes four.
    value <<= 1;
    if (static_cast<int32_t>(rc.code) < 0)
      rc.code += rc.range;
    else
      value += 1;
#else
    // Without a branch: these bits are random, a branch mispredicts.
    const uint32_t zero_bit = rc.code >> 31;
    rc.code += rc.range & (0u - zero_bit);
    value = (value << 1) + 1 - zero_bit;
#endif
  } while (--count != 0);
  return value;
}

// symbol = symbol * 2 + decode_bit(&probs[symbol]): one step down an 8-bit
// tree (literals, long match lengths).
XZ_ALWAYS_INLINE void shift_in_bit(range_registers &rc, uint16_t *probs, uint32_t &symbol) {
#if XZ_A32_FORMS
  // decode_bit written out for A32, the update conditional on the one
  // comparison, whose carry is the bit that adc shifts in: the compiler's
  // code forms the bit and shifts it in with separate instructions.  Used in
  // the 8-bit trees only, where it also takes 740 bytes less code than the
  // compiler's unrolled steps; in the shorter trees, whose steps the
  // compiler interleaves with their neighbours, it was slower (the figures
  // are in docs/notes.md, measured when this loop ran at boot).  The memory
  // operand tells the compiler that the probabilities are read and written.
  uint32_t p, bound, byte, prob;
  asm("add     %[prob], %[probs], %[symbol], lsl #1\n\t"
      "cmp     %[range], #0x1000000\n\t"  // normalize_range
      "bcs     1f\n\t"
      "ldrb    %[byte], [%[next]], #1\n\t"
      "mov     %[range], %[range], lsl #8\n\t"
      "orr     %[code], %[byte], %[code], lsl #8\n"
      "1:\n\t"
      "ldrh    %[p], [%[prob]]\n\t"
      "mov     %[bound], %[range], lsr #11\n\t"
      "mul     %[bound], %[p], %[bound]\n\t"
      "cmp     %[code], %[bound]\n\t"  // carry set: the bit is 1
      "movcc   %[range], %[bound]\n\t"
      "rsbcc   %[byte], %[p], #2048\n\t"
      "addcc   %[p], %[p], %[byte], lsr #5\n\t"
      "subcs   %[range], %[range], %[bound]\n\t"
      "subcs   %[code], %[code], %[bound]\n\t"
      "subcs   %[p], %[p], %[p], lsr #5\n\t"
      "strh    %[p], [%[prob]]\n\t"
      "adc     %[symbol], %[symbol], %[symbol]"
      : [range] "+r"(rc.range), [code] "+r"(rc.code), [next] "+r"(rc.next), [symbol] "+r"(symbol),
        [p] "=&r"(p), [bound] "=&r"(bound), [byte] "=&r"(byte), [prob] "=&r"(prob),
        "+m"(*reinterpret_cast<uint16_t(*)[256]>(probs))
      : [probs] "r"(probs)
      : "cc");
  static_assert(lzma_range_top == 0x1000000 && lzma_probability_bits == 11 && lzma_probability_one == 2048 &&
                    lzma_adapt_shift == 5,
                "constants written into the A32 bit decoder");
#else
  symbol = (symbol << 1) + decode_bit(rc, &probs[symbol]);
#endif
}

// A bit tree of bits bits over probs[1 .. 2^bits - 1], highest bit first.
XZ_ALWAYS_INLINE uint32_t decode_bit_tree(range_registers &rc, uint16_t *probs, uint32_t bits) {
  uint32_t symbol = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < bits; ++i) {
    if (bits == 8)
      shift_in_bit(rc, probs, symbol);
    else
      symbol = (symbol << 1) + decode_bit(rc, &probs[symbol]);
  }
  return symbol - (1u << bits);
}

// A reverse bit tree of bits bits, lowest bit first; node k is
// probs[base + k] (base wraps, so that a group may start one before probs).
XZ_ALWAYS_INLINE uint32_t decode_reverse_bit_tree(range_registers &rc, uint16_t *probs, uint32_t base,
                                                  uint32_t bits) {
  uint32_t symbol = 1;
  uint32_t value = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = decode_bit(rc, &probs[base + symbol]);
    symbol = (symbol << 1) + bit;
    value += bit << i;
  }
  return value;
}

// --- LZMA state -------------------------------------------------------------------
// lzma_state remembers the kinds of the last symbols: 0 to 6 follow a
// literal, the named states below a match or a repeat.

enum : uint32_t {
  state_literal_match = 7,       // literal, then a match with a new distance
  state_literal_long_rep = 8,    // literal, then a repeat with a length
  state_literal_short_rep = 9,   // literal, then a short rep (one byte at rep0)
  state_nonliteral_match = 10,   // match or repeat, then a match
  state_nonliteral_rep = 11,     // match or repeat, then a repeat of either kind
};
static_assert(uint32_t{state_literal_match} == lzma_literal_states &&
                  uint32_t{state_nonliteral_rep} == lzma_state_count - 1,
              "the match states follow the literal states");

XZ_ALWAYS_INLINE bool is_literal_state(uint32_t state) { return state < lzma_literal_states; }

// After a literal, states up to 3 become 0, states 4 to 9 lose 3 and states
// 10 and 11 lose 6: the literal states 1 to 6 keep the kind of the last
// match or repeat for two more literals, 0 stands for three or more.
XZ_ALWAYS_INLINE uint32_t state_after_literal(uint32_t state) {
  if (state < 4) return 0;
  return state < state_nonliteral_match ? state - 3 : state - 6;
}

XZ_ALWAYS_INLINE uint32_t state_after_match(uint32_t state) {
  return is_literal_state(state) ? state_literal_match : state_nonliteral_match;
}

// A repeat with a length: rep0 with a length, or rep1 to rep3.
XZ_ALWAYS_INLINE uint32_t state_after_long_rep(uint32_t state) {
  return is_literal_state(state) ? state_literal_long_rep : state_nonliteral_rep;
}

XZ_ALWAYS_INLINE uint32_t state_after_short_rep(uint32_t state) {
  return is_literal_state(state) ? state_literal_short_rep : state_nonliteral_rep;
}

// --- Symbols ------------------------------------------------------------------------

// A literal, coded in the context of the previous byte and the position,
// and in a match state matched against the byte at rep0.
template <bool SingleCall>
XZ_ALWAYS_INLINE void decode_literal(range_registers &rc, dictionary_window &dict, lzma_probabilities &probs,
                                     uint32_t &state, uint32_t rep0, uint32_t lc, uint32_t lp_mask) {
  const uint32_t prev = byte_at_distance<SingleCall>(dict, 0);
  uint16_t *coder = probs.literal_probs[(prev >> (8 - lc)) + ((dict.write_pos & lp_mask) << lc)];
  uint32_t symbol;
  if (is_literal_state(state)) {
    symbol = decode_bit_tree(rc, coder, 8);
    // In each branch, where the compiler knows which half of the rule holds.
    state = state_after_literal(state);
  } else {
    // While the bits agree with the byte at rep0 the upper probabilities
    // serve, after the first difference the lower.
    uint32_t match = byte_at_distance<SingleCall>(dict, rep0) << 1;
    uint32_t offset = 0x100;
    symbol = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t match_bit = match & offset;
      match <<= 1;
      const uint32_t bit = decode_bit(rc, &coder[offset + match_bit + symbol]);
      symbol = (symbol << 1) + bit;
      offset &= match_bit ^ (bit - 1);  // the match bit after a 1, all but it after a 0
    }
    symbol -= 0x100;
    state = state_after_literal(state);
  }
  put_byte<SingleCall>(dict, symbol);
}

// A match length, 2 to 273, into pending_len.
XZ_ALWAYS_INLINE void decode_match_length(range_registers &rc, length_coder_probs &coder, uint32_t pos_state,
                                          uint32_t &pending_len) {
  if (decode_bit(rc, &coder.above_9) == 0) {
    pending_len = lzma_match_len_min + decode_bit_tree(rc, coder.low_trees[pos_state], 3);
  } else if (decode_bit(rc, &coder.above_17) == 0) {
    pending_len = lzma_match_len_min + 8 + decode_bit_tree(rc, coder.mid_trees[pos_state], 3);
  } else {
    pending_len = lzma_match_len_min + 16 + decode_bit_tree(rc, coder.high_tree, 8);
  }
}

// The distance of a match with a new distance, minus one.
XZ_ALWAYS_INLINE uint32_t decode_match_distance(range_registers &rc, lzma_probabilities &probs, uint32_t length) {
  const uint32_t length_class = length < 6 ? length - lzma_match_len_min : lzma_length_classes - 1;
  const uint32_t slot = decode_bit_tree(rc, probs.slot_trees[length_class], lzma_slot_bits);
  if (slot < 4) return slot;
  const uint32_t bits = (slot >> 1) - 1;
  uint32_t distance = (2 | (slot & 1)) << bits;
  if (slot < lzma_full_distance_slot) {
    // Node k of this slot's tree is slot_low_probs[distance - slot - 1 + k].
    return distance + decode_reverse_bit_tree(rc, probs.slot_low_probs, distance - slot - 1, bits);
  }
  distance += decode_direct_bits(rc, bits - lzma_align_bits) << lzma_align_bits;
  return distance + decode_reverse_bit_tree(rc, probs.align_tree, 0, lzma_align_bits);
}

// The symbol loop of decode_lzma_symbols, in the dictionary form of the mode.
template <bool SingleCall>
bool decode_symbols(lzma2_decoder_state *s) {
  lzma_probabilities &probs = s->probabilities;
  dictionary_window dict{s->dictionary.buffer, s->dictionary.write_pos, s->dictionary.filled, s->dictionary.stop_pos,
                         &s->dictionary};
  uint32_t len = s->pending_len;
  uint32_t rep0 = s->rep0;

  // Finish a match that reached the stop position of the previous run; its
  // distance passed the test when it was decoded.
  if (dict.write_pos < dict.stop_pos && len > 0) repeat_from_dictionary<SingleCall>(dict, len, rep0);

  range_registers rc{s->range_state.range, s->range_state.code, s->range_state.source + s->range_state.source_pos};
  const uint8_t *const limit = s->range_state.source + s->range_state.source_limit;
  uint32_t state = s->lzma_state;
  uint32_t rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
  const uint32_t lc = s->lc;
  const uint32_t lp_mask = s->lp_mask;
  const uint32_t pb_mask = s->pb_mask;
  bool ok = true;

  while (dict.write_pos < dict.stop_pos && rc.next <= limit) {
    const uint32_t pos_state = dict.write_pos & pb_mask;
    if (decode_bit(rc, &probs.match_flag[state][pos_state]) == 0) {
      decode_literal<SingleCall>(rc, dict, probs, state, rep0, lc, lp_mask);
      continue;
    }
    if (decode_bit(rc, &probs.rep_flag[state]) == 0) {
      // A match with a new distance.
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      state = state_after_match(state);
      decode_match_length(rc, probs.match_len_probs, pos_state, len);
      rep0 = decode_match_distance(rc, probs, len);
    } else if (decode_bit(rc, &probs.rep_select0[state]) == 0) {
      if (decode_bit(rc, &probs.rep0_length_flag[state][pos_state]) == 0) {
        // Short rep: one byte at rep0.
        state = state_after_short_rep(state);
        len = 1;
      } else {
        state = state_after_long_rep(state);
        decode_match_length(rc, probs.rep_len_probs, pos_state, len);
      }
    } else {
      uint32_t distance;
      if (decode_bit(rc, &probs.rep_select1[state]) == 0) {
        distance = rep1;
      } else {
        if (decode_bit(rc, &probs.rep_select2[state]) == 0) {
          distance = rep2;
        } else {
          distance = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = distance;
      state = state_after_long_rep(state);
      decode_match_length(rc, probs.rep_len_probs, pos_state, len);
    }
    if (!repeat_from_dictionary<SingleCall>(dict, len, rep0)) {
      ok = false;
      break;
    }
  }

  normalize_range(rc);
  s->range_state.range = rc.range;
  s->range_state.code = rc.code;
  s->range_state.source_pos = static_cast<uint32_t>(rc.next - s->range_state.source);
  s->dictionary.write_pos = dict.write_pos;
  s->dictionary.filled = SingleCall ? dict.write_pos : dict.filled;
  s->pending_len = len;
  s->lzma_state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  return ok;
}

}  // namespace

// Single call in the image: the A32 loop; otherwise the loop above in the
// form of the mode.
extern "C" bool decode_lzma_symbols(lzma2_decoder_state *s) {
  if (s->dictionary.decoder_mode == mode_single_call) {
#if XZ_A32_FORMS
    return decode_lzma_symbols_a32(s);
#else
    return decode_symbols<true>(s);
#endif
  }
  return decode_symbols<false>(s);
}
