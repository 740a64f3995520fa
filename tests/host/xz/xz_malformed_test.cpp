// The XZ decoder's rules over hand-made data: the container's structure
// checks, the LZMA2 chunk rules, and the Arm branch filter's conversion.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/boot.h"
#include "tests/host/xz/xz_fixtures.h"
#include "xz/xz_internal.h"

namespace {

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- Container ---------------------------------------------------------------------

// One block of 1001 bytes in stored chunks: 1005 bytes of LZMA2 data, so
// there are 3 bytes of block padding, and 2 bytes of index padding.
stream_recipe base_stream() {
  stream_recipe r;
  // The length is picked for its remainder: 1005 bytes of LZMA2 data leave 1 over a multiple of 4,
  // hence the 3 padding bytes. The block_padding and index_padding cases need such bytes to exist.
  // With 1000 bytes of text the LZMA2 data would be 1004 long and there would be no block padding
  // to spoil.
  r.blocks.push_back({.output = make_text(1001, 21)});
  return r;
}

// One rule of the container, told as an edit to the valid base_stream recipe. The edit may also
// replace the blocks outright, so whatever depends on them has to be worked out after it has run.
struct container_case {
  const char *name;
  std::function<void(stream_recipe &)> change;
  decode_status expected;
  // Because status_ok stands for "no separate value" here, a row cannot use this field to expect
  // status_ok itself from the multi call.
  decode_status multi_call = status_ok;  // status_ok: the same as single call
};

// build_stream keeps every CRC32 right unless asked otherwise, so a row that alters a field fails
// on the rule for that field and not on a checksum over it. A new row should likewise break one
// rule only, or the status no longer shows which check caught it.
const container_case container_cases[] = {
    {"valid", [](stream_recipe &) {}, status_stream_end},
    {"check_none", [](stream_recipe &r) { r.check = 0; }, status_stream_end},
    {"no_blocks", [](stream_recipe &r) { r.blocks.clear(); }, status_stream_end},
    {"sizes_in_header", [](stream_recipe &r) { r.blocks[0].write_compressed = r.blocks[0].write_uncompressed = true; },
     status_stream_end},
    {"arm_filter", [](stream_recipe &r) { r.blocks[0] = {.output = make_a32_code(4099, 22), .arm = true}; },
     status_stream_end},
    {"two_arm_blocks_count_from_their_start",
     [](stream_recipe &r) {
       // Both blocks hold the same code, so their encoded bytes are the same too. A filter that
       // carried its position on from the first block would be 4096 bytes off in the second, which
       // shifts each converted BL field there by 1024 words.
       r.blocks = {{.output = make_a32_code(4096, 23), .arm = true}, {.output = make_a32_code(4096, 23), .arm = true}};
     },
     status_stream_end},
    // 3 GiB: no allocation in single call; above the maximum in multi call.
    {"dict_byte_39", [](stream_recipe &r) { r.blocks[0].dict_byte = 39; }, status_stream_end, status_memory_limit},
    {"wrong_magic", [](stream_recipe &r) { r.wrong_magic = true; }, status_bad_magic},
    {"wrong_header_crc", [](stream_recipe &r) { r.wrong_header_crc = true; }, status_corrupt},
    {"stream_flags_byte6", [](stream_recipe &r) { r.flags_byte6 = 1; }, status_unsupported},
    {"check_crc64", [](stream_recipe &r) { r.check = 0x04; }, status_unsupported},
    {"check_sha256", [](stream_recipe &r) { r.check = 0x0A; }, status_unsupported},
    {"check_reserved", [](stream_recipe &r) { r.check = 0x02; }, status_unsupported},
    {"stream_flags_high_nibble", [](stream_recipe &r) { r.check = 0x11; }, status_unsupported},
    {"three_filters", [](stream_recipe &r) { r.blocks[0].flags_extra = 0x02; }, status_unsupported},
    {"four_filters", [](stream_recipe &r) { r.blocks[0].flags_extra = 0x03; }, status_unsupported},
    {"reserved_block_flag", [](stream_recipe &r) { r.blocks[0].flags_extra = 0x20; }, status_unsupported},
    {"x86_filter_first",
     [](stream_recipe &r) {
       // The filters bytes replace only the list, not the count, so the extra flag bit has to
       // declare the second filter; 0x02 and 0x03 in the rows above declare three and four.
       r.blocks[0].flags_extra = 0x01;
       r.blocks[0].filters = {0x04, 0x00, 0x21, 0x01, 0x00};
     },
     status_unsupported},
    {"arm_id_as_two_byte_integer",
     [](stream_recipe &r) {
       // 0x87 0x00 is the value 7 spelled with a needless continuation byte. It is expected to be
       // unsupported, unlike the overlong size field further down, which is corrupt.
       r.blocks[0].flags_extra = 0x01;
       r.blocks[0].filters = {0x87, 0x00, 0x00, 0x21, 0x01, 0x00};
     },
     status_unsupported},
    {"arm_start_offset",
     [](stream_recipe &r) {
       // The filter carries four property bytes here, a little-endian start offset of 0x1000. Only
       // the form without an offset is accepted.
       r.blocks[0].flags_extra = 0x01;
       r.blocks[0].filters = {0x07, 0x04, 0x00, 0x10, 0x00, 0x00, 0x21, 0x01, 0x00};
     },
     status_unsupported},
    {"not_lzma2", [](stream_recipe &r) { r.blocks[0].filters = {0x22, 0x01, 0x00}; }, status_unsupported},
    {"lzma2_two_properties", [](stream_recipe &r) { r.blocks[0].filters = {0x21, 0x02, 0x00, 0x00}; },
     status_unsupported},
    {"header_without_property_byte", [](stream_recipe &r) { r.blocks[0].filters = {0x21, 0x01}; }, status_corrupt},
    {"dict_byte_40", [](stream_recipe &r) { r.blocks[0].dict_byte = 40; }, status_unsupported},
    {"header_padding", [](stream_recipe &r) { r.blocks[0].header_padding = 0x01; }, status_unsupported},
    {"ten_byte_integer",
     [](stream_recipe &r) {
       // Flag 0x40 announces a compressed size, which makes the decoder read size_fields. Nine
       // bytes is the longest integer accepted, as MultibyteIntegers below shows; here the ninth
       // still asks for another.
       r.blocks[0].flags_extra = 0x40;
       r.blocks[0].size_fields = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
     },
     status_corrupt},
    {"overlong_integer",
     [](stream_recipe &r) {
       // The value itself is right: 0x6D + (7 << 7) = 109 + 896 = 1005, the block's true
       // compressed size. So the trailing zero byte is the only thing left to refuse.
       r.blocks[0].flags_extra = 0x40;
       r.blocks[0].size_fields = {0xED, 0x87, 0x00};
     },
     status_corrupt},
    {"compressed_size_small",
     [](stream_recipe &r) {
       // Declares 1004 bytes where the LZMA2 data takes 1005, so the limit is reached before the
       // end marker.
       r.blocks[0].write_compressed = true;
       r.blocks[0].compressed_delta = -1;
     },
     status_corrupt},
    {"compressed_size_large",
     [](stream_recipe &r) {
       // Declares 1006 bytes, while the end marker comes after 1005. Meeting the end marker is not
       // enough; the declared size must be used up exactly.
       r.blocks[0].write_compressed = true;
       r.blocks[0].compressed_delta = 1;
     },
     status_corrupt},
    {"uncompressed_size_small",
     [](stream_recipe &r) {
       r.blocks[0].write_uncompressed = true;
       r.blocks[0].uncompressed_delta = -1;
     },
     status_corrupt},
    {"uncompressed_size_large",
     [](stream_recipe &r) {
       r.blocks[0].write_uncompressed = true;
       r.blocks[0].uncompressed_delta = 1;
     },
     status_corrupt},
    {"block_padding", [](stream_recipe &r) { r.blocks[0].block_padding = 0x01; }, status_corrupt},
    {"block_check", [](stream_recipe &r) { r.blocks[0].wrong_check = true; }, status_corrupt},
    {"index_count", [](stream_recipe &r) { r.index_count_delta = 1; }, status_corrupt},
    {"index_records_swapped",
     [](stream_recipe &r) {
       // The swap needs two blocks of different sizes, since swapping equal records changes
       // nothing. The totals over the index stay the same, so only a comparison that depends on
       // the order of the records notices it.
       r.blocks.push_back({.output = make_text(2000, 24)});
       r.swap_index_records = true;
     },
     status_corrupt},
    {"index_size_altered", [](stream_recipe &r) { r.index_unpadded_delta = 4; }, status_corrupt},
    {"index_padding", [](stream_recipe &r) { r.index_padding = 0x01; }, status_corrupt},
    {"index_crc", [](stream_recipe &r) { r.wrong_index_crc = true; }, status_corrupt},
    {"footer_magic", [](stream_recipe &r) { r.wrong_footer_magic = true; }, status_corrupt},
    {"footer_crc", [](stream_recipe &r) { r.wrong_footer_crc = true; }, status_corrupt},
    {"backward_size", [](stream_recipe &r) { r.backward_size_delta = 1; }, status_corrupt},
    {"footer_flags", [](stream_recipe &r) { r.footer_check = 0; }, status_corrupt},
};

class xz_malformed_container_test : public testing::TestWithParam<container_case> {};

TEST_P(xz_malformed_container_test, Rule) {
  stream_recipe recipe = base_stream();
  // Runs before the expected output is gathered, because some cases clear, replace or add blocks.
  GetParam().change(recipe);
  bytes expected;
  for (const block_recipe &b : recipe.blocks) expected.insert(expected.end(), b.output.begin(), b.output.end());
  const bytes stream = build_stream(recipe);

  // The output room is exactly what the blocks decode to, so the valid cases also show that no
  // spare byte is needed. With no blocks the room is 0.
  const decode_result r = decode_single(stream, expected.size());
  ASSERT_EQ(r.status, GetParam().expected);
  if (r.status == status_stream_end) {
    EXPECT_TRUE(r.output == expected);
  } else {
    EXPECT_EQ(r.input_pos, 0u) << "positions are restored on failure";
  }
  // Multi call applies the same rules.
  const decode_status multi = GetParam().multi_call != status_ok ? GetParam().multi_call : GetParam().expected;
  // Pieces of 3 and 5 bytes make headers, integers, CRCs and chunk data straddle calls, so the
  // rules are also tested at resume points. The 1 MiB maximum is what the 3 GiB dictionary of
  // dict_byte_39 runs into.
  EXPECT_EQ(decode_multi(stream, 3, 5, 1u << 20).status, multi);
}

// The case name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(xz, xz_malformed_container_test, testing::ValuesIn(container_cases),
                         [](const testing::TestParamInfo<container_case> &i) { return i.param.name; });

