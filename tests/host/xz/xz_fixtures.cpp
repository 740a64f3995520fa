/*
 * Makes the input for the XZ decoder's tests and runs the decoder over it. Test data comes from
 * seeded generators, so one seed gives the same bytes on every run. It becomes a stream either
 * through the xz command or through a recipe whose fields can each be set wrong on purpose.
 * Checksums and the branch filter are computed here rather than taken from the decoder, which lets
 * a test compare two separate results. Both decode functions first replace the one shared boot
 * heap arena, so a decoder must be released before the next run starts.
 */
#include "tests/host/xz/xz_fixtures.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "boot/boot.h"

namespace {

// The state steps modulo 2^32. The low bits of such a generator repeat after short periods, so
// next() drops eight of them and returns 24-bit values.
struct lcg {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

void put_le(bytes &out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_le32_at(bytes &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void put_varint(bytes &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The top byte is cast before its shift, since as an int it could shift into the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Leaves pos just after the number, so that calls can follow one another. At the end of the data
// it returns the bits gathered so far.
uint64_t read_varint(const bytes &b, size_t &pos) {
  uint64_t v = 0;
  for (int shift = 0; pos < b.size(); shift += 7) {
    const uint8_t x = b[pos++];
    v |= static_cast<uint64_t>(x & 0x7F) << shift;
    if ((x & 0x80) == 0) break;
  }
  return v;
}

size_t check_size(uint8_t check) {
  if (check == 0) return 0;
  if (check <= 3) return 4;
  if (check <= 6) return 8;
  if (check <= 9) return 16;
  if (check <= 12) return 32;
  return 64;
}

// mkstemp creates the file and writes the final name over the X's in path. Only the descriptor is
// closed here: the file stays, and the caller unlinks it.
std::string temp_path(const char *what) {
  const char *dir = getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/xz-test-" + what + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

bytes make_text(size_t size, uint32_t seed) {
  static const char *const words[] = {
      "the",     "kernel", "boot",   "image",      "decompress", "memory", "page",  "table",   "device",
      "tree",    "of",     "and",    "to",         "processor",  "cache",  "when",  "returns", "a",
      "stream",  "block",  "index",  "dictionary", "match",      "length", "range", "literal", "state",
      "chunk",   "is",     "in",     "with",       "firmware",   "entry",  "mode",  "halted",  "for"};
  lcg rng{seed};
  bytes out;
  while (out.size() < size) {
    const char *w = words[rng.next() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + strlen(w));
    const uint32_t r = rng.next() % 16;
    out.push_back(r == 0 ? '.' : (r == 1 ? '\n' : ' '));
    if (r == 2) put_le(out, rng.next(), 2);  // a little noise
  }
  // The loop stops at or beyond size, so the last word may be cut short here.
  out.resize(size);
  return out;
}

bytes make_a32_code(size_t size, uint32_t seed) {
  static const uint32_t ops[] = {0xE1A00001, 0xE2800001, 0xE5930000, 0xE5832004, 0xE3530000,
                                 0xE0810002, 0xE1500003, 0xE59F1010, 0xE3A00000, 0xE2433001};
  lcg rng{seed};
  const size_t words = size / 4;
  std::vector<uint32_t> code;
  // Word indexes of function starts. Holding 0 from the outset keeps the modulo below from
  // dividing by zero.
  std::vector<size_t> functions{0};
  while (code.size() < words) {
    if (rng.next() % 24 == 0) {
      code.push_back(0xE8BD8010);  // pop {r4, pc}
      functions.push_back(code.size());
      code.push_back(0xE92D4010);  // push {r4, lr}
      continue;
    }
    const uint32_t kind = rng.next() % 8;
    if (kind <= 1) {
      // BL to some function: field = (target - (here + 8)) / 4.
      const size_t target = functions[rng.next() % functions.size()];
      // The subtraction may wrap, and the mask keeps the low 24 bits as a signed field. A call at
      // word 10 to word 0 gives 0 - 10 - 2 = -12, stored as 0xFFFFF4.
      const uint32_t field = static_cast<uint32_t>((target - code.size() - 2)) & 0xFFFFFF;
      code.push_back(0xEB000000 | field);
    } else if (kind == 2) {
      code.push_back(0x0B000000 | (rng.next() & 0xFFFFFF));  // BLEQ: left alone
    } else {
      // The random bits land in bits 12 and 13, so the top byte never turns into 0xEB.
      code.push_back(ops[rng.next() % (sizeof ops / sizeof *ops)] | (rng.next() % 4) << 12);
    }
  }
  // A function boundary adds two words at once and can overshoot by one.
  code.resize(words);
  bytes out;
  for (uint32_t w : code) put_le(out, w, 4);
  while (out.size() < size) out.push_back(0xEB);  // a tail that looks like a BL's last byte
  return out;
}

bytes make_random(size_t size, uint32_t seed) {
  lcg rng{seed};
  bytes out(size);
  for (auto &b : out) b = static_cast<uint8_t>(rng.next());
  return out;
}

bytes xz_compress(const bytes &data, const std::string &options, bool through_pipe) {
  // xz's default check, CRC64, is one that the decoder refuses.
  const std::string all = options.find("--check") == std::string::npos && options.find("--format=raw") == std::string::npos
                              ? "--check=crc32 " + options
                              : options;
  const std::string in = temp_path("in"), out = temp_path("out");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xz reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
  const std::string command = through_pipe ? "cat '" + in + "' | xz " + all + " -c > '" + out + "'"
                                           : "xz " + all + " -c '" + in + "' > '" + out + "'";
  const int rc = system(command.c_str());
  std::ifstream f(out, std::ios::binary);
  bytes result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(in.c_str());
  unlink(out.c_str());
  // Checked after the files are removed, and not fatal: the caller still gets whatever xz wrote.
  // With a pipe, the code is that of xz, the last command.
  EXPECT_EQ(rc, 0) << command;
  return result;
}

// The inversion on entry undoes the one on exit, so a previous result passed as crc continues that
// checksum over more data.
uint32_t reference_crc32(const uint8_t *data, size_t size, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Positions count from the start of data. The field 0xFFFFF4 at byte 40 becomes (0x3FFFFD0 + 40 +
// 8) >> 2 = 0x1000000, whose low 24 bits are 0: the target's word index. Calls to one target thus
// get equal bytes.
bytes arm_encode(const bytes &data) {
  bytes out = data;
  for (size_t i = 0; i + 4 <= out.size(); i += 4) {
    if (out[i + 3] != 0xEB) continue;
    const uint32_t field = out[i] | out[i + 1] << 8 | out[i + 2] << 16;
    const uint32_t absolute = ((field << 2) + static_cast<uint32_t>(i) + 8) >> 2;
    out[i] = static_cast<uint8_t>(absolute);
    out[i + 1] = static_cast<uint8_t>(absolute >> 8);
    out[i + 2] = static_cast<uint8_t>(absolute >> 16);
  }
  return out;
}

std::vector<uint8_t> block_flags_of(const bytes &stream) {
  // Walk the blocks by the unpadded sizes that the index lists.
  std::vector<uint8_t> flags;
  if (stream.size() < 24) return flags;
  const size_t footer = stream.size() - 12;
  // The footer stores the index size in units of four bytes, less one. This needs the footer to be
  // the last 12 bytes of the buffer.
  const size_t index = footer - (static_cast<size_t>(le32(&stream[footer + 4])) + 1) * 4;
  size_t pos = index + 1;
  const uint64_t count = read_varint(stream, pos);
  size_t block = 12;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t unpadded = read_varint(stream, pos);
    // The uncompressed size is read only to move pos to the next record.
    read_varint(stream, pos);
    flags.push_back(stream[block + 1]);
    // The listed size leaves out block padding, so it is rounded up to a multiple of four: 61
    // moves on by 64.
    block += (unpadded + 3) & ~uint64_t{3};
  }
  return flags;
}

std::vector<bytes> split_chunks(const bytes &lzma2) {
  std::vector<bytes> chunks;
  size_t at = 0;
  while (at < lzma2.size() && lzma2[at] != 0x00) {
    const uint8_t c = lzma2[at];
    size_t size;
    if (c < 0x80) {
      size = 3 + (lzma2[at + 1] << 8 | lzma2[at + 2]) + 1;
    } else {
      // Sizes are stored less one. Controls from 0xC0 up carry an extra properties byte: 0xE0 with
      // size bytes 0x01 0x00 spans 5 + 1 + 256 + 1 = 263 bytes.
      size = 5 + (c >= 0xC0 ? 1 : 0) + (lzma2[at + 3] << 8 | lzma2[at + 4]) + 1;
    }
    chunks.emplace_back(lzma2.begin() + at, lzma2.begin() + at + size);
    at += size;
  }
  return chunks;
}

// The 16-bit size field holds n - 1, hence at most 65536 bytes a chunk. 70000 bytes give chunks of
// 65536 (0xFF 0xFF) and 4464 (0x11 0x6F). Empty data gives just the end marker.
bytes stored_chunks(const bytes &data) {
  bytes out;
  for (size_t at = 0; at < data.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    out.push_back(at == 0 ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  out.push_back(0x00);
  return out;
}

// Each CRC32 is computed after the fields it covers have been altered, so a wrong size or padding
// byte still sits under a matching checksum and is not hidden by a CRC error.
bytes build_stream(const stream_recipe &r) {
  bytes s = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, r.flags_byte6, r.check};
  if (r.wrong_magic) s[1] ^= 0x01;
  put_le(s, reference_crc32(&s[6], 2) ^ (r.wrong_header_crc ? 1u : 0u), 4);

  std::vector<std::pair<uint64_t, uint64_t>> records;
  for (const block_recipe &b : r.blocks) {
    const bytes lzma2 = !b.lzma2.empty() ? b.lzma2 : stored_chunks(b.arm ? arm_encode(b.output) : b.output);
    bytes h = {0, static_cast<uint8_t>((b.arm ? 0x01 : 0) | (b.write_compressed ? 0x40 : 0) |
                                       (b.write_uncompressed ? 0x80 : 0) | b.flags_extra)};
    if (!b.size_fields.empty()) h.insert(h.end(), b.size_fields.begin(), b.size_fields.end());
    if (b.write_compressed) put_varint(h, lzma2.size() + b.compressed_delta);
    if (b.write_uncompressed) put_varint(h, b.output.size() + b.uncompressed_delta);
    if (!b.filters.empty()) {
      h.insert(h.end(), b.filters.begin(), b.filters.end());
    } else {
      if (b.arm) h.insert(h.end(), {0x07, 0x00});
      h.insert(h.end(), {0x21, 0x01, b.dict_byte});
    }
    // A header already at a multiple of four would have no padding byte to hold the requested
    // value, so four are added.
    if (b.header_padding != 0 && h.size() % 4 == 0) h.insert(h.end(), 4, 0);
    while (h.size() % 4 != 0) h.push_back(0);
    if (b.header_padding != 0) h.back() = b.header_padding;
    // Counts the CRC32 still to come, and must be set before that CRC is taken. One filter without
    // sizes gives 5 bytes, padded to 8: (8 + 4) / 4 - 1 = 2.
    h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
    put_le(h, reference_crc32(h.data(), h.size()), 4);

    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), lzma2.begin(), lzma2.end());
    for (size_t n = lzma2.size(); n % 4 != 0; ++n) s.push_back(b.block_padding);
    if (r.check == 1) {
      // Taken over the decoded output, before any Arm encoding.
      put_le(s, reference_crc32(b.output.data(), b.output.size()) ^ (b.wrong_check ? 0x100u : 0u), 4);
    } else {
      // Zeros of the right length keep the following blocks and the index where the sizes say they
      // are.
      s.insert(s.end(), check_size(r.check), 0);
    }
    records.emplace_back(h.size() + lzma2.size() + check_size(r.check), b.output.size());
  }

  if (r.swap_index_records && records.size() >= 2) std::swap(records[0], records[1]);
  // Comes after the swap, so the delta lands on whichever record is now first.
  if (!records.empty()) records[0].first += r.index_unpadded_delta;
  const size_t index_start = s.size();
  s.push_back(0x00);
  // The delta changes the declared count alone; the records written stay the same.
  put_varint(s, records.size() + r.index_count_delta);
  for (const auto &[unpadded, uncompressed] : records) {
    put_varint(s, unpadded);
    put_varint(s, uncompressed);
  }
  while ((s.size() - index_start) % 4 != 0) s.push_back(r.index_padding);
  put_le(s, reference_crc32(&s[index_start], s.size() - index_start) ^ (r.wrong_index_crc ? 1u : 0u), 4);
  const uint64_t index_size = s.size() - index_start;

  const size_t footer = s.size();
  // Holds the place of the footer's CRC32, which covers the six bytes after it and is filled in
  // last.
  put_le(s, 0, 4);
  put_le(s, index_size / 4 - 1 + r.backward_size_delta, 4);
  s.push_back(0);
  s.push_back(r.footer_check >= 0 ? static_cast<uint8_t>(r.footer_check) : r.check);
  s.push_back(r.wrong_footer_magic ? 'Z' : 'Y');
  s.push_back('Z');
  put_le32_at(s, footer, reference_crc32(&s[footer + 4], 6) ^ (r.wrong_footer_crc ? 1u : 0u));
  return s;
}

namespace {
std::unique_ptr<uint8_t[]> arena;
}

void set_boot_heap(size_t size) {
  // Frees the previous arena, so pointers into it die here. The new bytes are left uninitialised.
  arena.reset(new uint8_t[size]);
  boot_heap_base = reinterpret_cast<uintptr_t>(arena.get());
  boot_heap_limit = boot_heap_base + size;
  boot_heap_next = 0;
  boot_heap_live_count = 0;
}

decode_result decode_single(const bytes &input, size_t output_room) {
  set_boot_heap(BOOT_HEAP_SIZE);
  const bytes in = input;  // exactly sized, so that a read past its end is caught
  bytes out(output_room);
  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  if (decoder == nullptr) return {status_no_memory, {}, 0};
  xz_io_buffers io{in.data(), 0, static_cast<uint32_t>(in.size()), out.data(), 0,
                   static_cast<uint32_t>(out.size())};
  const decode_status status = decode_xz_stream(decoder, &io);
  release_xz_decoder(decoder);
  EXPECT_EQ(boot_heap_live_count, 0);
  out.resize(io.output_pos);
  return {status, out, io.input_pos};
}

decode_result decode_multi(const bytes &input, uint32_t in_piece, uint32_t out_piece, uint32_t dictionary_maximum) {
  // One MiB on top of the largest dictionary, for the decoder's other allocations. The cast makes
  // the sum in size_t.
  set_boot_heap(size_t{dictionary_maximum} + (1u << 20));
  const bytes in = input;
  bytes piece(out_piece);
  decode_result result{status_ok, {}, 0};
  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_dynamic_dictionary, dictionary_maximum);
  if (decoder == nullptr) return {status_no_memory, {}, 0};
  xz_io_buffers io{in.data(), 0, 0, piece.data(), 0, out_piece};
  // A call that moves neither position twice in a row ends in
  // status_buffer_error, so the loop ends unless output never stops coming.
  do {
    // The end of the visible input moves with what was consumed: with 10 bytes and pieces of 4,
    // position 3 shows up to 7 and position 8 up to 10.
    io.input_size = static_cast<uint32_t>(std::min<size_t>(in.size(), size_t{io.input_pos} + in_piece));
    io.output_pos = 0;
    result.status = decode_xz_stream(decoder, &io);
    // Appended before the status is tested, so output from the final call is kept, even when that
    // call fails.
    result.output.insert(result.output.end(), piece.begin(), piece.begin() + io.output_pos);
  } while (result.status == status_ok && result.output.size() < (size_t{1} << 30));
  release_xz_decoder(decoder);
  EXPECT_EQ(boot_heap_live_count, 0);
  result.input_pos = io.input_pos;
  return result;
}
