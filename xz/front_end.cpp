// The XZ decoder's front end: the one call the boot core makes, decoder
// creation and release over the decoder's memory, and the CRC-32 of the
// format.
#include <stdint.h>

#include "xz/xz_internal.h"

#if TOVIR_FREESTANDING
// In the image the three records come from the 64 KiB boot heap, next to
// nothing else.
static_assert(sizeof(stream_decoder_state) + sizeof(branch_filter_state) + sizeof(lzma2_decoder_state) <
                  30 * 1024,
              "decoder records exceed their share of the boot heap");
#endif

extern "C" {

// Built at run time into zero-initialised data rather than carried as a
// constant table: the image stays smaller and its data need no relocation.
uint32_t crc32_lookup_table[256];

void build_crc32_table(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    crc32_lookup_table[i] = c;
  }
}

}  // extern "C"

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320u;
// Inputs from this size on are split into lanes.
constexpr uint32_t crc32_lane_threshold = 64 * 1024;

// Product of two polynomials modulo the CRC polynomial, in the reflected
// representation of the table (bit 31 is the coefficient of x^0).
uint32_t multiply_mod_crc(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ crc32_polynomial : b >> 1;
  }
  return product;
}

// x^(8n) modulo the CRC polynomial: multiplying a CRC register by it has the
// effect of feeding n zero bytes through the table.
uint32_t x_power_bytes(uint32_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result = multiply_mod_crc(square, result);
    square = multiply_mod_crc(square, square);
  }
  return result;
}

// Four bytes of a CRC chain that starts at an aligned word: the word is
// XORed into the register at once, which is the same as XORing each byte
// just before its lookup, then one table lookup per byte.  Aligned word
// reads only: the boot core runs this with the MMU off.
inline __attribute__((always_inline)) uint32_t crc32_word(const uint32_t *table, uint32_t c, const uint8_t *at) {
  uint32_t word;  // little-endian, like the register's byte order
  __builtin_memcpy(&word, __builtin_assume_aligned(at, 4), 4);
  c ^= word;
  c = table[c & 0xFF] ^ (c >> 8);
  c = table[c & 0xFF] ^ (c >> 8);
  c = table[c & 0xFF] ^ (c >> 8);
  return table[c & 0xFF] ^ (c >> 8);
}

}  // namespace

extern "C" {

// One table lookup per byte.  A long input is fed as four consecutive parts
// at once, each an independent chain of lookups that the processor can
// overlap and that takes its bytes a word at a time; the register is linear
// over GF(2), so the part registers are then joined by multiplying by
// x^(8 * part length).
uint32_t crc32_continue(const uint8_t *bytes, uint32_t count, uint32_t crc) {
  const uint32_t *table = crc32_lookup_table;
  uint32_t c = ~crc;
  if (count >= crc32_lane_threshold) {
    // Bytes up to a word boundary first; the parts are whole pairs of words,
    // two words of each part per step.
    while ((reinterpret_cast<uintptr_t>(bytes) & 3) != 0) {
      c = table[(c ^ *bytes++) & 0xFF] ^ (c >> 8);
      --count;
    }
    const uint32_t part = (count / 4) & ~7u;
    const uint8_t *b1 = bytes + part;
    const uint8_t *b2 = b1 + part;
    const uint8_t *b3 = b2 + part;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    for (uint32_t k = 0; k < part; k += 8) {
      c = crc32_word(table, c, bytes + k);
      c1 = crc32_word(table, c1, b1 + k);
      c2 = crc32_word(table, c2, b2 + k);
      c3 = crc32_word(table, c3, b3 + k);
      c = crc32_word(table, c, bytes + k + 4);
      c1 = crc32_word(table, c1, b1 + k + 4);
      c2 = crc32_word(table, c2, b2 + k + 4);
      c3 = crc32_word(table, c3, b3 + k + 4);
    }
    const uint32_t shift = x_power_bytes(part);
    c = multiply_mod_crc(shift, c) ^ c1;
    c = multiply_mod_crc(shift, c) ^ c2;
    c = multiply_mod_crc(shift, c) ^ c3;
    bytes += 4 * part;
    count -= 4 * part;
  }
  for (uint32_t i = 0; i < count; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

stream_decoder_state *create_xz_decoder(uint32_t mode, uint32_t dictionary_maximum) {
  // Other modes would need a dictionary supplied by the caller: refused.
  if (mode != mode_single_call && mode != mode_dynamic_dictionary) return nullptr;
  auto *stream = static_cast<stream_decoder_state *>(xz_memory_alloc(sizeof(stream_decoder_state)));
  if (stream == nullptr) return nullptr;
  stream->decoder_mode = mode;

  auto *filter = static_cast<branch_filter_state *>(xz_memory_alloc(sizeof(branch_filter_state)));
  if (filter == nullptr) {
    xz_memory_release(stream);
    return nullptr;
  }
  filter->in_place = mode == mode_single_call;
  stream->filter_state = filter;

  auto *lzma2 = static_cast<lzma2_decoder_state *>(xz_memory_alloc(sizeof(lzma2_decoder_state)));
  if (lzma2 == nullptr) {
    xz_memory_release(filter);
    xz_memory_release(stream);
    return nullptr;
  }
  lzma2->dictionary.size_cap = dictionary_maximum;
  lzma2->dictionary.decoder_mode = mode;
  if (mode == mode_dynamic_dictionary) {
    lzma2->dictionary.buffer = nullptr;
    lzma2->dictionary.allocated_size = 0;
  }
  stream->lzma2_state = lzma2;

  reset_stream_decoder(stream);
  return stream;
}

void release_xz_decoder(stream_decoder_state *decoder) {
  lzma2_decoder_state *lzma2 = decoder->lzma2_state;
  if (lzma2->dictionary.decoder_mode != mode_single_call && lzma2->dictionary.buffer != nullptr)
    xz_memory_release(lzma2->dictionary.buffer);
  xz_memory_release(lzma2);
  xz_memory_release(decoder->filter_state);
  xz_memory_release(decoder);
}

const char *xz_status_message(uint32_t status) {
  switch (status) {
    case status_no_memory:
      return "XZ decompressor ran out of memory";
    case status_bad_magic:
      return "Input is not in the XZ format (wrong magic bytes)";
    case status_unsupported:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case status_corrupt:
    case status_buffer_error:
      return "XZ-compressed data is corrupt";
    default:
      return "Bug in the XZ decompressor";
  }
}

int32_t decompress_xz_payload(const uint8_t *input, uint32_t input_length, uint8_t *output,
                              error_routine report) {
  build_crc32_table();
  stream_decoder_state *decoder = create_xz_decoder(mode_single_call, 0);
  if (decoder == nullptr) {
    report(xz_status_message(status_no_memory));
    return -1;
  }
  // No output bound: the caller guarantees room for the whole kernel.
  xz_io_buffers io{input, 0, input_length, output, 0, 0xFFFFFFFFu};
  const decode_status status = decode_xz_stream(decoder, &io);
  // Released before any report: the error routine does not return.
  release_xz_decoder(decoder);
  if (status == status_stream_end) return 0;
  report(xz_status_message(status));
  return -1;
}

}  // extern "C"