TEST(xz_malformed_container_test, OutputTooSmallIsABufferError) {
  stream_recipe recipe = base_stream();
  const bytes stream = build_stream(recipe);
  // One byte less than the block's 1001.
  const decode_result r = decode_single(stream, 1000);
  EXPECT_EQ(r.status, status_buffer_error);
  EXPECT_EQ(r.input_pos, 0u);
}

TEST(xz_malformed_container_test, BytesAfterTheFooterAreNotRead) {
  const bytes stream = build_stream(base_stream());
  // Zero bytes, random bytes and a complete second stream: none of them may be consumed, nor turn
  // the finished stream into an error.
  for (const bytes &tail : {bytes{0, 0, 0, 0}, make_random(7, 25), stream}) {
    const decode_result r = decode_single(concat({stream, tail}), 1001);
    EXPECT_EQ(r.status, status_stream_end);
    EXPECT_EQ(r.input_pos, stream.size());
  }
}

TEST(xz_malformed_container_test, MultibyteIntegers) {
  // The status tells three outcomes apart: status_stream_end for a complete integer, status_ok
  // when the input ended inside one, and status_corrupt for a form that is refused. The value is
  // compared only for complete integers.
  struct integer_case {
    bytes encoded;
    decode_status status;
    uint64_t value;
  };
  const integer_case cases[] = {
      {{0x00}, status_stream_end, 0},
      {{0x7F}, status_stream_end, 127},
      {{0x80, 0x01}, status_stream_end, 128},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, status_stream_end, 0x7FFFFFFFFFFFFFFF},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, status_corrupt, 0},
      {{0x80, 0x00}, status_corrupt, 0},
      {{0x80, 0x80}, status_ok, 0},
  };
  stream_decoder_state s{};
  for (const integer_case &c : cases) {
    // The reader keeps its progress in the state between calls, so each case has to start from bit
    // 0.
    s.bit_pos = 0;
    uint32_t pos = 0;
    EXPECT_EQ(read_multibyte_integer(&s, c.encoded.data(), &pos, static_cast<uint32_t>(c.encoded.size())), c.status);
    if (c.status == status_stream_end) {
      EXPECT_EQ(s.int_value, c.value);
    }
  }
  // An integer split across calls continues where it stopped.
  const uint8_t split[] = {0x81, 0x82, 0x03};
  // Needed because the last case, 0x80 0x80, stopped in the middle of an integer.
  s.bit_pos = 0;
  uint32_t pos = 0;
  // The last argument is the end of the input, not a count from pos: the first call may read up to
  // index 1, and the second goes on from there up to 3. Bytes 1, 2 and 3, at seven bits each, give
  // 1 + 256 + 49152 = 49409.
  EXPECT_EQ(read_multibyte_integer(&s, split, &pos, 1), status_ok);
  EXPECT_EQ(read_multibyte_integer(&s, split, &pos, 3), status_stream_end);
  EXPECT_EQ(s.int_value, 1u | 2u << 7 | 3u << 14);
}

