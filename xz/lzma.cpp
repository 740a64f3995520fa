// The LZMA symbol decoder: range decoder, literals, matches and repeated
// matches, writing into the LZMA2 dictionary.
//
// This is the innermost loop of the boot: nearly every byte of the kernel is
// decoded here.  The range decoder's registers, the input pointer, the write
// position and the model's small fields live in locals for the whole run and
// are stored back once at its end.  There is no input-bounds test per byte:
// the feeder (lzma2.cpp) guarantees lzma_symbol_read_max readable bytes
// behind the position at which a symbol may begin.
#include <stdint.h>
#include <string.h>

#include "xz/xz_internal.h"

// 1: matches are copied eight bytes at a time through unaligned 64-bit
// accesses (host builds); 0: byte by byte, as the image must (it is built
// with -mno-unaligned-access, and its memcpy is a byte loop as well).
#ifndef XZ_WIDE_MATCH_COPY
#if TOVIR_FREESTANDING
#define XZ_WIDE_MATCH_COPY 0
#else
#define XZ_WIDE_MATCH_COPY 1
#endif
#endif

// Range-decoder steps over the locals range, code, src and bound of
// decode_lzma_symbols.  Macros rather than functions so that the registers
// stay in registers whatever the inliner decides.
#define RC_NORMALIZE()                                                              \
  ((void)(range < lzma_range_top ? (range <<= 8, code = (code << 8) | *src++, 0) : 0))

// Evaluates to true when the bit of probability *prob is 0; follow with
// RC_UPDATE_0 or RC_UPDATE_1.
#define RC_IS_0(prob) (RC_NORMALIZE(), bound = (range >> lzma_probability_bits) * *(prob), code < bound)
#define RC_UPDATE_0(prob)                                                  \
  do {                                                                     \
    range = bound;                                                         \
    *(prob) += (lzma_probability_one - *(prob)) >> lzma_adapt_shift;       \
  } while (0)
#define RC_UPDATE_1(prob)                    \
  do {                                       \
    range -= bound;                          \
    code -= bound;                           \
    *(prob) -= *(prob) >> lzma_adapt_shift;  \
  } while (0)

// One bit of a bit tree: symbol = symbol * 2 + bit.
#define RC_TREE_BIT(probs, symbol)        \
  do {                                    \
    uint16_t *p_ = &(probs)[symbol];      \
    if (RC_IS_0(p_)) {                    \
      RC_UPDATE_0(p_);                    \
      (symbol) <<= 1;                     \
    } else {                              \
      RC_UPDATE_1(p_);                    \
      (symbol) = ((symbol) << 1) + 1;     \
    }                                     \
  } while (0)

// One bit of a reverse bit tree whose node k is probs[k]; adds the bit, at
// weight, to value.
#define RC_REVERSE_BIT(probs, symbol, value, weight) \
  do {                                               \
    uint16_t *p_ = &(probs)[symbol];                 \
    if (RC_IS_0(p_)) {                               \
      RC_UPDATE_0(p_);                               \
      (symbol) <<= 1;                                \
    } else {                                         \
      RC_UPDATE_1(p_);                               \
      (symbol) = ((symbol) << 1) + 1;                \
      (value) += (weight);                           \
    }                                                \
  } while (0)

namespace {

// Copies up to len bytes of a match at distance d + 1, stopping at stop;
// len keeps what is left.  The caller has checked the distance.  Copying in
// increasing order makes a match that overlaps its own output repeat its
// pattern.
inline __attribute__((always_inline)) void copy_match(uint8_t *buf, uint32_t &pos, uint32_t stop, uint32_t cap,
                                                      uint32_t d, uint32_t &len) {
  uint32_t k = stop - pos;
  if (k > len) k = len;
  len -= k;
  uint32_t from = pos - d - 1;
  if (d >= pos) from += cap;
  uint8_t *dst = buf + pos;
  pos += k;
  if (cap - from >= k) {
    const uint8_t *s = buf + from;
#if XZ_WIDE_MATCH_COPY
    // Eight bytes at a time when the source lies at least eight behind.
    if (d >= 7) {
      while (k >= 8) {
        uint64_t w;
        __builtin_memcpy(&w, s, 8);
        __builtin_memcpy(dst, &w, 8);
        s += 8;
        dst += 8;
        k -= 8;
      }
    }
#endif
    while (k >= 2) {
      dst[0] = s[0];
      dst[1] = s[1];
      s += 2;
      dst += 2;
      k -= 2;
    }
    if (k != 0) *dst = *s;
    return;
  }
  // The copy runs over the end of a wrapping dictionary.
  do {
    *dst++ = buf[from++];
    if (from == cap) from = 0;
  } while (--k != 0);
}

}  // namespace

