// The .xz container: stream header, blocks (header, data through the filter
// chain, padding, check), index and stream footer.
//
// Supported: check types none and CRC32; the filter chains LZMA2 alone and
// the Arm branch filter in front of LZMA2.  One stream; nothing after its
// footer is read.
#include <stdint.h>
#include <string.h>

#include "lib/byte_order.h"
#include "xz/xz_internal.h"

namespace {

// All ones also serves as a limit no block can exceed, so the "greater than declared" tests in
// decode_block_data need no separate case for an absent field.
constexpr uint64_t size_absent = ~uint64_t{0};
constexpr uint8_t stream_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t block_flags_two_filters = 0x01;
constexpr uint8_t block_flags_reserved = 0x3E;
constexpr uint8_t block_flags_compressed_size = 0x40;
constexpr uint8_t block_flags_uncompressed_size = 0x80;

// Writes the low bytes of v, least significant first, so the records hashed from it are the same
// on any host byte order.
void put_le(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds one block's (or index record's) sizes and chains the summary's CRC32
// over the new sums and the previous CRC.
void update_size_hash(size_hash *hash, uint64_t unpadded, uint64_t uncompressed) {
  // The sums are cumulative, so the chained CRC depends on record order. Sizes (100, 500) then
  // (60, 300) hash the sums (100, 500) and (160, 800). Swapped, they end on the same sums but hash
  // (60, 300) first, and sum_crc differs.
  hash->unpadded_sum += unpadded;
  hash->uncompressed_sum += uncompressed;
  uint8_t record[24];
  put_le(record, hash->unpadded_sum, 8);
  put_le(record + 8, hash->uncompressed_sum, 8);
  put_le(record + 16, hash->sum_crc, 4);
  // Fills the last four bytes so that the CRC covers no uninitialised memory.
  put_le(record + 20, 0, 4);
  hash->sum_crc = crc32_continue(record, sizeof record, hash->sum_crc);
}

bool size_hashes_equal(const size_hash &a, const size_hash &b) {
  return a.unpadded_sum == b.unpadded_sum && a.uncompressed_sum == b.uncompressed_sum && a.sum_crc == b.sum_crc;
}

void clear_size_hash(size_hash *hash) {
  hash->unpadded_sum = 0;
  hash->uncompressed_sum = 0;
  hash->sum_crc = 0;
}

// Gathers header bytes into collect_buf; true once collect_size are there.
bool collect_header_bytes(stream_decoder_state *s, xz_io_buffers *io) {
  // Takes whatever is available, up to what is missing. A header split over several calls resumes
  // at collect_pos, which is kept in the state.
  uint32_t n = io->input_size - io->input_pos;
  const uint32_t want = s->collect_size - s->collect_pos;
  if (n > want) n = want;
  // memcpy must not be given a null pointer even for zero bytes, so an empty input skips it.
  if (n != 0) memcpy(s->collect_buf + s->collect_pos, io->input + io->input_pos, n);
  s->collect_pos += n;
  io->input_pos += n;
  if (s->collect_pos != s->collect_size) return false;
  s->collect_pos = 0;
  return true;
}

// Counts and checksums the index bytes consumed since input_mark.
void account_index_bytes(stream_decoder_state *s, xz_io_buffers *io) {
  // input_mark is not moved here. Callers must leave the index states or return afterwards,
  // otherwise the same bytes would be counted twice; decode_xz_stream sets a new mark on each
  // call.
  const uint32_t n = io->input_pos - s->input_mark;
  s->index_size += n;
  s->running_crc = crc32_continue(io->input + s->input_mark, n, s->running_crc);
}

// Compares a stored little-endian CRC32 field, byte by byte as it arrives,
// with running_crc.  status_ok: more input needed.
decode_status verify_crc32_field(stream_decoder_state *s, xz_io_buffers *io) {
  // bit_pos survives a return for more input, so the field may be split between calls. For a
  // running_crc of 0x12345678 the bytes expected are 78, 56, 34, 12.
  while (s->bit_pos < 32) {
    if (io->input_pos == io->input_size) return status_ok;
    if (io->input[io->input_pos++] != ((s->running_crc >> s->bit_pos) & 0xFF)) return status_corrupt;
    s->bit_pos += 8;
  }
  // Both must be zero again: the next block or the index starts its CRC from 0, and
  // read_multibyte_integer takes a bit_pos of 0 as the start of a new integer.
  s->running_crc = 0;
  s->bit_pos = 0;
  return status_stream_end;
}

decode_status parse_stream_header(stream_decoder_state *s) {
  const uint8_t *h = s->collect_buf;
  if (memcmp(h, stream_magic, sizeof stream_magic) != 0) return status_bad_magic;
  // Checked before the flags are interpreted, so damaged flag bytes are reported as corrupt and
  // not as an unsupported setting.
  if (crc32_continue(h + 6, 2, 0) != read_le32(h + 8)) return status_corrupt;
  if (h[6] != 0 || h[7] > 0x0F) return status_unsupported;
  s->check_id = h[7];
  if (s->check_id > check_crc32) return status_unsupported;
  return status_ok;
}

// The checks of a complete block header in collect_buf.
decode_status parse_block_header(stream_decoder_state *s) {
  const uint8_t *h = s->collect_buf;
  // The smallest header is 8 bytes, which gives an end of 4. The cursor starts at 2 and never
  // passes end, so the unsigned subtractions end - collect_pos below cannot wrap.
  s->collect_size = s->hdr_size - 4;  // the fields end where the CRC32 begins
  const uint32_t end = s->collect_size;
  if (crc32_continue(h, end, 0) != read_le32(h + end)) return status_corrupt;
  // From here collect_pos is the parse cursor. It skips the size byte and the flags byte, and goes
  // back to 0 at the end for the next collection.
  s->collect_pos = 2;
  const uint8_t flags = h[1];
  if ((flags & block_flags_reserved) != 0) return status_unsupported;

  s->hdr_compressed = size_absent;
  if ((flags & block_flags_compressed_size) != 0) {
    // The whole header is already in memory, so status_ok, which means more input is needed, is a
    // field running past the end and counts as corrupt too.
    if (read_multibyte_integer(s, h, &s->collect_pos, end) != status_stream_end) return status_corrupt;
    s->hdr_compressed = s->int_value;
  }
  s->hdr_uncompressed = size_absent;
  if ((flags & block_flags_uncompressed_size) != 0) {
    if (read_multibyte_integer(s, h, &s->collect_pos, end) != status_stream_end) return status_corrupt;
    s->hdr_uncompressed = s->int_value;
  }

  s->filter_active = (flags & block_flags_two_filters) != 0;
  if (s->filter_active) {
    if (end - s->collect_pos < 2) return status_unsupported;
    if (h[s->collect_pos++] != filter_id_arm) return status_unsupported;
    reset_branch_filter(s->filter_state);
    // Size of Properties 0: a start offset is not supported.
    if (h[s->collect_pos++] != 0) return status_unsupported;
  }

  if (end - s->collect_pos < 2) return status_corrupt;
  if (h[s->collect_pos++] != filter_id_lzma2) return status_unsupported;
  if (h[s->collect_pos++] != 1) return status_unsupported;
  if (end - s->collect_pos < 1) return status_corrupt;
  // The single property byte is judged by the LZMA2 layer, and its failure status is passed on
  // unchanged.
  const decode_status reset = reset_lzma2_decoder(s->lzma2_state, h[s->collect_pos++]);
  if (reset != status_ok) return reset;

  // What remains before the CRC32 is padding and must be zero.
  while (s->collect_pos < end)
    if (h[s->collect_pos++] != 0) return status_unsupported;

  s->collect_pos = 0;
  s->blk_compressed = 0;
  s->blk_uncompressed = 0;
  return status_ok;
}

decode_status parse_stream_footer(stream_decoder_state *s) {
  const uint8_t *f = s->collect_buf;
  if (f[10] != 0x59 || f[11] != 0x5A) return status_corrupt;
  if (crc32_continue(f + 4, 6, 0) != read_le32(f)) return status_corrupt;
  // index_size includes the indicator and padding but not the index CRC32. An index of 6 bytes
  // padded to 8 gives 2, which the footer must hold.
  if (s->index_size / 4 != read_le32(f + 4)) return status_corrupt;
  // The footer repeats the stream flags, so they must match those accepted in the stream header.
  if (f[8] != 0 || f[9] != s->check_id) return status_corrupt;
  return status_stream_end;
}

// The block-data step: one call of the filter chain, then the size and
// checksum bookkeeping over what it consumed and produced.
decode_status decode_block_data(stream_decoder_state *s, xz_io_buffers *io) {
  s->input_mark = io->input_pos;
  s->output_mark = io->output_pos;
  // With the filter active, run_arm_filter is given the LZMA2 state and drives that decoder
  // itself; otherwise LZMA2 works directly on the caller's buffers.
  const decode_status status = s->filter_active ? run_arm_filter(s->filter_state, s->lzma2_state, io)
                                                : decode_lzma2_chunks(s->lzma2_state, io);
  s->blk_compressed += io->input_pos - s->input_mark;
  s->blk_uncompressed += io->output_pos - s->output_mark;
  // Tested after every call, so a block that outgrows its declared sizes fails early and not only
  // at its end.
  if (s->blk_compressed > s->hdr_compressed || s->blk_uncompressed > s->hdr_uncompressed) return status_corrupt;
  // Must come before the return below: a block may take many calls, and each one's output has to
  // enter the CRC.
  if (s->check_id == check_crc32)
    s->running_crc = crc32_continue(io->output + s->output_mark, io->output_pos - s->output_mark, s->running_crc);
  if (status != status_stream_end) return status;

  // Exact sizes can be compared only once the block has ended; until then a smaller count is
  // normal.
  if (s->hdr_compressed != size_absent && s->hdr_compressed != s->blk_compressed) return status_corrupt;
  if (s->hdr_uncompressed != size_absent && s->hdr_uncompressed != s->blk_uncompressed) return status_corrupt;
  const uint64_t check_size = s->check_id == check_crc32 ? 4 : 0;
  // Must run before padding is skipped, since that step advances blk_compressed and the unpadded
  // size excludes padding. A 12-byte header, 13 data bytes and a CRC32 add 29.
  update_size_hash(&s->block_hash, s->hdr_size + s->blk_compressed + check_size, s->blk_uncompressed);
  ++s->blk_count;
  return status_stream_end;
}

// Runs the container's states until one needs more input (status_ok), fails,
// or the footer ends the stream.
decode_status run_container(stream_decoder_state *s, xz_io_buffers *io) {
  decode_status status;
  for (;;) {
    switch (s->container_state) {
      case state_read_stream_header:
        if (!collect_header_bytes(s, io)) return status_ok;
        s->container_state = state_await_block;
        status = parse_stream_header(s);
        if (status != status_ok) return status;
        break;

      case state_await_block: {
        if (io->input_pos == io->input_size) return status_ok;
        // The byte is only peeked at. For a block it is the header's first byte and must still be
        // collected, because the header CRC32 covers it.
        const uint8_t b = io->input[io->input_pos];
        if (b == 0x00) {
          // The index is counted from its indicator byte on.
          s->input_mark = io->input_pos;
          ++io->input_pos;
          s->container_state = state_read_index;
        } else {
          // A size byte of 2 means 12 bytes; the largest, 255, means 1024, exactly the size of
          // collect_buf.
          s->hdr_size = s->collect_size = (static_cast<uint32_t>(b) + 1) * 4;
          s->collect_pos = 0;
          s->container_state = state_read_block_header;
        }
        break;
      }

      case state_read_block_header:
        if (!collect_header_bytes(s, io)) return status_ok;
        status = parse_block_header(s);
        if (status != status_ok) return status;
        s->container_state = state_decode_block;
        break;

      case state_decode_block:
        status = decode_block_data(s, io);
        if (status != status_stream_end) return status;
        s->container_state = state_skip_block_padding;
        break;

      case state_skip_block_padding:
        // The header length is a multiple of four, so the data length alone decides the padding:
        // 13 bytes need three zeros. Counting them in blk_compressed lets the loop resume in a
        // later call.
        while ((s->blk_compressed & 3) != 0) {
          if (io->input_pos == io->input_size) return status_ok;
          if (io->input[io->input_pos++] != 0) return status_corrupt;
          ++s->blk_compressed;
        }
        s->container_state = state_verify_block_check;
        break;

      case state_verify_block_check:
        if (s->check_id == check_crc32) {
          status = verify_crc32_field(s, io);
          if (status != status_stream_end) return status;
        }
        s->container_state = state_await_block;
        break;

      case state_read_index:
        for (;;) {
          status = read_multibyte_integer(s, io->input, &io->input_pos, io->input_size);
          if (status != status_stream_end) {
            // Bytes of an unfinished integer are counted and checksummed before returning, because
            // input_mark is replaced on the next call.
            account_index_bytes(s, io);
            return status;
          }
          switch (s->index_substate) {
            case index_read_count:
              s->index_records_left = s->int_value;
              // Requiring the count to equal the blocks decoded also bounds the record loop.
              if (s->index_records_left != s->blk_count) return status_corrupt;
              s->index_substate = index_read_unpadded;
              break;
            case index_read_unpadded:
              s->index_hash.unpadded_sum += s->int_value;
              s->index_substate = index_read_uncompressed;
              break;
            default:
              s->index_hash.uncompressed_sum += s->int_value;
              // The sums already hold this record, so adding zeros only chains the CRC, giving the
              // same result as one call with both sizes on the block side.
              update_size_hash(&s->index_hash, 0, 0);
              --s->index_records_left;
              s->index_substate = index_read_unpadded;
              break;
          }
          // Tested after the count as well, so a stream without blocks leaves here before a record
          // is read.
          if (s->index_records_left == 0) break;
        }
        s->container_state = state_skip_index_padding;
        break;

      case state_skip_index_padding:
        // index_size lacks the bytes consumed since input_mark, so they are added to find the
        // alignment.
        while (((s->index_size + io->input_pos - s->input_mark) & 3) != 0) {
          if (io->input_pos == io->input_size) {
            account_index_bytes(s, io);
            return status_ok;
          }
          if (io->input[io->input_pos++] != 0) return status_corrupt;
        }
        account_index_bytes(s, io);
        if (!size_hashes_equal(s->block_hash, s->index_hash)) return status_corrupt;
        s->container_state = state_verify_index_crc;
        break;

      case state_verify_index_crc:
        status = verify_crc32_field(s, io);
        if (status != status_stream_end) return status;
        // A block header leaves its own length in collect_size, so the footer's 12 bytes must be
        // set again.
        s->collect_size = stream_header_size;
        s->container_state = state_read_stream_footer;
        break;

      case state_read_stream_footer:
        if (!collect_header_bytes(s, io)) return status_ok;
        return parse_stream_footer(s);

      default:
        return status_corrupt;
    }
  }
}

}  // namespace