// --- LZMA2 chunks ------------------------------------------------------------------

// An LZMA2 decoder in single-call mode over one block's data.
struct chunk_result {
  decode_status status;
  bytes output;
};

// Drives the LZMA2 layer without a container, so no CRC or index can fail first. The default
// dictionary byte 20 declares 4 MiB, wide enough that distances are refused only in tests that
// pass a smaller one.
chunk_result decode_chunks(const bytes &lzma2, size_t room, uint8_t dict_byte = 20) {
  // A fresh arena for every run, so that the many decoders made in one test do not depend on what
  // earlier ones left behind.
  set_boot_heap(BOOT_HEAP_SIZE);
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  lzma2_decoder_state *state = decoder->lzma2_state;
  EXPECT_EQ(reset_lzma2_decoder(state, dict_byte), status_ok);
  const bytes in = lzma2;
  bytes out(room);
  xz_io_buffers io{in.data(), 0, static_cast<uint32_t>(in.size()), out.data(), 0, static_cast<uint32_t>(room)};
  const decode_status status = decode_lzma2_chunks(state, &io);
  release_xz_decoder(decoder);
  // Trims to what was written, on failure too, so a caller can compare sizes and contents in one
  // step.
  out.resize(io.output_pos);
  return {status, out};
}

// Raw LZMA2 data from the xz tool.
bytes raw_lzma2(const bytes &data, const std::string &options) {
  return xz_compress(data, "--format=raw " + options);
}

