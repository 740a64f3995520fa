// The XZ decoder's front end: the one call the boot core makes, decoder
// creation and release over the boot heap, and the CRC-32 of the format.
#include <stdint.h>

#include "boot/boot.h"
#include "xz/xz_internal.h"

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

uint32_t crc32_continue(const uint8_t *bytes, uint32_t count, uint32_t crc) {
  const uint32_t *table = crc32_lookup_table;
  uint32_t c = ~crc;
  for (uint32_t i = 0; i < count; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

stream_decoder_state *create_xz_decoder(uint32_t mode, uint32_t dictionary_maximum) {
  auto *stream = static_cast<stream_decoder_state *>(boot_heap_alloc(sizeof(stream_decoder_state)));
  if (stream == nullptr) return nullptr;
  stream->decoder_mode = mode;

  auto *filter = static_cast<branch_filter_state *>(boot_heap_alloc(sizeof(branch_filter_state)));
  if (filter == nullptr) {
    boot_heap_release(stream);
    return nullptr;
  }
  filter->in_place = mode == mode_single_call;
  stream->filter_state = filter;

  auto *lzma2 = static_cast<lzma2_decoder_state *>(boot_heap_alloc(sizeof(lzma2_decoder_state)));
  if (lzma2 == nullptr) {
    boot_heap_release(filter);
    boot_heap_release(stream);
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
    boot_heap_release(lzma2->dictionary.buffer);
  boot_heap_release(lzma2);
  boot_heap_release(decoder->filter_state);
  boot_heap_release(decoder);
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
