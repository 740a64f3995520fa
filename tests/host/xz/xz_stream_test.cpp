// The XZ decoder over streams made by the real xz tool: varied data and
// settings, both modes, cut streams, and the front end's messages.
#include <gtest/gtest.h>

#include <string>

#include "boot/boot.h"
#include "tests/host/xz/xz_fixtures.h"
#include "xz/xz_internal.h"

namespace {

enum class data_kind { text, a32, random, empty };

// The table test passes no seed, so each of its rows is built from seed 1 and gives the same data
// on each run. For empty, both size and seed are ignored and the result has no bytes.
bytes make_data(data_kind kind, size_t size, uint32_t seed = 1) {
  switch (kind) {
    case data_kind::text: return make_text(size, seed);
    case data_kind::a32: return make_a32_code(size, seed);
    case data_kind::random: return make_random(size, seed);
    case data_kind::empty: break;
  }
  return {};
}

// What the block headers must say about sizes, to prove the fixture.
enum class sizes { any, present, absent };

struct real_stream_case {
  // Becomes the gtest parameter name through the lambda in INSTANTIATE_TEST_SUITE_P, so it must be
  // unique in the table and hold only letters, digits and underscores.
  const char *name;
  data_kind kind;
  size_t size;
  const char *options;
  bool through_pipe;
  // With any, the flags of the block headers are not looked at; the other two values are checked
  // in each block.
  sizes header_sizes;
  // A lower bound, not the exact count. For example, 400000 bytes in blocks of 65536 make 7 blocks
  // and the row asks for 6; 300000 in blocks of 70000 make 5 and the row asks for 4. Empty input
  // may have no block at all, hence 0.
  size_t min_blocks;
};

const real_stream_case real_stream_cases[] = {
    {"text_check_none", data_kind::text, 100000, "-T1 --check=none", false, sizes::any, 1},
    {"text_crc32", data_kind::text, 100000, "-T1 --check=crc32", false, sizes::any, 1},
    {"a32_arm", data_kind::a32, 300000, "-T1 --check=crc32 --arm --lzma2=preset=6", false, sizes::any, 1},
    {"a32_arm_lc0_lp2_pb2", data_kind::a32, 200000, "-T1 --arm --lzma2=lc=0,lp=2,pb=2", false, sizes::any, 1},
    {"a32_lc4_lp0_pb0", data_kind::a32, 200000, "-T1 --lzma2=lc=4,lp=0,pb=0", false, sizes::any, 1},
    {"text_lc1_lp3_pb4", data_kind::text, 200000, "-T1 --lzma2=lc=1,lp=3,pb=4", false, sizes::any, 1},
    {"a32_lc0_lp4_pb4", data_kind::a32, 100000, "-T1 --lzma2=lc=0,lp=4,pb=4", false, sizes::any, 1},
    {"text_lc0_lp0_pb0", data_kind::text, 100000, "-T1 --lzma2=lc=0,lp=0,pb=0", false, sizes::any, 1},
    {"text_dict_4k", data_kind::text, 200000, "-T1 --lzma2=dict=4KiB", false, sizes::any, 1},
    {"text_extreme", data_kind::text, 200000, "-T1 -9e", false, sizes::any, 1},
    {"random_stored_chunks", data_kind::random, 200000, "-T1 --check=crc32", false, sizes::any, 1},
    {"text_many_chunks", data_kind::text, 4500000, "-T1 -1", false, sizes::any, 1},
    {"a32_blocks_sizes_present", data_kind::a32, 400000, "-T2 --block-size=65536 --arm --lzma2=preset=6",
     false, sizes::present, 6},
    {"text_blocks_sizes_absent", data_kind::text, 300000, "-T1 --block-size=70000", true, sizes::absent, 4},
    {"empty", data_kind::empty, 0, "-T1 --check=crc32", false, sizes::any, 0},
    {"one_byte", data_kind::text, 1, "-T1 --arm --lzma2=preset=1", false, sizes::any, 1},
};

class xz_stream_real_stream_test : public testing::TestWithParam<real_stream_case> {};

TEST_P(xz_stream_real_stream_test, DecodesToTheOriginal) {
  const real_stream_case &c = GetParam();
  const bytes data = make_data(c.kind, c.size);
  const bytes stream = xz_compress(data, c.options, c.through_pipe);
  // This holds for the empty row too: a stream without blocks still has its header, index and
  // footer.
  ASSERT_FALSE(stream.empty());

  const std::vector<uint8_t> flags = block_flags_of(stream);
  // Without this check, a stream with too few blocks could pass the loop below with little or
  // nothing looked at.
  ASSERT_GE(flags.size(), c.min_blocks);
  for (uint8_t f : flags) {
    if (c.header_sizes == sizes::present) {
      // In the XZ block flags, bit 6 says that the compressed size is stored and bit 7 the
      // uncompressed size. Present needs both bits set, absent needs both clear; a header with
      // just one of them fails either check.
      EXPECT_EQ(f & 0xC0, 0xC0);
    }
    if (c.header_sizes == sizes::absent) {
      EXPECT_EQ(f & 0xC0, 0);
    }
  }

  const decode_result r = decode_single(stream, data.size());
  ASSERT_EQ(r.status, status_stream_end);
  // A full output buffer is not enough: the decoder must also have consumed the index and the
  // footer, up to the last byte of the stream.
  EXPECT_EQ(r.input_pos, stream.size());
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print from the two
  // buffers.
  EXPECT_TRUE(r.output == data) << "output differs";
}

INSTANTIATE_TEST_SUITE_P(xz, xz_stream_real_stream_test, testing::ValuesIn(real_stream_cases),
                         [](const testing::TestParamInfo<real_stream_case> &i) { return i.param.name; });

TEST(xz_stream_checks_test, Crc64AndSha256AreRefused) {
  const bytes data = make_text(1000, 2);
  for (const char *check : {"crc64", "sha256"}) {
    const bytes stream = xz_compress(data, std::string("--check=") + check);
    EXPECT_EQ(decode_single(stream, data.size()).status, status_unsupported) << check;
  }
}

// --- Multi call --------------------------------------------------------------------

struct piece_sizes {
  uint32_t in, out;
};

// The single call result is the reference here, not the source data. The test shows that the two
// modes agree; DecodesToTheOriginal is what ties the single call mode to the original bytes.
TEST(xz_stream_multi_call_test, PiecesGiveTheSingleCallOutput) {
  struct source {
    bytes data;
    const char *options;
  };
  // Except for the last source, the data is larger than its dictionary (120000 bytes against 64
  // KiB, 70000 against 4 KiB), so the dictionary cannot hold the whole output. The first source
  // also crosses block borders, with 120000 / 40000 = 3 blocks.
  const source sources[] = {
      {make_a32_code(120000, 3), "-T2 --block-size=40000 --arm --lzma2=preset=6,dict=64KiB"},
      {make_text(100000, 4), "-T1 --arm --lzma2=lc=1,lp=3,pb=0,dict=16KiB"},
      {make_random(70000, 5), "-T1 --lzma2=dict=4KiB"},
      {make_a32_code(4099, 6), "-T1 --arm --lzma2=dict=4KiB"},  // an odd tail after the last word
  };
  // The uneven pairs starve one side at a time: {13, 4099} runs short of input, {4099, 13} of
  // output room. Apart from 65536, the sizes are odd, so pieces end in the middle of 4-byte words.
  const piece_sizes pieces[] = {{1, 1}, {1, 7}, {7, 1}, {13, 4099}, {4099, 13}, {65536, 65536}};
  for (const source &s : sources) {
    const bytes stream = xz_compress(s.data, s.options);
    const decode_result single = decode_single(stream, s.data.size());
    ASSERT_EQ(single.status, status_stream_end) << s.options;
    for (const piece_sizes &p : pieces) {
      const decode_result multi = decode_multi(stream, p.in, p.out);
      EXPECT_EQ(multi.status, status_stream_end) << s.options << " pieces " << p.in << "/" << p.out;
      EXPECT_TRUE(multi.output == single.output) << s.options << " pieces " << p.in << "/" << p.out;
    }
  }
}

// Long inputs are split into four parts read a word at a time: starts at
// every alignment and lengths that leave a tail, against the CRC-32 computed
// bit by bit, and continued from a CRC so far.
TEST(xz_stream_crc32_test, LongInputsAtEveryAlignment) {
  // This test calls crc32_continue directly, with no decoder set up first, so it builds the table
  // itself.
  build_crc32_table();
  // The CRC is inverted on entry and again on return, so a returned value can be passed back in to
  // continue over the next bytes. Starting from 0 gives the ordinary CRC-32.
  auto reference = [](const uint8_t *p, size_t n, uint32_t crc) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
  };
  // The furthest byte read is bounded by start 3 plus length 70001, which is 70004 and within the
  // 70024 bytes here.
  bytes data(70016 + 8);
  // i * 131 alone repeats every 256 bytes, which would make distant parts of the buffer equal and
  // hide a mix-up between them. The term i >> 9 breaks this: byte 0 is 0, while byte 16384 is 32.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  for (uint32_t start = 0; start < 4; ++start) {
    for (uint32_t length : {65535u, 65536u, 65539u, 70001u}) {
      const uint8_t *p = data.data() + start;
      EXPECT_EQ(crc32_continue(p, length, 0), reference(p, length, 0)) << start << " " << length;
      EXPECT_EQ(crc32_continue(p, length, 0x12345678u), reference(p, length, 0x12345678u));
    }
  }
}