bytes with_control(bytes chunk, uint8_t control) {
  // The low five bits belong to the uncompressed size, so they are kept while the chunk type in
  // the top three changes. The control passed in must have them clear, as 0x80, 0xA0, 0xC0 and
  // 0xE0 do.
  chunk[0] = static_cast<uint8_t>(control | (chunk[0] & 0x1F));
  if (control < 0xC0 && chunk[0] >= 0xC0) chunk.erase(chunk.begin() + 5);  // no properties byte
  return chunk;
}

TEST(xz_malformed_lzma2_chunks_test, Rules) {
  // lc 0: the chunk decodes the same after other bytes (a multiple of 4, for
  // pb 2), which lets a stored chunk go in front of it.
  const bytes text = make_text(3000, 31);
  const bytes lzma = raw_lzma2(text, "--lzma2=dict=64KiB,lc=0");
  const std::vector<bytes> chunks = split_chunks(lzma);
  // The edits below patch fixed offsets of a single chunk, so the text must not spill into a
  // second one.
  ASSERT_EQ(chunks.size(), 1u);
  const bytes &c = chunks[0];
  // The one chunk has to reset the dictionary and bring its own properties; the first_lzma cases
  // then take that away.
  ASSERT_EQ(c[0] & 0xE0, 0xE0);
  // The properties byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 0 = 90. It also confirms
  // that the tool honoured lc=0, on which the stored-then-LZMA case rests.
  ASSERT_EQ(c[5], 90) << "lc 0, lp 0, pb 2";
  const bytes end = {0x00};
  const bytes stored = stored_chunks(make_random(16, 32));  // control 0x01, then the end marker
  // Without the end marker, another chunk can follow.
  const bytes stored_only(stored.begin(), stored.end() - 1);

  bytes first_byte_ff = c;
  // The chunk header takes six bytes, so index 6 is the first of the five bytes that start the
  // range decoder. Its value is ignored: the case expects the text unharmed.
  first_byte_ff[6] = 0xFF;
  // The range decoder's code must end at 0: the last byte makes it so.
  bytes last_byte_changed = c;
  last_byte_changed.back() ^= 0x01;
  bytes usize_plus = c, usize_minus = c, csize_plus = c;
  // Size fields hold the size minus one: 3000 bytes are stored as 0x0BB7. The low byte 0xB7 can go
  // up or down by one without a carry into the byte before it.
  usize_plus[2] += 1;
  usize_minus[2] -= 1;
  csize_plus[4] += 1;
  // The added byte backs the larger size. Without it the chunk would swallow the end marker, and
  // the case would test truncated input instead.
  csize_plus.push_back(0x00);
  auto with_props = [&](uint8_t p) {
    bytes x = c;
    x[5] = p;
    return x;
  };

  struct chunk_case {
    const char *name;
    bytes data;
    decode_status status;
    const bytes *output;  // checked when given
  };
  // Points a case at an empty expected output, which is checked, whereas nullptr means that the
  // output is not looked at.
  const bytes nothing;
  // Cuts off the stored chunk's three header bytes and the end marker, leaving the 16 random bytes
  // that come out ahead of the text.
  const bytes stored_then_text = concat({bytes(stored.begin() + 3, stored.end() - 1), text});
  // The properties rows sit on the limits. 225 is 9 * 5 * 5, the first value out of range; 224 is
  // in range but means lc 8 and lp 4, and 13 means lc 4 and lp 1, both breaking lc + lp <= 4. The
  // compressed_size_4 row leaves fewer than the five bytes that the range decoder needs to start.
  const chunk_case cases[] = {
      {"end_marker_only", end, status_stream_end, &nothing},
      {"lzma_chunk", lzma, status_stream_end, &text},
      {"first_stored_without_reset", {0x02, 0x00, 0x00, 0x41, 0x00}, status_corrupt, nullptr},
      {"first_lzma_0x80", concat({with_control(c, 0x80), end}), status_corrupt, nullptr},
      {"first_lzma_0xA0", concat({with_control(c, 0xA0), end}), status_corrupt, nullptr},
      {"first_lzma_0xC0", concat({with_control(c, 0xC0), end}), status_corrupt, nullptr},
      {"stored_reset_then_0xA0", concat({stored_only, with_control(c, 0xA0), end}), status_corrupt, nullptr},
      {"stored_reset_then_0xC0", concat({stored_only, with_control(c, 0xC0), end}), status_stream_end,
       &stored_then_text},
      {"control_0x03", {0x03, 0x00, 0x00, 0x00}, status_corrupt, nullptr},
      {"control_0x7F", {0x7F, 0x00, 0x00, 0x00}, status_corrupt, nullptr},
      {"properties_225", concat({with_props(225), end}), status_corrupt, nullptr},
      {"properties_224", concat({with_props(224), end}), status_corrupt, nullptr},
      {"properties_lc4_lp1", concat({with_props(13), end}), status_corrupt, nullptr},
      {"compressed_size_4", {0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0x00, 0x00, 0x00, 0x00, 0x00}, status_corrupt,
       nullptr},
      {"first_range_byte_ff", concat({first_byte_ff, end}), status_stream_end, &text},
      {"range_code_not_zero_at_end", concat({last_byte_changed, end}), status_corrupt, nullptr},
      {"uncompressed_size_plus_1", concat({usize_plus, end}), status_corrupt, nullptr},
      {"uncompressed_size_minus_1", concat({usize_minus, end}), status_corrupt, nullptr},
      {"compressed_size_plus_1", concat({csize_plus, end}), status_corrupt, nullptr},
  };
  for (const chunk_case &k : cases) {
    // The 100 spare bytes cover the 16 stored ones and keep a lack of output room from being the
    // cause of a failure, notably when the declared size is one too large.
    const chunk_result r = decode_chunks(k.data, text.size() + 100);
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.output != nullptr) {
      EXPECT_TRUE(r.output == *k.output) << k.name;
    }
  }
}

