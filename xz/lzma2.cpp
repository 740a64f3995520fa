// LZMA2: the chunk sequence of one block's data, the dictionary, and the
// feeding of input windows to the LZMA symbol decoder (lzma.cpp).
//
// The symbol decoder reads without an input-bounds test per byte.  It is given
// either the caller's input with at least lzma_symbol_read_max bytes behind
// the point where it may begin its last symbol, or the staging buffer, whose
// zero margin plays that part for the last bytes of the available input.
#include <stdint.h>
#include <string.h>

#include "xz/xz_internal.h"

namespace {

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool single_call(const lzma2_decoder_state *s) { return s->dictionary.decoder_mode == mode_single_call; }

void reset_dictionary(lzma2_decoder_state *s, const xz_io_buffers *io) {
  lzma_dictionary &dict = s->dictionary;
  if (single_call(s)) {
    // The output itself is the dictionary from here on: matches never reach
    // back before this chunk's first output byte.
    dict.buffer = io->output + io->output_pos;
    dict.capacity = io->output_size - io->output_pos;
  }
  dict.flushed_pos = 0;
  dict.write_pos = 0;
  dict.stop_pos = 0;
  dict.filled = 0;
}

void reset_range_decoder(lzma2_decoder_state *s) {
  s->range_state.range = 0xFFFFFFFFu;
  s->range_state.code = 0;
  s->range_state.start_bytes_left = 5;
}

void reset_lzma_state(lzma2_decoder_state *s) {
  s->lzma_state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  uint16_t *p = &s->probabilities.match_flag[0][0];
  const uint32_t count = sizeof(lzma_probabilities) / sizeof(uint16_t);
  for (uint32_t i = 0; i < count; ++i) p[i] = lzma_probability_init;
  reset_range_decoder(s);
}

bool read_lzma_properties(lzma2_decoder_state *s, uint8_t b) {
  if (b > 224) return false;
  const uint32_t pb = b / 45;
  const uint32_t lp = (b % 45) / 9;
  const uint32_t lc = b % 9;
  s->pb_mask = (1u << pb) - 1;
  if (lc + lp > 4) return false;
  s->lc = lc;
  s->lp_mask = (1u << lp) - 1;
  reset_lzma_state(s);
  return true;
}

void set_dictionary_stop(lzma2_decoder_state *s, const xz_io_buffers *io) {
  lzma_dictionary &dict = s->dictionary;
  const uint32_t m = min_u32(io->output_size - io->output_pos, s->uncompressed_left);
  dict.stop_pos = dict.capacity - dict.write_pos <= m ? dict.capacity : dict.write_pos + m;
}

// Hands the bytes written since the last flush to the output.  In single call
// they are in place already; otherwise they are copied out and the write
// position wraps at the dictionary's end.
uint32_t flush_dictionary(lzma2_decoder_state *s, xz_io_buffers *io) {
  lzma_dictionary &dict = s->dictionary;
  const uint32_t n = dict.write_pos - dict.flushed_pos;
  if (!single_call(s)) {
    if (dict.write_pos == dict.capacity) dict.write_pos = 0;
    if (n != 0) memcpy(io->output + io->output_pos, dict.buffer + dict.flushed_pos, n);
  }
  dict.flushed_pos = dict.write_pos;
  io->output_pos += n;
  return n;
}

// One run of the symbol decoder over a window of input that is safe to read
// without bounds tests.  False when the data are corrupt.
bool decode_lzma_input(lzma2_decoder_state *s, xz_io_buffers *io) {
  range_decoder &rc = s->range_state;
  uint32_t input_left = io->input_size - io->input_pos;

  if (s->staged_size > 0 || s->compressed_left == 0) {
    // Staged run: top the staging buffer up to at most 42 bytes.
    const uint32_t earlier = s->staged_size;
    const uint32_t n =
        min_u32(min_u32(lzma2_staging_gather - earlier, input_left), s->compressed_left - earlier);
    if (n != 0) memcpy(s->staged + earlier, io->input + io->input_pos, n);
    const uint32_t total = earlier + n;
    if (total == s->compressed_left) {
      // The chunk's data end here; a read into the zero margin is caught below.
      memset(s->staged + total, 0, lzma2_staging_size - total);
      rc.source_limit = total;
    } else if (total < lzma_symbol_read_max) {
      s->staged_size = total;
      io->input_pos += n;
      return true;
    } else {
      rc.source_limit = total - lzma_symbol_read_max;
    }
    rc.source = s->staged;
    rc.source_pos = 0;
    if (!decode_lzma_symbols(s)) return false;
    if (rc.source_pos > total) return false;
    s->compressed_left -= rc.source_pos;
    if (rc.source_pos < earlier) {
      // The run stopped inside the bytes staged before: keep the rest, and
      // leave the bytes just copied in the input.
      s->staged_size = earlier - rc.source_pos;
      memmove(s->staged, s->staged + rc.source_pos, s->staged_size);
      return true;
    }
    io->input_pos += rc.source_pos - earlier;
    s->staged_size = 0;
    input_left = io->input_size - io->input_pos;
  }

  if (input_left >= lzma_symbol_read_max) {
    // Direct run over the caller's input.
    rc.source = io->input;
    rc.source_pos = io->input_pos;
    rc.source_limit = input_left >= s->compressed_left + lzma_symbol_read_max
                          ? io->input_pos + s->compressed_left
                          : io->input_size - lzma_symbol_read_max;
    if (!decode_lzma_symbols(s)) return false;
    const uint32_t consumed = rc.source_pos - io->input_pos;
    if (consumed > s->compressed_left) return false;
    s->compressed_left -= consumed;
    io->input_pos = rc.source_pos;
    input_left = io->input_size - io->input_pos;
  }

  if (input_left < lzma_symbol_read_max) {
    const uint32_t n = min_u32(input_left, s->compressed_left);
    if (n != 0) memcpy(s->staged, io->input + io->input_pos, n);
    s->staged_size = n;
    io->input_pos += n;
  }
  return true;
}

// Copies a stored chunk's bytes through the dictionary.  False when the
// output is full or the input used up before the chunk's end.
bool copy_stored_bytes(lzma2_decoder_state *s, xz_io_buffers *io) {
  lzma_dictionary &dict = s->dictionary;
  while (s->compressed_left != 0) {
    if (io->output_pos == io->output_size || io->input_pos == io->input_size) return false;
    uint32_t n = min_u32(io->input_size - io->input_pos, io->output_size - io->output_pos);
    n = min_u32(min_u32(n, dict.capacity - dict.write_pos), s->compressed_left);
    s->compressed_left -= n;
    // In single call this lands in the output itself.
    memmove(dict.buffer + dict.write_pos, io->input + io->input_pos, n);
    dict.write_pos += n;
    if (dict.write_pos > dict.filled) dict.filled = dict.write_pos;
    if (!single_call(s)) {
      if (dict.write_pos == dict.capacity) dict.write_pos = 0;
      memmove(io->output + io->output_pos, io->input + io->input_pos, n);
    }
    dict.flushed_pos = dict.write_pos;
    io->output_pos += n;
    io->input_pos += n;
  }
  s->chunk_state = chunk_read_control;
  return true;
}

}  // namespace

