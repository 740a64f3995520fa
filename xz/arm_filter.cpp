// The .xz Arm branch filter (ID 0x07), decoding direction: every word at a
// multiple of 4 from the block's start whose top byte is 0xEB (BL, condition
// always) had its 24-bit branch field turned into an absolute position by the
// encoder; this turns it back into an offset relative to the instruction + 8.
//
// Single call: LZMA2 decodes the whole block into the output, which is then
// converted in place in one pass.  Multi call: the 0-3 trailing bytes that
// cannot be converted yet wait in a 16-byte holding buffer, and LZMA2 decodes
// into that buffer when the caller's output room is no larger than what is
// held.
#include <stdint.h>
#include <string.h>

#include "xz/xz_internal.h"

extern "C" {

void reset_branch_filter(branch_filter_state *f) {
  f->filter_id = filter_id_arm;
  f->last_status = status_ok;
  f->block_offset = 0;
  f->converted_count = 0;
  f->held_count = 0;
}

uint32_t convert_arm_branches(branch_filter_state *f, uint8_t *bytes, uint32_t size) {
  uint8_t *p = bytes;
  uint8_t *const end = bytes + (size & ~3u);
  for (;;) {
    // Runs of four words without a BL: one byte test per word.
    if (end - p >= 16) {
      const uint8_t *const last = end - 16;
      while (p <= last && p[3] != 0xEB && p[7] != 0xEB && p[11] != 0xEB && p[15] != 0xEB) p += 16;
    }
    if (p == end) break;
    if (p[3] == 0xEB) {
      const uint32_t i = static_cast<uint32_t>(p - bytes);
      const uint32_t absolute =
          static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
      const uint32_t relative = ((absolute << 2) - (f->block_offset + i + 8)) >> 2;
      p[0] = static_cast<uint8_t>(relative);
      p[1] = static_cast<uint8_t>(relative >> 8);
      p[2] = static_cast<uint8_t>(relative >> 16);
    }
    p += 4;
  }
  return static_cast<uint32_t>(p - bytes);
}

void drain_filtered_bytes(branch_filter_state *f, xz_io_buffers *io) {
  uint32_t n = io->output_size - io->output_pos;
  if (n > f->converted_count) n = f->converted_count;
  if (n != 0) memcpy(io->output + io->output_pos, f->holding_buffer, n);
  io->output_pos += n;
  f->held_count -= n;
  f->converted_count -= n;
  memmove(f->holding_buffer, f->holding_buffer + n, f->held_count);
}

decode_status run_arm_filter(branch_filter_state *f, lzma2_decoder_state *lzma2, xz_io_buffers *io) {
  if (f->in_place) {
    // Each block is decoded in one call, so its data start here.
    const uint32_t start = io->output_pos;
    f->last_status = decode_lzma2_chunks(lzma2, io);
    if (f->last_status != status_stream_end) return f->last_status;
    f->block_offset += convert_arm_branches(f, io->output + start, io->output_pos - start);
    return status_stream_end;
  }

  // 1. Converted bytes still waiting for output room go first.
  if (f->converted_count != 0) {
    drain_filtered_bytes(f, io);
    if (f->converted_count != 0) return status_ok;
    if (f->last_status == status_stream_end) return status_stream_end;
  }

  // 2. Decode straight into the output when the held bytes fit there.
  if (f->held_count == 0 || f->held_count < io->output_size - io->output_pos) {
    const uint32_t start = io->output_pos;
    if (f->held_count != 0) memcpy(io->output + io->output_pos, f->holding_buffer, f->held_count);
    io->output_pos += f->held_count;
    f->last_status = decode_lzma2_chunks(lzma2, io);
    if (f->last_status == status_corrupt) return f->last_status;
    const uint32_t n = convert_arm_branches(f, io->output + start, io->output_pos - start);
    f->block_offset += n;
    if (f->last_status == status_stream_end) return status_stream_end;
    if (f->last_status != status_ok) return f->last_status;
    // The unconverted tail waits in the holding buffer for the next word.
    f->held_count = io->output_pos - (start + n);
    memcpy(f->holding_buffer, io->output + start + n, f->held_count);
    io->output_pos = start + n;
    if (io->output_pos + f->held_count < io->output_size) return status_ok;  // LZMA2 wants input
  }

  // 3. Little or no output room: decode into the holding buffer.
  if (io->output_pos < io->output_size) {
    f->saved_output = io->output;
    f->saved_output_pos = io->output_pos;
    f->saved_output_size = io->output_size;
    io->output = f->holding_buffer;
    io->output_pos = f->held_count;
    io->output_size = sizeof f->holding_buffer;
    f->last_status = decode_lzma2_chunks(lzma2, io);
    f->held_count = io->output_pos;
    io->output = f->saved_output;
    io->output_pos = f->saved_output_pos;
    io->output_size = f->saved_output_size;
    if (f->last_status > status_stream_end) return f->last_status;

    const uint32_t n = convert_arm_branches(f, f->holding_buffer + f->converted_count,
                                            f->held_count - f->converted_count);
    f->converted_count += n;
    f->block_offset += n;
    // At the block's end the tail goes out as it is.
    if (f->last_status == status_stream_end) f->converted_count = f->held_count;
    drain_filtered_bytes(f, io);
    if (f->converted_count != 0) return status_ok;
    return f->last_status;
  }

  // 4. No output room at all.
  return f->last_status;
}

}  // extern "C"