TEST(xz_malformed_lzma2_chunks_test, LargestChunks) {
  // A stored chunk holds at most 65536 bytes, stored as 0xFFFF, so the three bytes over it force a
  // second, tiny chunk that must not reset what came before.
  const bytes data = make_random(65536 + 3, 33);
  EXPECT_EQ(stored_chunks(data)[1], 0xFF);
  EXPECT_TRUE(decode_chunks(stored_chunks(data), data.size()).output == data);

  // Zeros compress so well that a chunk fills up by its uncompressed size and not by its
  // compressed one.
  const bytes zeros(5u << 20, 0);
  const bytes lzma = raw_lzma2(zeros, "--lzma2=preset=1");
  const std::vector<bytes> chunks = split_chunks(lzma);
  ASSERT_GE(chunks.size(), 2u);
  // Close to the 2 MiB limit: size field 0x1FFFxx.
  EXPECT_EQ(chunks[0][0], 0xFF);
  // With the five low bits of the control and this byte all set, the chunk holds at least 0x1FFF00
  // + 1 = 2096897 bytes.
  EXPECT_EQ(chunks[0][1], 0xFF);
  const chunk_result r = decode_chunks(lzma, zeros.size());
  EXPECT_EQ(r.status, status_stream_end);
  EXPECT_TRUE(r.output == zeros);
}

