// xz-arm-corpus: writes the differential test's corpus and the host's
// results over it.
//
//   xz-arm-corpus OUT_DIR FUZZ_CORPUS_DIR
//
// OUT_DIR receives the streams (made by the real xz, or built around LZMA2
// data that xz made), for each stream that xz accepts its output from
// `xz -dc` (NAME.out), manifest.txt (the cases, harness.cpp) and
// reference.txt: the result line of each case from the host build's
// portable decoder.  An Arm run must print the same lines.  Every case with
// an expected output must match it on the host, else this program fails:
// the corpus would be wrong, or the portable decoder.
//
// The cases: every lc/lp/pb combination, dictionary sizes from 4 KiB to
// 64 MiB with matches at the dictionary's edge, multi-chunk data with
// stored chunks, dictionary and state resets (block by block, and inside a
// block), the Arm branch filter, empty and one-byte streams, matches of
// every length class; then corrupt streams (truncations, bit flips, a
// declared dictionary smaller than the distances used, chunk sizes that
// end inside a match, output room that ends inside one) and the fuzzer's
// corpus (tests/fuzz/corpus), each fed as .xz and as raw LZMA2.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "boot/boot.h"
#include "tests/host/xz/xz_fixtures.h"
#include "tests/qemu/xz-arm/decode_case.h"

