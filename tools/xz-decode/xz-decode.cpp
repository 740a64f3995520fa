// xz-decode: decodes an .xz file with the boot image's XZ decoder.
//
//   xz-decode [--multi-call IN_BYTES[,OUT_BYTES]] [--heap-report] IN OUT
//
// Single call (the default, as at boot): the whole input and one output
// buffer large enough for the stream, whose size comes from the stream's
// index (the buffer grows and decoding starts again if that was too small).
// A failure prints the front end's message.  With --multi-call the decoder
// runs in the dynamic-dictionary mode, with a dictionary of at most 1 GiB,
// and gets its input in pieces of at most IN_BYTES and its output room in
// pieces of at most OUT_BYTES (IN_BYTES when not given); a failure prints
// the status name.  --heap-report prints the bytes that the decoder took
// from the boot heap.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "boot/boot.h"
#include "xz/xz.h"

namespace {

// The boot core's heap: 64 KiB after the stack.  Multi call needs room for
// the dictionary as well.
constexpr uint32_t single_call_heap_size = BOOT_HEAP_SIZE;
constexpr uint32_t multi_call_dictionary_maximum = 1u << 30;
constexpr uint64_t multi_call_heap_size = uint64_t{multi_call_dictionary_maximum} + (1u << 20);

const char *status_name(uint32_t status) {
  switch (status) {
    case status_ok: return "status_ok";
    case status_stream_end: return "status_stream_end";
    case status_no_memory: return "status_no_memory";
    case status_memory_limit: return "status_memory_limit";
    case status_bad_magic: return "status_bad_magic";
    case status_unsupported: return "status_unsupported";
    case status_corrupt: return "status_corrupt";
    case status_buffer_error: return "status_buffer_error";
    default: return "unknown status";
  }
}

bool read_file(const char *path, std::vector<uint8_t> &data) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool read_varint(const uint8_t *&p, const uint8_t *end, uint64_t &v) {
  v = 0;
  for (int shift = 0; shift < 63 && p < end; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The uncompressed size that the index of a stream ending at end claims; 0
// when no index can be read there.  Only a first guess: the decoder checks.
uint64_t indexed_size(const uint8_t *data, size_t end) {
  if (end < 24 || data[end - 2] != 'Y' || data[end - 1] != 'Z') return 0;
  const uint64_t index_bytes = (uint64_t{le32(data + end - 8)} + 1) * 4;
  if (index_bytes > end - 24) return 0;
  const uint8_t *p = data + end - 12 - index_bytes;
  const uint8_t *index_end = data + end - 12;
  uint64_t count, unpadded, size, total = 0;
  if (*p++ != 0 || !read_varint(p, index_end, count)) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!read_varint(p, index_end, unpadded) || !read_varint(p, index_end, size)) return 0;
    total += size;
  }
  return total;
}

uint64_t estimate_output_size(const std::vector<uint8_t> &in) {
  // The stream may be followed by stream padding or by the boot payload's
  // 4-byte size word.
  size_t end = in.size();
  while (end >= 4 && le32(in.data() + end - 4) == 0 && end % 4 == 0) end -= 4;
  uint64_t size = indexed_size(in.data(), end);
  if (size == 0 && end >= 4) size = indexed_size(in.data(), end - 4);
  return size != 0 ? size : 4 * uint64_t{in.size()} + 4096;
}

void report_heap(bool wanted, uintptr_t peak) {
  if (wanted)
    fprintf(stderr, "xz-decode: boot heap used: %llu bytes\n",
            static_cast<unsigned long long>(peak - boot_heap_base));
}

int decode_single_call(const std::vector<uint8_t> &in, FILE *out, bool heap_report) {
  static uint8_t heap[single_call_heap_size] __attribute__((aligned(8)));
  boot_heap_base = reinterpret_cast<uintptr_t>(heap);
  boot_heap_limit = boot_heap_base + sizeof heap;

  uint64_t size = estimate_output_size(in);
  for (;;) {
    if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
    // Not cleared: the decoder writes every byte that it reports.
    uint8_t *output = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (output == nullptr) {
      fprintf(stderr, "xz-decode: out of memory\n");
      return 1;
    }
    build_crc32_table();
    stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
    if (decoder == nullptr) {
      fprintf(stderr, "xz-decode: %s\n", xz_status_message(status_no_memory));
      return 1;
    }
    const uintptr_t peak = boot_heap_next;
    xz_io_buffers io{in.data(), 0, static_cast<uint32_t>(in.size()), output, 0, static_cast<uint32_t>(size)};
    const decode_status status = decode_xz_stream(decoder, &io);
    release_xz_decoder(decoder);
    if (status == status_stream_end) {
      report_heap(heap_report, peak);
      const bool written = fwrite(output, 1, io.output_pos, out) == io.output_pos;
      free(output);
      if (!written) {
        fprintf(stderr, "xz-decode: write error: %s\n", strerror(errno));
        return 1;
      }
      return 0;
    }
    free(output);
    // Input left when the output ran out: the guess was too small.
    if (status == status_buffer_error && size < 0xFFFFFFFFu) {
      size = 2 * size + 4096;
      continue;
    }
    fprintf(stderr, "xz-decode: %s\n", xz_status_message(status));
    return 1;
  }
}

int decode_multi_call(const std::vector<uint8_t> &in, uint32_t in_piece, uint32_t out_piece, FILE *out,
                      bool heap_report) {
  // Reserved, not committed: only the dictionary's used pages cost memory.
  void *arena = mmap(nullptr, multi_call_heap_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena == MAP_FAILED) {
    fprintf(stderr, "xz-decode: cannot reserve the heap: %s\n", strerror(errno));
    return 1;
  }
  boot_heap_base = reinterpret_cast<uintptr_t>(arena);
  boot_heap_limit = boot_heap_base + multi_call_heap_size;

  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_dynamic_dictionary, multi_call_dictionary_maximum);
  if (decoder == nullptr) {
    fprintf(stderr, "xz-decode: %s\n", status_name(status_no_memory));
    return 1;
  }
  std::vector<uint8_t> output(out_piece);
  xz_io_buffers io{in.data(), 0, 0, output.data(), 0, out_piece};
  const uint32_t input_length = static_cast<uint32_t>(in.size());
  decode_status status;
  do {
    io.input_size = input_length - io.input_pos > in_piece ? io.input_pos + in_piece : input_length;
    io.output_pos = 0;
    status = decode_xz_stream(decoder, &io);
    if (fwrite(output.data(), 1, io.output_pos, out) != io.output_pos) {
      fprintf(stderr, "xz-decode: write error: %s\n", strerror(errno));
      release_xz_decoder(decoder);
      return 1;
    }
  } while (status == status_ok);
  const uintptr_t peak = boot_heap_next;
  release_xz_decoder(decoder);
  if (status != status_stream_end) {
    fprintf(stderr, "xz-decode: %s\n", status_name(status));
    return 1;
  }
  report_heap(heap_report, peak);
  return 0;
}