extern "C" bool decode_lzma_symbols(lzma2_decoder_state *s) {
  lzma_dictionary &dict = s->dictionary;
  range_decoder &rc = s->range_state;
  lzma_probabilities &probs = s->probabilities;

  uint8_t *const buf = dict.buffer;
  uint32_t pos = dict.write_pos;
  const uint32_t stop = dict.stop_pos;
  const uint32_t cap = dict.capacity;
  const uint32_t declared = dict.declared_size;
  uint32_t filled = dict.filled;
  uint32_t len = s->pending_len;
  uint32_t rep0 = s->rep0;

  // Finish a match that reached the stop position of the previous run; its
  // distance passed the test when it was decoded.
  if (pos < stop && len > 0) copy_match(buf, pos, stop, cap, rep0, len);

  uint32_t range = rc.range;
  uint32_t code = rc.code;
  uint32_t bound;
  const uint8_t *src = rc.source + rc.source_pos;
  const uint8_t *const src_limit = rc.source + rc.source_limit;

  uint32_t state = s->lzma_state;
  uint32_t rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
  const uint32_t lc = s->lc;
  const uint32_t lp_mask = s->lp_mask;
  const uint32_t pb_mask = s->pb_mask;
  bool ok = true;

  while (pos < stop && src <= src_limit) {
    const uint32_t pos_state = pos & pb_mask;
    uint16_t *p = &probs.match_flag[state][pos_state];

    if (RC_IS_0(p)) {
      // Literal, coded in the context of the previous byte and the position.
      RC_UPDATE_0(p);
      const uint32_t prev = pos != 0 ? buf[pos - 1] : (filled != 0 ? buf[cap - 1] : 0);
      uint16_t *lit = probs.literal_probs[(prev >> (8 - lc)) + ((pos & lp_mask) << lc)];
      uint32_t symbol = 1;
      if (state < lzma_literal_states) {
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
        RC_TREE_BIT(lit, symbol);
      } else {
        // Matched literal: while the bits agree with the byte at rep0 the
        // upper probabilities serve, after the first difference the lower.
        const uint32_t at = pos - rep0 - 1;
        uint32_t match = rep0 < pos ? buf[at] : (filled > rep0 ? buf[at + cap] : 0);
        match <<= 1;
        uint32_t offset = 0x100;
        do {
          const uint32_t match_bit = match & offset;
          match <<= 1;
          uint16_t *q = &lit[offset + match_bit + symbol];
          if (RC_IS_0(q)) {
            RC_UPDATE_0(q);
            symbol <<= 1;
            offset &= ~match_bit;
          } else {
            RC_UPDATE_1(q);
            symbol = (symbol << 1) + 1;
            offset &= match_bit;
          }
        } while (symbol < 0x100);
      }
      buf[pos++] = static_cast<uint8_t>(symbol);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      continue;
    }
    RC_UPDATE_1(p);

    length_coder_probs *lengths;
    p = &probs.rep_flag[state];
    if (RC_IS_0(p)) {
      // Match with a new distance.
      RC_UPDATE_0(p);
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      state = state < lzma_literal_states ? 7 : 10;
      lengths = &probs.match_len_probs;
    } else {
      RC_UPDATE_1(p);
      p = &probs.rep_select0[state];
      if (RC_IS_0(p)) {
        RC_UPDATE_0(p);
        p = &probs.rep0_length_flag[state][pos_state];
        if (RC_IS_0(p)) {
          // Short rep: one byte at rep0.
          RC_UPDATE_0(p);
          state = state < lzma_literal_states ? 9 : 11;
          const uint32_t have = pos > filled ? pos : filled;
          if (rep0 >= have || rep0 >= declared) {
            len = 1;
            ok = false;
            break;
          }
          const uint32_t from = rep0 < pos ? pos - rep0 - 1 : pos - rep0 - 1 + cap;
          buf[pos] = buf[from];
          ++pos;
          continue;
        }
        RC_UPDATE_1(p);
      } else {
        RC_UPDATE_1(p);
        p = &probs.rep_select1[state];
        uint32_t distance;
        if (RC_IS_0(p)) {
          RC_UPDATE_0(p);
          distance = rep1;
        } else {
          RC_UPDATE_1(p);
          p = &probs.rep_select2[state];
          if (RC_IS_0(p)) {
            RC_UPDATE_0(p);
            distance = rep2;
          } else {
            RC_UPDATE_1(p);
            distance = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = distance;
      }
      state = state < lzma_literal_states ? 8 : 11;
      lengths = &probs.rep_len_probs;
    }

    // Match length, 2 to 273.
    {
      uint32_t symbol = 1;
      p = &lengths->above_9;
      if (RC_IS_0(p)) {
        RC_UPDATE_0(p);
        uint16_t *tree = lengths->low_trees[pos_state];
        RC_TREE_BIT(tree, symbol);
        RC_TREE_BIT(tree, symbol);
        RC_TREE_BIT(tree, symbol);
        len = symbol - 8 + 2;
      } else {
        RC_UPDATE_1(p);
        p = &lengths->above_17;
        if (RC_IS_0(p)) {
          RC_UPDATE_0(p);
          uint16_t *tree = lengths->mid_trees[pos_state];
          RC_TREE_BIT(tree, symbol);
          RC_TREE_BIT(tree, symbol);
          RC_TREE_BIT(tree, symbol);
          len = symbol - 8 + 10;
        } else {
          RC_UPDATE_1(p);
          uint16_t *tree = lengths->high_tree;
          do {
            RC_TREE_BIT(tree, symbol);
          } while (symbol < 0x100);
          len = symbol - 0x100 + 18;
        }
      }
    }

    if (lengths == &probs.match_len_probs) {
      // The distance: a 6-bit slot, then its low bits.
      const uint32_t length_class = len < 6 ? len - 2 : 3;
      uint16_t *tree = probs.slot_trees[length_class];
      uint32_t slot = 1;
      RC_TREE_BIT(tree, slot);
      RC_TREE_BIT(tree, slot);
      RC_TREE_BIT(tree, slot);
      RC_TREE_BIT(tree, slot);
      RC_TREE_BIT(tree, slot);
      RC_TREE_BIT(tree, slot);
      slot -= 0x40;
      if (slot < 4) {
        rep0 = slot;
      } else {
        const uint32_t bits = (slot >> 1) - 1;
        rep0 = (2 | (slot & 1)) << bits;
        if (slot < lzma_full_distance_slot) {
          // Node k of this slot's reverse tree is slot_low_probs[rep0 - slot - 1 + k].
          const uint32_t base = rep0 - slot - 1;  // wraps to -1 for slot 4: node 1 is entry 0
          uint32_t node = 1;
          uint32_t weight = 1;
          for (uint32_t i = 0; i < bits; ++i) {
            uint16_t *q = &probs.slot_low_probs[base + node];
            if (RC_IS_0(q)) {
              RC_UPDATE_0(q);
              node <<= 1;
            } else {
              RC_UPDATE_1(q);
              node = (node << 1) + 1;
              rep0 += weight;
            }
            weight <<= 1;
          }
        } else {
          // Direct bits of probability one half, then four align bits.
          uint32_t direct = 0;
          for (uint32_t i = bits - lzma_align_bits; i != 0; --i) {
            RC_NORMALIZE();
            range >>= 1;
            code -= range;
            const uint32_t mask = 0u - (code >> 31);  // all ones for a 0 bit
            code += range & mask;
            direct = (direct << 1) + (mask + 1);
          }
          rep0 += direct << lzma_align_bits;
          uint16_t *align = probs.align_tree;
          uint32_t node = 1;
          RC_REVERSE_BIT(align, node, rep0, 1);
          RC_REVERSE_BIT(align, node, rep0, 2);
          RC_REVERSE_BIT(align, node, rep0, 4);
          RC_REVERSE_BIT(align, node, rep0, 8);
        }
      }
    }

    // The match itself; its distance must lie within the history.
    const uint32_t have = pos > filled ? pos : filled;
    if (rep0 >= have || rep0 >= declared) {
      ok = false;
      break;
    }
    copy_match(buf, pos, stop, cap, rep0, len);
  }

  RC_NORMALIZE();
  rc.range = range;
  rc.code = code;
  rc.source_pos = static_cast<uint32_t>(src - rc.source);
  dict.write_pos = pos;
  if (pos > filled) dict.filled = pos;
  s->pending_len = len;
  s->lzma_state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  return ok;
}