namespace {

std::string out_dir;
std::ofstream manifest, reference;
const decode_case::crc32 crc;
int failures = 0;

void write_file(const std::string &name, const bytes &data) {
  std::ofstream(out_dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One manifest line and its host result.  room: a byte count, or
// room_unbounded (then the expected file's size).
void add_case(const std::string &name, uint32_t kind, uint32_t mode, uint32_t room, const std::string &input,
              const bytes *expected, const std::string &expected_file) {
  const bytes in = read_file(out_dir + "/" + input);
  const uint32_t size = room == decode_case::room_unbounded ? static_cast<uint32_t>(expected->size()) : room;
  bytes out(std::max<uint32_t>(size, 1));  // zeros, as the harness's fresh pages
  const decode_case::result r = decode_case::run(kind, mode, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                                 room);
  const char *cmp = expected == nullptr ? "-"
                    : r.output_pos == expected->size() && std::equal(expected->begin(), expected->end(), out.begin())
                        ? "match"
                        : "differs";
  if (expected != nullptr && (r.status != status_stream_end || std::string(cmp) != "match")) {
    fprintf(stderr, "xz-arm-corpus: %s: the host decoder gives status %u, output %s\n", name.c_str(), r.status, cmp);
    ++failures;
  }
  manifest << name << (kind == decode_case::kind_xz ? " xz " : " lzma2 ")
           << (mode == decode_case::mode_single ? "single " : "multi ")
           << (room == decode_case::room_unbounded ? std::string("unbounded") : std::to_string(room)) << " " << input
           << " " << expected_file << "\n";
  char line[160];
  snprintf(line, sizeof line, " status=0x%08x out=0x%08x crc=0x%08x room_crc=0x%08x cmp=%s\n", r.status,
           r.output_pos, r.output_pos <= size ? crc.of(out.data(), r.output_pos) : 0u, crc.of(out.data(), size), cmp);
  reference << name << line;
}

// A stream that xz must accept: its output from xz -dc, then three cases:
// single call without a bound (as at boot), single call with exactly the
// room it needs, multi call.
bytes add_valid(const std::string &name, const bytes &stream) {
  write_file(name + ".xz", stream);
  const std::string command = "xz -dc '" + out_dir + "/" + name + ".xz' > '" + out_dir + "/" + name + ".out'";
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "xz-arm-corpus: xz refuses %s\n", name.c_str());
    ++failures;
    return {};
  }
  const bytes expected = read_file(out_dir + "/" + name + ".out");
  const uint32_t size = static_cast<uint32_t>(expected.size());
  add_case(name + "/unbounded", decode_case::kind_xz, decode_case::mode_single, decode_case::room_unbounded,
           name + ".xz", &expected, name + ".out");
  add_case(name + "/exact", decode_case::kind_xz, decode_case::mode_single, size, name + ".xz", &expected,
           name + ".out");
  add_case(name + "/multi", decode_case::kind_xz, decode_case::mode_multi, size, name + ".xz", &expected,
           name + ".out");
  return expected;
}

// A stream whose result only has to agree with the host's, in single call
// with room bytes of output.
void add_corrupt(const std::string &name, const bytes &stream, uint32_t room, uint32_t kind = decode_case::kind_xz) {
  write_file(name + ".bin", stream);
  add_case(name, kind, decode_case::mode_single, room, name + ".bin", nullptr, "-");
}

// --- Data --------------------------------------------------------------------------
struct lcg {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// Bytes that do not compress (xz stores them): the top byte of a 32-bit
// LCG, whose period is 2^32 (make_random's bytes repeat every 64 KiB).
bytes make_noise(size_t size, uint32_t seed) {
  lcg rng{seed};
  bytes out(size);
  for (auto &b : out) b = static_cast<uint8_t>(rng.next() >> 16);
  return out;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Literals between copies of earlier bytes: lengths cycle through 2 to 273,
// distances spread over every slot up to the data's size.
bytes make_repeats(size_t size, uint32_t seed) {
  lcg rng{seed};
  bytes out = make_random(64, seed);
  for (uint32_t i = 0; out.size() < size; ++i) {
    for (uint32_t n = 1 + rng.next() % 6; n > 0; --n) out.push_back(static_cast<uint8_t>(rng.next()));
    const uint32_t length = 2 + (i * 7) % 272;
    const uint32_t bits = rng.next() % 24;
    const size_t distance = 1 + (rng.next() & ((1u << bits) - 1)) % out.size();
    for (uint32_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
  }
  out.resize(size);
  return out;
}

// data, then the same again with one byte in 97 changed: matches at exactly
// data's size behind.
bytes repeated_at(const bytes &data, size_t copies) {
  bytes out = data;
  for (size_t c = 1; c < copies; ++c) {
    for (size_t i = 0; i < data.size(); ++i) out.push_back(i % 97 == 0 ? static_cast<uint8_t>(data[i] + 1) : data[i]);
  }
  return out;
}

bytes lzma2_of(const bytes &data, const std::string &options) {
  return xz_compress(data, "--format=raw --lzma2=" + options);
}

// The LZMA2 data of data without its end marker.
bytes chunks_of(const bytes &data, const std::string &options) {
  bytes lzma2 = lzma2_of(data, options);
  lzma2.pop_back();
  return lzma2;
}

// A stream of one block around LZMA2 data, the dictionary property dict_byte.
bytes stream_around(const bytes &output, const bytes &lzma2, uint8_t dict_byte) {
  stream_recipe r;
  r.blocks.push_back({.output = output, .lzma2 = lzma2, .dict_byte = dict_byte});
  return build_stream(r);
}

// The first chunk's control byte set to control (its size bits kept); its
// properties byte dropped when control brings none.
bytes retag_first_chunk(bytes chunks, uint8_t control) {
  const bool had_props = chunks[0] >= 0xC0;
  chunks[0] = static_cast<uint8_t>(control | (chunks[0] & 0x1F));
  if (had_props && control < 0xC0) chunks.erase(chunks.begin() + 5);
  return chunks;
}

// Offsets in stream of its first block's LZMA2 data (after the block header).
size_t first_block_data(const bytes &stream) { return 12 + (stream[12] + 1) * 4; }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: xz-arm-corpus OUT_DIR FUZZ_CORPUS_DIR\n");
    return 2;
  }
  out_dir = argv[1];
  manifest.open(out_dir + "/manifest.txt");
  reference.open(out_dir + "/reference.txt");
  // The decoder's memory: the boot heap over an arena large enough for the
  // multi-call dictionaries.
  set_boot_heap(decode_case::multi_dictionary_maximum + (4u << 20));

  const bytes text = make_text(60000, 1);
  const bytes code = make_a32_code(60000, 2);
  const std::string crc32 = "--check=crc32 ";

  // Empty and one-byte streams, with and without the branch filter.
  add_valid("empty", xz_compress({}, crc32 + "--lzma2=preset=6"));
  add_valid("one_byte", xz_compress({'x'}, crc32 + "--lzma2=preset=6"));
  add_valid("one_byte_arm", xz_compress({0xEB}, crc32 + "--arm --lzma2=preset=6"));
  add_valid("seven_bytes_arm", xz_compress({1, 2, 3, 0xEB, 5, 6, 0xEB}, crc32 + "--arm --lzma2=preset=6"));
  add_valid("check_none", xz_compress(text, "--check=none --lzma2=preset=6"));

  // Every lc/lp/pb combination the format allows, over code and text.
  const bytes mixed = concat({bytes(code.begin(), code.begin() + 12000), bytes(text.begin(), text.begin() + 8000)});
  for (int lc = 0; lc <= 4; ++lc) {
    for (int lp = 0; lc + lp <= 4; ++lp) {
      for (int pb = 0; pb <= 4; ++pb) {
        const std::string opts = "lc=" + std::to_string(lc) + ",lp=" + std::to_string(lp) + ",pb=" + std::to_string(pb);
        add_valid("lc" + std::to_string(lc) + "_lp" + std::to_string(lp) + "_pb" + std::to_string(pb),
                  xz_compress(mixed, crc32 + "--lzma2=preset=6," + opts));
      }
    }
  }

  // Dictionary sizes, each with matches reaching exactly its size back
  // (xz states the size it is given, however small the data).
  for (const auto &[name, dict] : {std::pair{"4k", 4096u}, {"6k", 6144u}, {"64k", 65536u}}) {
    add_valid(std::string("dict_") + name,
              xz_compress(repeated_at(make_text(dict, dict), 4), crc32 + "--lzma2=preset=6,dict=" + std::to_string(dict),
                          true));
  }
  // 1 MiB of random bytes (stored chunks) and then a copy: matches of 273
  // bytes at 1 MiB.
  const bytes random_mib = make_noise(1u << 20, 3);
  add_valid("dict_1m_stored_then_far_matches",
            xz_compress(concat({random_mib, bytes(random_mib.begin(), random_mib.begin() + 300000)}),
                        crc32 + "--lzma2=preset=1,dict=1MiB", true));
  add_valid("dict_8m", xz_compress(text, crc32 + "--lzma2=preset=6,dict=8MiB", true));
  add_valid("dict_64m", xz_compress(code, crc32 + "--lzma2=preset=6,dict=64MiB", true));

  // Matches of every length class over every distance slot the data reaches.
  const bytes repeats = make_repeats(400000, 4);
  add_valid("length_classes", xz_compress(repeats, crc32 + "--lzma2=preset=9,dict=1MiB"));
  add_valid("length_classes_fast", xz_compress(repeats, crc32 + "--lzma2=preset=1"));

  // Several LZMA chunks, stored chunks between them (the random part) and
  // an LZMA chunk after a stored one.
  const bytes multi_chunk =
      concat({make_text(300000, 5), make_noise(150000, 6), make_text(200000, 7), make_a32_code(100000, 8)});
  add_valid("multi_chunk_stored", xz_compress(multi_chunk, crc32 + "--lzma2=preset=6"));
  // Blocks: a dictionary reset and new properties in each.
  add_valid("blocks", xz_compress(multi_chunk, crc32 + "--block-size=120000 --lzma2=preset=6"));
  // The branch filter over code, in one block and in several.
  const bytes big_code = make_a32_code(400001, 9);
  add_valid("arm_filter", xz_compress(big_code, crc32 + "--arm --lzma2=preset=6"));
  add_valid("arm_filter_blocks", xz_compress(big_code, crc32 + "--block-size=65537 --arm --lzma2=preset=6"));

  // Resets inside one block, from LZMA2 data of xz's joined by hand.  The
  // second part's encoder started with an empty dictionary, so it refers
  // to nothing before it; with lc = 0 its first literal does not look at the
  // byte before it, and its part lengths are multiples of 16 so that the
  // positions it was coded at are the same.
  const bytes part_a(text.begin(), text.begin() + 20000);
  const bytes part_b(code.begin(), code.begin() + 24000);
  const bytes stored_part = make_noise(4096, 10);
  const std::string lc0 = "preset=6,lc=0,lp=0,pb=0,dict=64KiB";
  const bytes chunks_a = chunks_of(part_a, lc0), chunks_b = chunks_of(part_b, lc0);
  const bytes ab = concat({part_a, part_b});
  add_valid("dictionary_reset_in_block", stream_around(ab, concat({chunks_a, chunks_b, {0}}), 12));
  add_valid("state_reset_new_props_in_block",
            stream_around(ab, concat({chunks_a, retag_first_chunk(chunks_b, 0xC0), {0}}), 12));
  add_valid("state_reset_in_block", stream_around(ab, concat({chunks_a, retag_first_chunk(chunks_b, 0xA0), {0}}), 12));
  bytes stored_no_reset = stored_chunks(stored_part);
  stored_no_reset[0] = 0x02;
  stored_no_reset.pop_back();
  add_valid("stored_in_block",
            stream_around(concat({part_a, stored_part, part_b}),
                          concat({chunks_a, stored_no_reset, retag_first_chunk(chunks_b, 0xC0), {0}}), 12));
  bytes stored_reset = stored_chunks(stored_part);
  stored_reset.pop_back();
  add_valid("stored_dictionary_reset_in_block",
            stream_around(concat({part_a, stored_part, part_b}),
                          concat({chunks_a, stored_reset, retag_first_chunk(chunks_b, 0xC0), {0}}), 12));

  // --- Corrupt streams -----------------------------------------------------------
  struct base {
    const char *name;
    bytes stream;
    uint32_t size;
  };
  const bytes text_small(text.begin(), text.begin() + 30000);
  const bytes repeats_small(repeats.begin(), repeats.begin() + 40000);
  const bytes code_small(big_code.begin(), big_code.begin() + 40000);
  const std::vector<base> bases = {
      {"text", xz_compress(text_small, crc32 + "--lzma2=preset=6"), 30000},
      {"text_lc4", xz_compress(text_small, crc32 + "--lzma2=preset=6,lc=4,pb=0"), 30000},
      {"repeats", xz_compress(repeats_small, crc32 + "--lzma2=preset=9"), 40000},
      {"code_arm", xz_compress(code_small, crc32 + "--arm --lzma2=preset=6,lc=0,lp=2,pb=2"), 40000},
      {"mixed_stored", xz_compress(concat({text_small, make_noise(70000, 11), text_small}), crc32 + "--lzma2=preset=6"),
       130000},
  };
  for (const base &b : bases) {
    const std::string name = std::string("corrupt_") + b.name;
    const size_t n = b.stream.size();
    // Truncations: inside the headers, the data, the index and the footer.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{20}, first_block_data(b.stream) + 3,
                       first_block_data(b.stream) + 40, n / 3, n / 2, n - 40, n - 13, n - 1}) {
      add_corrupt(name + "_cut_" + std::to_string(cut), bytes(b.stream.begin(), b.stream.begin() + cut), b.size);
    }
    // Bit flips in the LZMA2 data.
    lcg rng{static_cast<uint32_t>(n)};
    const size_t data_start = first_block_data(b.stream);
    const size_t data_end = n - 60;
    for (int i = 0; i < 100; ++i) {
      bytes s = b.stream;
      const size_t at = data_start + rng.next() % (data_end - data_start);
      s[at] ^= static_cast<uint8_t>(1u << (rng.next() % 8));
      add_corrupt(name + "_flip_" + std::to_string(at) + "_" + std::to_string(i), s, b.size);
    }
    // A byte replaced, with a page more room than the stream's output.
    for (int i = 0; i < 30; ++i) {
      bytes s = b.stream;
      const size_t at = data_start + rng.next() % (data_end - data_start);
      s[at] = static_cast<uint8_t>(rng.next());
      add_corrupt(name + "_byte_" + std::to_string(at) + "_" + std::to_string(i), s, b.size + 4096);
    }
    // Room that ends inside the data (a match cut at the output's end):
    // status_buffer_error, nothing written past the room.
    for (uint32_t room : {0u, 1u, b.size / 2 + 1, b.size - 1}) {
      add_corrupt(name + "_room_" + std::to_string(room), b.stream, room);
    }
  }
  // Distances past the declared dictionary: matches reach 64 KiB back, the
  // block header declares 4 KiB (then 48 KiB).
  const bytes far = repeated_at(make_text(65536, 12), 2);
  const bytes far_lzma2 = lzma2_of(far, "preset=6,dict=64KiB");
  add_valid("declared_dictionary_64k", stream_around(far, far_lzma2, 10));
  add_corrupt("corrupt_declared_dictionary_4k", stream_around(far, far_lzma2, 0), static_cast<uint32_t>(far.size()));
  add_corrupt("corrupt_declared_dictionary_48k", stream_around(far, far_lzma2, 7), static_cast<uint32_t>(far.size()));
  // Distances past what was decoded.  80 KiB of random bytes and then a
  // copy of their start: xz stores the random part (stored chunks) and codes
  // the copy as matches 80 KiB back.  With the stored part cut to 4 KiB the
  // first match reaches before the dictionary's start.  (The LZMA chunk
  // after stored ones resets the state and brings its properties, lc = 0,
  // and 4 KiB keeps the positions' low bits: it decodes as before up to that
  // match.)
  {
    const bytes r = make_noise(81920, 13);
    const bytes data = concat({r, bytes(r.begin(), r.begin() + 20000)});
    const bytes lzma2 = lzma2_of(data, "preset=6,lc=0,lp=0,pb=0,dict=128KiB");
    add_valid("stored_then_far_matches", stream_around(data, lzma2, 12));
    size_t at = 0;
    while (at < lzma2.size() && lzma2[at] < 0x80) at += 3 + (lzma2[at + 1] << 8 | lzma2[at + 2]) + 1;
    bytes cut = stored_chunks(bytes(r.begin(), r.begin() + 4096));
    cut.pop_back();
    cut.insert(cut.end(), lzma2.begin() + static_cast<std::ptrdiff_t>(at), lzma2.end());
    if (at == 0 || at >= lzma2.size() || lzma2[at] < 0xC0) {
      fprintf(stderr, "xz-arm-corpus: no stored chunks before an LZMA chunk with properties\n");
      ++failures;
    }
    add_corrupt("corrupt_distance_past_decoded", stream_around(data, cut, 12), static_cast<uint32_t>(data.size()));
  }
  // Chunk sizes that end inside a match: the uncompressed size of the
  // first LZMA chunk told 1 to 300 bytes short (then longer).
  {
    const bytes lzma2 = lzma2_of(repeats_small, "preset=6");
    for (int delta : {-1, -2, -17, -300, 1, 5}) {
      bytes l = lzma2;
      const uint32_t usize = ((l[0] & 0x1Fu) << 16 | l[1] << 8 | l[2]) + static_cast<uint32_t>(delta);
      l[0] = static_cast<uint8_t>((l[0] & 0xE0) | ((usize >> 16) & 0x1F));
      l[1] = static_cast<uint8_t>(usize >> 8);
      l[2] = static_cast<uint8_t>(usize);
      add_corrupt("corrupt_chunk_size_" + std::to_string(delta), stream_around(repeats_small, l, 20),
                  static_cast<uint32_t>(repeats_small.size()) + 1024);
    }
  }

  // --- The fuzzer's corpus, as .xz and as raw LZMA2, with the fuzzer's bound.
  const uint32_t fuzz_room = 1u << 20;
  std::vector<std::string> seeds;
  if (DIR *d = opendir(argv[2])) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') seeds.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(seeds.begin(), seeds.end());
  for (const std::string &seed : seeds) {
    const bytes data = read_file(std::string(argv[2]) + "/" + seed);
    std::string name = "fuzz_" + seed;
    std::replace(name.begin(), name.end(), '.', '_');
    add_corrupt(name + "_as_xz", data, fuzz_room);
    add_corrupt(name + "_as_lzma2", data, fuzz_room, decode_case::kind_lzma2);
  }
  if (seeds.empty()) {
    fprintf(stderr, "xz-arm-corpus: no seeds in %s\n", argv[2]);
    ++failures;
  }

  manifest.close();
  reference.close();
  if (failures != 0 || !manifest || !reference) {
    fprintf(stderr, "xz-arm-corpus: %d failures\n", failures);
    return 1;
  }
  return 0;
}