TEST(xz_malformed_lzma2_chunks_test, MatchDistanceWithinHistoryAndDictionary) {
  // R + R: the second half is matches at distance |R| into the first.
  const bytes r = make_random(100000, 34);
  const bytes data = concat({r, r});
  const bytes lzma = raw_lzma2(data, "--lzma2=dict=1MiB");
  const std::vector<bytes> chunks = split_chunks(lzma);
  ASSERT_GE(chunks.size(), 2u);
  // The distance of 100000 fits in 1 MiB but not in the 65536 bytes declared by the next call, so
  // the same data passes here and fails there.
  EXPECT_EQ(decode_chunks(lzma, data.size(), 16).status, status_stream_end);  // 1 MiB
  // The dictionary that the block declares is smaller than the distance.
  EXPECT_EQ(decode_chunks(lzma, data.size(), 8).status, status_corrupt);  // 64 KiB
  // The history is shorter than the distance: the stored chunks that held
  // R's start are replaced by 10 bytes.
  bytes cut = stored_chunks(make_random(10, 35));
  cut.pop_back();
  // Only the LZMA chunks are kept. Their matches still reach back 100000 bytes, far past the 10
  // that now precede them.
  for (const bytes &chunk : chunks)
    if (chunk[0] >= 0x80) cut.insert(cut.end(), chunk.begin(), chunk.end());
  cut.push_back(0x00);
  // The stored chunk takes 3 + 10 bytes, so index 13 is the first LZMA chunk's control. If it
  // brought no properties, the decoder would refuse it for that, and the distance check would go
  // untested.
  ASSERT_GE(cut[13], 0xC0) << "the LZMA chunk brings its properties";
  EXPECT_EQ(decode_chunks(cut, data.size(), 16).status, status_corrupt);
}