// Two limits with two statuses: a 1 MiB dictionary over the 512 KiB maximum is a memory limit,
// while one that the maximum allows but the heap cannot hold is out of memory. The dictionary size
// named in the stream counts, not the 10000 bytes of data.
TEST(xz_stream_multi_call_test, DictionaryRules) {
  const bytes data = make_text(10000, 7);
  const bytes stream = xz_compress(data, "-T1 --lzma2=dict=1MiB");
  // Above the dictionary maximum.
  EXPECT_EQ(decode_multi(stream, 4096, 4096, 512 * 1024).status, status_memory_limit);
  // The boot heap cannot hold the dictionary.
  set_boot_heap(256 * 1024);
  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_dynamic_dictionary, 64u << 20);
  ASSERT_NE(decoder, nullptr);
  bytes out(data.size());
  xz_io_buffers io{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0,
                   static_cast<uint32_t>(out.size())};
  // Creating the decoder succeeded on this same small heap, so the shortage appears only in the
  // decode call, once the stream has told its dictionary size.
  EXPECT_EQ(decode_xz_stream(decoder, &io), status_no_memory);
  release_xz_decoder(decoder);
  // A failed decode must still leave the decoder in a state that the release can give back
  // completely.
  EXPECT_EQ(boot_heap_live_count, 0);
}