// The usage on standard error and status 2, or with --help on standard
// output and status 0.
int usage(FILE *to = stderr) {
  fprintf(to,
          "usage: xz-decode [--multi-call IN_BYTES[,OUT_BYTES]] [--heap-report] IN OUT\n"
          "  decodes the .xz file IN to OUT with the boot image's XZ decoder: in single\n"
          "  call, as at boot, by default; with --multi-call in the dynamic-dictionary\n"
          "  mode (dictionary of at most %u bytes, 1 GiB), input in pieces of at most\n"
          "  IN_BYTES and output room in pieces of at most OUT_BYTES (default IN_BYTES)\n"
          "  --heap-report  print the bytes taken from the boot heap\n"
          "  --help         print this text\n",
          multi_call_dictionary_maximum);
  return to == stdout ? 0 : 2;
}

// A piece size: 1 to 0x7FFFFFFF, ending at end (the string's end or a comma).
bool parse_piece(const char *text, char **end, uint32_t &piece) {
  if (*text < '0' || *text > '9') return false;
  const unsigned long v = strtoul(text, end, 0);
  if (v == 0 || v > 0x7FFFFFFFul) return false;
  piece = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t in_piece = 0;
  uint32_t out_piece = 0;
  bool heap_report = false;
  int arg = 1;
  for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (strcmp(argv[arg], "--multi-call") == 0 && arg + 1 < argc) {
      char *end;
      if (!parse_piece(argv[++arg], &end, in_piece)) return usage();
      out_piece = in_piece;
      if (*end == ',' && !parse_piece(end + 1, &end, out_piece)) return usage();
      if (*end != '\0') return usage();
    } else if (strcmp(argv[arg], "--heap-report") == 0) {
      heap_report = true;
    } else if (strcmp(argv[arg], "--help") == 0) {
      return usage(stdout);
    } else {
      return usage();
    }
  }
  if (argc - arg != 2) return usage();

  std::vector<uint8_t> in;
  if (!read_file(argv[arg], in)) {
    fprintf(stderr, "xz-decode: cannot read %s: %s\n", argv[arg], strerror(errno));
    return 1;
  }
  if (in.size() > 0xFFFFFFFFu) {
    fprintf(stderr, "xz-decode: %s is too large\n", argv[arg]);
    return 1;
  }
  FILE *out = fopen(argv[arg + 1], "wb");
  if (out == nullptr) {
    fprintf(stderr, "xz-decode: cannot write %s: %s\n", argv[arg + 1], strerror(errno));
    return 1;
  }
  const int rc = in_piece != 0 ? decode_multi_call(in, in_piece, out_piece, out, heap_report)
                            : decode_single_call(in, out, heap_report);
  if (fclose(out) != 0 && rc == 0) {
    fprintf(stderr, "xz-decode: write error: %s\n", strerror(errno));
    return 1;
  }
  return rc;
}