TEST(xz_malformed_lzma2_chunks_test, InputSplitAnywhereGivesTheSameOutput) {
  // A stored chunk that resets the dictionary, then LZMA chunks that keep it.
  bytes lzma2 = stored_chunks(make_random(304, 37));
  lzma2.pop_back();
  for (const bytes &chunk : split_chunks(raw_lzma2(make_text(5000, 36), "--lzma2=dict=64KiB,lc=0"))) {
    // 0xE0 would reset the dictionary and drop the stored bytes from the history; 0xC0 keeps them
    // and still sets the properties. The 304 stored bytes are a multiple of 4 and lc is 0, so the
    // chunk decodes as it did at position 0.
    const bytes x = chunk[0] >= 0xE0 ? with_control(chunk, 0xC0) : chunk;
    lzma2.insert(lzma2.end(), x.begin(), x.end());
  }
  lzma2.push_back(0x00);
  const size_t room = 304 + 5000;
  const chunk_result whole = decode_chunks(lzma2, room);
  ASSERT_EQ(whole.status, status_stream_end);

  // Covers a first call with no input at all, cuts inside chunk headers and range decoder start
  // bytes, and, at the last value, the whole input in one call.
  for (size_t split = 0; split <= lzma2.size(); ++split) {
    set_boot_heap(BOOT_HEAP_SIZE);
    stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
    lzma2_decoder_state *state = decoder->lzma2_state;
    ASSERT_EQ(reset_lzma2_decoder(state, 16), status_ok);
    const bytes in = lzma2;
    bytes out(room);
    xz_io_buffers io{in.data(), 0, static_cast<uint32_t>(split), out.data(), 0, static_cast<uint32_t>(room)};
    const decode_status first = decode_lzma2_chunks(state, &io);
    if (split < lzma2.size()) {
      EXPECT_EQ(first, status_ok) << split;
      // The decoder may not leave a short remainder for the caller to offer again: what it cannot
      // decode yet it must hold itself.
      EXPECT_EQ(io.input_pos, split) << "all input consumed or staged";
      // Only the limit moves. The positions in io and the decoder's own state carry over, so the
      // second call resumes at the cut.
      io.input_size = static_cast<uint32_t>(in.size());
      EXPECT_EQ(decode_lzma2_chunks(state, &io), status_stream_end) << split;
    }
    out.resize(io.output_pos);
    EXPECT_TRUE(out == whole.output) << split;
    release_xz_decoder(decoder);
  }
}

// --- Arm branch filter -----------------------------------------------------------

TEST(xz_malformed_arm_filter_test, Conversion) {
  struct conversion_case {
    uint32_t block_offset;
    bytes in, out;
    uint32_t examined;
  };
  // The new field is the old one minus (block_offset + i + 8) / 4, because an A32 branch counts
  // from two instructions ahead. At offset 0 that is 0 - 2 = 0xFFFFFE; at 0x1000 it is 0x800 -
  // 0x402 = 0x3FE; in the last row, at 8 + 4, it is 0x10 - 5 = 0x0B.
  const conversion_case cases[] = {
      {0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
      {0x1000, {0x00, 0x08, 0x00, 0xEB}, {0xFE, 0x03, 0x00, 0xEB}, 4},
      {0, {0x00, 0x00, 0x00, 0x0B}, {0x00, 0x00, 0x00, 0x0B}, 4},        // BLEQ
      {0, {0x00, 0x00, 0x00, 0xFA}, {0x00, 0x00, 0x00, 0xFA}, 4},        // BLX
      {0, {0x01, 0x00, 0x00, 0xEB, 0x00, 0x00, 0xEB}, {0xFF, 0xFF, 0xFF, 0xEB, 0x00, 0x00, 0xEB}, 4},  // tail
      {0, {0x00, 0x00, 0xEB}, {0x00, 0x00, 0xEB}, 0},
      {8, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0xEB}, 8},
  };
  for (const conversion_case &c : cases) {
    branch_filter_state f{};
    reset_branch_filter(&f);
    // Set after the reset, so that the reset cannot overwrite it.
    f.block_offset = c.block_offset;
    bytes b = c.in;
    EXPECT_EQ(convert_arm_branches(&f, b.data(), static_cast<uint32_t>(b.size())), c.examined);
    EXPECT_TRUE(b == c.out);
    EXPECT_EQ(f.block_offset, c.block_offset) << "callers advance the offset";
  }
}

