// probe-seal: a host tool of the image build.  Writes the probe kernel's
// final image: the linked probe, optionally padded with bytes of another file
// up to an exact size, with the image size and CRC-32 written into its
// header (tests/qemu/probe/probe_layout.h).
//
//   probe-seal IN OUT                      seal IN as it is
//   probe-seal IN OUT PAD SIZE             append the first bytes of PAD
//                                          until OUT is SIZE bytes long
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "tests/qemu/probe/probe_layout.h"

namespace {

// Replaces *data with at most limit bytes of the file. A file shorter than limit still returns
// true, so a caller that needs an exact count must check the size itself.
bool read_file(const char *path, std::vector<uint8_t> *data, size_t limit) {
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "probe-seal: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  data->clear();
  uint8_t buffer[65536];
  while (data->size() < limit) {
    // Capping the last read keeps *data from passing limit: with a limit of 70000 the reads ask
    // for 65536 and then 4464 bytes.
    size_t want = limit - data->size() < sizeof buffer ? limit - data->size() : sizeof buffer;
    size_t got = std::fread(buffer, 1, want, f);
    if (got == 0) break;
    data->insert(data->end(), buffer, buffer + got);
  }
  // fread returns 0 both at end of file and on an error; ferror tells them apart and has to be
  // asked before fclose.
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) std::fprintf(stderr, "probe-seal: %s: read error\n", path);
  return ok;
}

// Indexing the field's last byte with at() makes a field that runs past the end throw instead of
// being read; the - 3 steps back to its first byte.
uint32_t get_le32(const std::vector<uint8_t> &d, size_t at) { return read_le32(&d.at(at + 3) - 3); }

void put_le32(std::vector<uint8_t> *d, size_t at, uint32_t v) { write_le32(&d->at(at + 3) - 3, v); }

// Bitwise, least significant bit first. The inversions on entry and exit cancel between calls, so
// passing one result as the next crc continues the sum over split data; start with 0.
uint32_t crc32(uint32_t crc, const uint8_t *p, size_t n) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  return ~crc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: probe-seal IN OUT [PAD SIZE]\n");
    return 2;
  }
  std::vector<uint8_t> image;
  if (!read_file(argv[1], &image, SIZE_MAX)) return 1;
  if (image.size() < PROBE_HEADER_SIZE || get_le32(image, PROBE_OFFSET_MAGIC) != PROBE_MAGIC ||
      get_le32(image, PROBE_OFFSET_VERSION) != PROBE_LAYOUT_VERSION) {
    std::fprintf(stderr, "probe-seal: %s: not a probe kernel\n", argv[1]);
    return 1;
  }
  // Padding leaves this field alone, so an image that has already been padded is refused as IN.
  if (get_le32(image, PROBE_OFFSET_CODE_SIZE) != image.size()) {
    std::fprintf(stderr, "probe-seal: %s: %zu bytes, but its header states %u\n", argv[1], image.size(),
                 get_le32(image, PROBE_OFFSET_CODE_SIZE));
    return 1;
  }
  if (argc == 5) {
    char *end;
    // strtoul reports overflow only through errno, which it never clears. Base 0 also accepts 0x
    // and octal sizes.
    errno = 0;
    unsigned long size = std::strtoul(argv[4], &end, 0);
    if (errno || *end || size < image.size() || size > PROBE_IMAGE_SIZE_LIMIT) {
      std::fprintf(stderr, "probe-seal: size %s is not between %zu and %u\n", argv[4], image.size(),
                   PROBE_IMAGE_SIZE_LIMIT);
      return 1;
    }
    std::vector<uint8_t> pad;
    size_t need = size - image.size();
    if (!read_file(argv[3], &pad, need)) return 1;
    if (pad.size() < need) {
      std::fprintf(stderr, "probe-seal: %s holds %zu bytes, %zu needed\n", argv[3], pad.size(), need);
      return 1;
    }
    image.insert(image.end(), pad.begin(), pad.end());
  }
  // The check on SIZE covers only the padded form; this one also bounds an image sealed as it is,
  // before its size is narrowed to 32 bits.
  if (image.size() > PROBE_IMAGE_SIZE_LIMIT) {
    std::fprintf(stderr, "probe-seal: image too large\n");
    return 1;
  }
  // The size goes in before the CRC is taken, because the CRC covers it.
  put_le32(&image, PROBE_OFFSET_IMAGE_SIZE, static_cast<uint32_t>(image.size()));
  // The sum runs over everything before and after the CRC's own four bytes, which are skipped, not
  // counted as zeros.
  uint32_t crc = crc32(0, image.data(), PROBE_OFFSET_IMAGE_CRC);
  crc = crc32(crc, image.data() + PROBE_OFFSET_IMAGE_CRC + 4, image.size() - PROBE_OFFSET_IMAGE_CRC - 4);
  put_le32(&image, PROBE_OFFSET_IMAGE_CRC, crc);

  // Writing to a temporary name first means a failed write leaves an existing OUT untouched.
  std::string tmp = std::string(argv[2]) + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "probe-seal: %s: write error\n", tmp.c_str());
    return 1;
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "probe-seal: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}
