// Graphics output: the screen mode that the "video=efifb:" items ask for,
// carried out through EFI_GRAPHICS_OUTPUT_PROTOCOL, and the display
// information that tells the kernel how the framebuffer of the mode in use
// is laid out.
//
// The run order probes for graphics handles with LocateHandle; when there is
// at least one, it takes a block from `arm_alloc_display_info` (allocated
// and already installed as a configuration table), has
// `configure_graphics_output` fill it, and withdraws it with
// `arm_free_display_info` when that fails or when the boot is given up.
#ifndef TOVIR_EFI_GRAPHICS_H
#define TOVIR_EFI_GRAPHICS_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// The 64-byte record that the kernel reads from the display-information
// configuration table.  Little-endian and byte-packed: several fields lie at
// unaligned offsets, so the compiler accesses them a byte at a time.
struct __attribute__((packed)) display_info_block {
  uint8_t zero_00[15];
  uint8_t video_type;  // 0x70
  uint8_t zero_10[2];
  uint16_t mode_width;
  uint16_t mode_height;
  uint16_t pixel_bits;
  uint32_t framebuffer_base_low;
  uint32_t framebuffer_bytes;  // line_bytes * mode_height, as stored
  uint8_t zero_20[4];
  uint16_t line_bytes;
  uint8_t red_width;
  uint8_t red_position;
  uint8_t green_width;
  uint8_t green_position;
  uint8_t blue_width;
  uint8_t blue_position;
  uint8_t reserved_width;
  uint8_t reserved_position;
  uint8_t zero_2e[4];
  uint16_t page_count;  // 1
  uint8_t zero_34[2];
  uint32_t capability_flags;  // display_base_valid, and display_base_64bit when the high half is set
  uint32_t framebuffer_base_high;
  uint8_t zero_3e[2];
};
static_assert(sizeof(display_info_block) == 64);
static_assert(__builtin_offsetof(display_info_block, video_type) == 0x0f);
static_assert(__builtin_offsetof(display_info_block, mode_width) == 0x12);
static_assert(__builtin_offsetof(display_info_block, framebuffer_base_low) == 0x18);
static_assert(__builtin_offsetof(display_info_block, framebuffer_bytes) == 0x1c);
static_assert(__builtin_offsetof(display_info_block, line_bytes) == 0x24);
static_assert(__builtin_offsetof(display_info_block, reserved_position) == 0x2d);
static_assert(__builtin_offsetof(display_info_block, page_count) == 0x32);
static_assert(__builtin_offsetof(display_info_block, capability_flags) == 0x36);
static_assert(__builtin_offsetof(display_info_block, framebuffer_base_high) == 0x3a);

constexpr uint8_t display_video_type = 0x70;
constexpr uint32_t display_base_valid = 0x1;   // capability_flags bit 0
constexpr uint32_t display_base_64bit = 0x2;   // capability_flags bit 1

// e03fc20a-85dc-406e-b90e-4ab502371d95
constexpr EFI_GUID DISPLAY_INFO_TABLE_GUID =
    EFI_GUID_INIT(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);

// Lowest set bit of mask, and the span from it to the highest set bit (gaps
// counted); 0 and 0 for an empty mask.
void mask_position_and_width(uint32_t mask, uint8_t *position, uint8_t *width);

// Bits per pixel of a mode as the mode choice sees it: 32 for every format
// except PixelBitMask, whose depth is the span of the four masks together.
uint32_t pixel_depth(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                     uint32_t reserved_mask);

// Chooses a graphics device (the console's display first, else the first
// usable one), carries out `graphics_request` and describes the mode then in
// use in *block.  `handles_size` is the byte size that a LocateHandle probe
// for `protocol` reported.  EFI_SUCCESS once a device was found, even when
// the request could not be met (that prints an error line); otherwise the
// status of the handle-list allocation or read, or EFI_NOT_FOUND when no
// usable device exists (also when the chosen device has lost its mode
// record or mode information after SetMode).
EFI_STATUS configure_graphics_output(display_info_block *block, const EFI_GUID *protocol, UINTN handles_size);

// Waits for a key on ConIn at most `microseconds`: EFI_SUCCESS with *key
// read, EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, or the failing
// service's status.
EFI_STATUS wait_key_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

// A zeroed block in runtime-services pool memory, installed under
// DISPLAY_INFO_TABLE_GUID; NULL (with nothing left behind) on failure.
display_info_block *arm_alloc_display_info();

// Withdraws the table and frees the block; nothing for NULL.
void arm_free_display_info(display_info_block *block);

}  // namespace efi

#endif