TEST(xz_stream_multi_call_test, TwoCallsWithoutProgressAreABufferError) {
  const bytes stream = xz_compress(make_text(5000, 8), "-T1 --lzma2=dict=64KiB");
  set_boot_heap(4u << 20);
  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_dynamic_dictionary, 1u << 20);
  ASSERT_NE(decoder, nullptr);
  uint8_t out[16];
  // Header and block header in, then no input and no room.
  xz_io_buffers io{stream.data(), 0, 40, out, 0, 0};
  EXPECT_EQ(decode_xz_stream(decoder, &io), status_ok);
  // Ending the input at the current position leaves nothing to read, and the output size is
  // already 0. The first such call is still tolerated with status_ok; the second in a row is the
  // error.
  io.input_size = io.input_pos;
  EXPECT_EQ(decode_xz_stream(decoder, &io), status_ok);
  EXPECT_EQ(decode_xz_stream(decoder, &io), status_buffer_error);
  release_xz_decoder(decoder);
}

// --- Cut streams -----------------------------------------------------------------

std::string last_message;
// Appends rather than replaces, so a message reported twice makes the exact comparisons in the
// tests fail. Callers must clear last_message first.
void record_message(const char *message) { last_message += message; }

// The front end over exactly input, into exactly output_room bytes.
int32_t front_end(const bytes &input, size_t output_room) {
  set_boot_heap(BOOT_HEAP_SIZE);
  last_message.clear();
  // The copy gets storage of its own, without the spare capacity that a vector grown by insert may
  // carry, so a memory checker can notice a read past the end.
  const bytes in = input;
  // decompress_xz_payload is given no output size, so this buffer must be large enough for all
  // that the input decodes to. The extra byte keeps the vector from being empty when output_room
  // is 0.
  bytes out(output_room + 1);
  const int32_t result = decompress_xz_payload(in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                               record_message);
  EXPECT_EQ(boot_heap_live_count, 0);
  return result;
}

TEST(xz_stream_cut_stream_test, EveryCutIsCorrupt) {
  const bytes data = make_a32_code(6000, 9);
  const bytes stream = xz_compress(data, "-T2 --block-size=3000 --arm --lzma2=preset=6,dict=64KiB");
  ASSERT_GT(stream.size(), 100u);
  // The cuts run from no bytes to all but the last one; the complete stream is left out because it
  // decodes.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const bytes part(stream.begin(), stream.begin() + cut);
    ASSERT_EQ(front_end(part, data.size()), -1) << "cut at " << cut;
    EXPECT_EQ(last_message, "XZ-compressed data is corrupt") << "cut at " << cut;
    // The same cut has another result in pieces: the decoder cannot know that no more input will
    // come, so it ends with a buffer error for lack of progress, not with corrupt data.
    EXPECT_EQ(decode_multi(part, 5, 11, 1u << 20).status, status_buffer_error) << "cut at " << cut;
  }
  // Stored chunks, to cut inside one too.
  stream_recipe stored;
  stored.blocks.push_back({.output = make_random(3000, 10), .arm = true});
  const bytes stored_stream = build_stream(stored);
  for (size_t cut = 0; cut < stored_stream.size(); ++cut) {
    const bytes part(stored_stream.begin(), stored_stream.begin() + cut);
    ASSERT_EQ(front_end(part, 3000), -1) << "cut at " << cut;
    EXPECT_EQ(last_message, "XZ-compressed data is corrupt") << "cut at " << cut;
  }
}