// Long buffers take the four-words-per-step path: BL words at every place
// of a step, next to each other, and in the last words, against a
// word-by-word conversion.
TEST(xz_malformed_arm_filter_test, LongBuffersMatchWordByWordConversion) {
  struct layout_case {
    uint32_t size;
    std::vector<uint32_t> bl_words;  // word indexes holding a BL
  };
  // Words 0, 5, 10 and 15 try each of the four places in a step. Pairs 3, 4 and 7, 8 lie across
  // step borders. 100 bytes are 25 words, so word 24 is left over after six steps, and 67 and 4099
  // add a tail of three bytes that must stay as it is.
  const layout_case cases[] = {
      {64, {}},
      {64, {0, 5, 10, 15}},
      {67, {3, 4, 7, 8, 12, 15}},
      {100, {24}},
      {4099, {0, 1, 2, 3, 1000, 1022, 1023}},
  };
  for (const layout_case &c : cases) {
    bytes b(c.size);
    for (uint32_t i = 0; i < c.size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    // Fixing the top byte of each word leaves the listed words as the only BLs, whatever the fill
    // pattern gives.
    for (uint32_t w = 0; w < c.size / 4; ++w) b[4 * w + 3] = 0x12;  // no BL by default
    for (uint32_t w : c.bl_words) b[4 * w + 3] = 0xEB;
    bytes expected = b;
    // Not zero, so a conversion that ignores the block's position gives different bytes.
    const uint32_t block_offset = 0x400;
    for (uint32_t i = 0; i + 4 <= c.size; i += 4) {
      if (expected[i + 3] != 0xEB) continue;
      const uint32_t absolute = expected[i] | expected[i + 1] << 8 | expected[i + 2] << 16;
      // The field counts words and the position counts bytes, hence the shifts. For word 0 the
      // field 0x0F0801 becomes 0x0F0801 - 0x102 = 0x0F06FF. Wrapping below zero is harmless, as
      // only the low 24 bits are stored.
      const uint32_t relative = ((absolute << 2) - (block_offset + i + 8)) >> 2;
      expected[i] = static_cast<uint8_t>(relative);
      expected[i + 1] = static_cast<uint8_t>(relative >> 8);
      expected[i + 2] = static_cast<uint8_t>(relative >> 16);
    }
    branch_filter_state f{};
    reset_branch_filter(&f);
    f.block_offset = block_offset;
    EXPECT_EQ(convert_arm_branches(&f, b.data(), c.size), c.size & ~3u) << c.size;
    EXPECT_TRUE(b == expected) << c.size;
  }
}

TEST(xz_malformed_arm_filter_test, TruncatedBlockFailsUnconverted) {
  stream_recipe recipe;
  const bytes code = make_a32_code(2000, 38);
  recipe.blocks.push_back({.output = code, .arm = true});
  bytes stream = build_stream(recipe);
  // Cut inside the stored chunk: decoded bytes stay, unconverted.
  set_boot_heap(BOOT_HEAP_SIZE);
  // This test calls decode_xz_stream directly, so it builds the table itself before the header
  // CRCs are checked.
  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  // 12 bytes of stream header, 12 of block header, 3 of chunk header, then 1000 of the 2000 data
  // bytes.
  const bytes in(stream.begin(), stream.begin() + 12 + 12 + 3 + 1000);
  bytes out(2000);
  xz_io_buffers io{in.data(), 0, static_cast<uint32_t>(in.size()), out.data(), 0, 2000};
  // Running out of input is final in single call mode. The chunk decoder on its own answers
  // status_ok to the same situation, as the split test above shows.
  EXPECT_EQ(decode_xz_stream(decoder, &io), status_corrupt);
  release_xz_decoder(decoder);
  const bytes encoded = arm_encode(code);
  // Comparing with the encoded form shows that the BL fields still hold absolute positions.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, encoded.begin()));
}

}  // namespace
