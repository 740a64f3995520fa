// The graphics items of the "video=efifb:" option: the screen mode that the
// user asks for, recorded in `graphics_request` while the options are parsed
// and carried out later by the graphics step.
#ifndef TOVIR_EFI_GRAPHICS_OPTIONS_H
#define TOVIR_EFI_GRAPHICS_OPTIONS_H

#include <stdint.h>

namespace efi {

enum graphics_option : uint32_t {
  graphics_none = 0,
  graphics_mode = 1,        // mode_or_width is a mode number
  graphics_resolution = 2,  // width, height, format and depth
  graphics_auto = 3,        // the largest mode
  graphics_list = 4,        // list the modes and wait for a key
};

struct graphics_request_record {
  uint32_t option;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t format;  // -1 any, 0 PixelRedGreenBlueReserved8BitPerColor, 1 PixelBlueGreenRedReserved8BitPerColor
  uint8_t depth;   // bits per pixel; 0 any
};

// All zero until the options are parsed.
extern graphics_request_record graphics_request;

// Parses the comma-separated items after "efifb:": "mode=N", "WxH",
// "WxH-rgb", "WxH-bgr", "WxH-DEPTH", "auto", "list".  Later items override
// earlier ones; an item of no known form is skipped.
void parse_graphics_options(const char *items);

// True when text begins with the whole prefix.
bool has_prefix(const char *text, const char *prefix);

}  // namespace efi

#endif