// --- Front end -------------------------------------------------------------------

TEST(xz_stream_front_end_test, Messages) {
  const bytes data = make_text(3000, 11);
  const bytes good = xz_compress(data, "-T1 --check=crc32");
  bytes wrong_magic = good;
  // Only the first magic byte changes (it is 0xFD in a valid stream), so the refusal comes from
  // the magic alone.
  wrong_magic[0] = 0xFE;
  struct message_case {
    const char *name;
    bytes input;
    const char *message;  // nullptr: success
  };
  // An XZ stream header has 12 bytes. The two 11-byte inputs are one short of it and count as
  // corrupt, even the garbage whose magic is wrong too; the wrong magic message needs a full
  // header.
  const message_case cases[] = {
      {"empty input", {}, "XZ-compressed data is corrupt"},
      {"magic only", bytes(good.begin(), good.begin() + 11), "XZ-compressed data is corrupt"},
      {"short garbage", bytes(11, 0x41), "XZ-compressed data is corrupt"},
      {"wrong magic", wrong_magic, "Input is not in the XZ format (wrong magic bytes)"},
      {"crc64", xz_compress(data, "--check=crc64"),
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"success", good, nullptr},
  };
  for (const message_case &c : cases) {
    const int32_t result = front_end(c.input, data.size());
    EXPECT_EQ(result, c.message == nullptr ? 0 : -1) << c.name;
    EXPECT_EQ(last_message, c.message == nullptr ? "" : c.message) << c.name;
  }
}

TEST(xz_stream_front_end_test, TrailingBytesAreIgnored) {
  const bytes data = make_a32_code(50000, 12);
  const bytes stream = xz_compress(data, "-T1 --check=crc32 --arm --lzma2=preset=9,dict=32MiB");
  // The size word is little endian: 50000 is 0xC350, so its bytes are 0x50, 0xC3, 0 and 0.
  const bytes trailers[] = {
      {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8),
       static_cast<uint8_t>(data.size() >> 16), 0},  // the payload's size word
      bytes(64, 0),
      stream,  // a second stream
      make_random(100, 13),
  };
  for (const bytes &t : trailers) {
    bytes input = stream;
    input.insert(input.end(), t.begin(), t.end());
    // The heap is set once for both calls below, so the second call runs on what the first one
    // gave back.
    set_boot_heap(BOOT_HEAP_SIZE);
    const bytes in = input;
    bytes out(data.size());
    last_message.clear();
    // Twice in a row: the table is rebuilt and a new decoder made each time.
    for (int call = 0; call < 2; ++call) {
      ASSERT_EQ(decompress_xz_payload(in.data(), static_cast<uint32_t>(in.size()), out.data(), record_message), 0);
      EXPECT_EQ(last_message, "");
      EXPECT_TRUE(out == data);
      EXPECT_EQ(boot_heap_live_count, 0);
      // Beyond the count of live blocks, the next free address must be back at the base, or
      // repeated calls would use up the heap.
      EXPECT_EQ(boot_heap_next, boot_heap_base);
    }
  }
}

TEST(xz_stream_front_end_test, OutOfMemory) {
  const bytes stream = xz_compress(make_text(100, 14), "-T1");
  // Room for none of the records, the first one, the first two.
  const size_t first = sizeof(stream_decoder_state), second = sizeof(branch_filter_state);
  // The small additions, 8 and 16 bytes, leave some slack beyond the records that should fit, but
  // not enough for the next one.
  for (size_t room : {size_t{64}, first + 8, first + second + 16}) {
    set_boot_heap(room);
    last_message.clear();
    bytes out(100);
    EXPECT_EQ(decompress_xz_payload(stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                    record_message),
              -1);
    EXPECT_EQ(last_message, "XZ decompressor ran out of memory") << room;
    // When a later record does not fit, the records already made must be released on the way out.
    EXPECT_EQ(boot_heap_live_count, 0) << room;
  }
}

TEST(xz_stream_front_end_test, RecordsFitTheBootHeapBudget) {
  set_boot_heap(BOOT_HEAP_SIZE);
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  ASSERT_NE(decoder, nullptr);
  // Only the decoder's own records exist at this point: no stream has been read, and the
  // dictionary maximum passed is 0.
  EXPECT_EQ(boot_heap_live_count, 3);
  EXPECT_LT(boot_heap_next - boot_heap_base, 30u * 1024);
  release_xz_decoder(decoder);
  EXPECT_EQ(boot_heap_live_count, 0);
  EXPECT_EQ(boot_heap_next, boot_heap_base);
}

}  // namespace
