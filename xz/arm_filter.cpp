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

}  // extern "C"

namespace {

// The BL at p, whose address plus 8 lies pc bytes into the block: its
// absolute branch field back to one relative to pc.
inline __attribute__((always_inline)) void convert_branch(uint8_t *p, uint32_t pc) {
  const uint32_t absolute =
      static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  const uint32_t relative = ((absolute << 2) - pc) >> 2;
  p[0] = static_cast<uint8_t>(relative);
  p[1] = static_cast<uint8_t>(relative >> 8);
  p[2] = static_cast<uint8_t>(relative >> 16);
}

}  // namespace

extern "C" {

uint32_t convert_arm_branches(branch_filter_state *f, uint8_t *bytes, uint32_t size) {
  uint8_t *p = bytes;
  uint8_t *const end = bytes + (size & ~3u);
  // The address plus 8 of the word at p, counted from the block's start.
  uint32_t pc = f->block_offset + 8;
  // Four words per step, one byte test each, a BL converted where it is
  // found.
  for (; end - p >= 16; p += 16, pc += 16) {
    if (p[3] == 0xEB) convert_branch(p, pc);
    if (p[7] == 0xEB) convert_branch(p + 4, pc + 4);
    if (p[11] == 0xEB) convert_branch(p + 8, pc + 8);
    if (p[15] == 0xEB) convert_branch(p + 12, pc + 12);
  }
  for (; p != end; p += 4, pc += 4) {
    if (p[3] == 0xEB) convert_branch(p, pc);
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