extern "C" {

// Leaves decoder_mode and the layer pointers alone. check_id, the declared sizes and filter_active
// also keep old values, but the stream and block headers set them before they are used.
void reset_stream_decoder(stream_decoder_state *s) {
  s->container_state = state_read_stream_header;
  s->bit_pos = 0;
  s->running_crc = 0;
  s->no_progress_seen = false;
  s->blk_compressed = 0;
  s->blk_uncompressed = 0;
  s->blk_count = 0;
  clear_size_hash(&s->block_hash);
  clear_size_hash(&s->index_hash);
  s->index_substate = index_read_count;
  s->index_size = 0;
  s->index_records_left = 0;
  s->collect_pos = 0;
  s->collect_size = stream_header_size;
}

decode_status read_multibyte_integer(stream_decoder_state *s, const uint8_t *bytes, uint32_t *position,
                                     uint32_t limit) {
  // A bit_pos of 0 marks a fresh integer; otherwise the call continues one cut off by limit. The
  // bytes AC 02 give 0x2C + (2 << 7) = 300.
  if (s->bit_pos == 0) s->int_value = 0;
  while (*position < limit) {
    const uint8_t b = bytes[(*position)++];
    s->int_value |= static_cast<uint64_t>(b & 0x7F) << s->bit_pos;
    if ((b & 0x80) != 0) {
      s->bit_pos += 7;
      if (s->bit_pos == 63) return status_corrupt;  // a ninth byte asks for a tenth
    } else {
      // A zero last byte after others: a longer encoding than needed.
      if (b == 0 && s->bit_pos != 0) return status_corrupt;
      s->bit_pos = 0;
      return status_stream_end;
    }
  }
  return status_ok;
}

decode_status decode_xz_stream(stream_decoder_state *s, xz_io_buffers *io) {
  const bool single_call = s->decoder_mode == mode_single_call;
  // Only single-call mode resets here. In multi-call mode the state carries over, so it must have
  // been reset before a stream's first call.
  if (single_call) reset_stream_decoder(s);
  const uint32_t input_entry = io->input_pos;
  const uint32_t output_entry = io->output_pos;
  s->input_mark = io->input_pos;

  decode_status status = run_container(s, io);

  if (single_call) {
    // One call had to suffice, so wanting more is a failure: with all input used the stream is
    // truncated, otherwise output room ran out.
    if (status == status_ok) status = io->input_pos == io->input_size ? status_corrupt : status_buffer_error;
    if (status != status_stream_end) {
      io->input_pos = input_entry;
      io->output_pos = output_entry;
    }
    return status;
  }
  if (status != status_ok) {
    s->no_progress_seen = false;
    return status;
  }
  if (io->input_pos != input_entry || io->output_pos != output_entry) {
    s->no_progress_seen = false;
    return status_ok;
  }
  // One call without progress is tolerated; a second in a row returns status_buffer_error, so a
  // caller looping on status_ok cannot spin forever.
  if (s->no_progress_seen) return status_buffer_error;
  s->no_progress_seen = true;
  return status_ok;
}

}  // extern "C"