extern "C" {

decode_status reset_lzma2_decoder(lzma2_decoder_state *s, uint8_t property) {
  if (property > 39) return status_unsupported;
  lzma_dictionary &dict = s->dictionary;
  dict.declared_size = (2u + (property & 1u)) << (property / 2u + 11u);
  if (!single_call(s)) {
    if (dict.declared_size > dict.size_cap) return status_memory_limit;
    dict.capacity = dict.declared_size;
    if (dict.decoder_mode == mode_dynamic_dictionary && dict.declared_size > dict.allocated_size) {
      dict.allocated_size = dict.declared_size;
      if (dict.buffer != nullptr) xz_memory_release(dict.buffer);
      // A size of 2 GiB or more is a negative request, which the allocator refuses.
      dict.buffer = static_cast<uint8_t *>(xz_memory_alloc(static_cast<int32_t>(dict.declared_size)));
      if (dict.buffer == nullptr) {
        dict.allocated_size = 0;
        return status_no_memory;
      }
    }
  }
  s->pending_len = 0;
  s->chunk_state = chunk_read_control;
  s->dict_reset_due = true;
  s->staged_size = 0;
  return status_ok;
}

decode_status decode_lzma2_chunks(lzma2_decoder_state *s, xz_io_buffers *io) {
  while (io->input_pos < io->input_size || s->chunk_state == chunk_decode_lzma) {
    switch (s->chunk_state) {
      case chunk_read_control: {
        const uint8_t c = io->input[io->input_pos++];
        if (c == 0x00) return status_stream_end;
        if (c == 0x01 || c >= 0xE0) {
          s->dict_reset_due = false;
          s->props_due = true;
          reset_dictionary(s, io);
        } else if (s->dict_reset_due) {
          return status_corrupt;
        }
        if (c <= 0x7F) {
          if (c > 0x02) return status_corrupt;
          s->next_chunk_state = chunk_copy_stored;
          s->chunk_state = chunk_read_csize_hi;
        } else {
          s->uncompressed_left = static_cast<uint32_t>(c & 0x1F) << 16;
          s->chunk_state = chunk_read_usize_hi;
          if (c >= 0xC0) {
            s->props_due = false;
            s->next_chunk_state = chunk_read_props;
          } else {
            if (s->props_due) return status_corrupt;
            s->next_chunk_state = chunk_start_range_coder;
            if (c >= 0xA0) reset_lzma_state(s);
          }
        }
        break;
      }

      case chunk_read_usize_hi:
        s->uncompressed_left += static_cast<uint32_t>(io->input[io->input_pos++]) << 8;
        s->chunk_state = chunk_read_usize_lo;
        break;

      case chunk_read_usize_lo:
        s->uncompressed_left += static_cast<uint32_t>(io->input[io->input_pos++]) + 1;
        s->chunk_state = chunk_read_csize_hi;
        break;

      case chunk_read_csize_hi:
        s->compressed_left = static_cast<uint32_t>(io->input[io->input_pos++]) << 8;
        s->chunk_state = chunk_read_csize_lo;
        break;

      case chunk_read_csize_lo:
        s->compressed_left += static_cast<uint32_t>(io->input[io->input_pos++]) + 1;
        s->chunk_state = s->next_chunk_state;
        break;

      case chunk_read_props:
        if (!read_lzma_properties(s, io->input[io->input_pos++])) return status_corrupt;
        s->chunk_state = chunk_start_range_coder;
        if (s->compressed_left < 5) return status_corrupt;
        break;

      case chunk_start_range_coder: {
        if (s->compressed_left < 5) return status_corrupt;
        range_decoder &rc = s->range_state;
        while (rc.start_bytes_left > 0) {
          if (io->input_pos == io->input_size) return status_ok;
          // The first byte is shifted out of the 32-bit code: any value goes.
          rc.code = (rc.code << 8) + io->input[io->input_pos++];
          --rc.start_bytes_left;
        }
        s->compressed_left -= 5;
        s->chunk_state = chunk_decode_lzma;
        break;
      }

      case chunk_decode_lzma:
        set_dictionary_stop(s, io);
        if (!decode_lzma_input(s, io)) return status_corrupt;
        s->uncompressed_left -= flush_dictionary(s, io);
        if (s->uncompressed_left == 0) {
          if (s->compressed_left != 0 || s->pending_len != 0 || s->range_state.code != 0) return status_corrupt;
          reset_range_decoder(s);
          s->chunk_state = chunk_read_control;
        } else if (io->output_pos == io->output_size ||
                   (io->input_pos == io->input_size && s->staged_size < s->compressed_left)) {
          return status_ok;
        }
        break;

      case chunk_copy_stored:
        if (!copy_stored_bytes(s, io)) return status_ok;
        break;

      default:
        return status_corrupt;
    }
  }
  return status_ok;
}

}  // extern "C"
