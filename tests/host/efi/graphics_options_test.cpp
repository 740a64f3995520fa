// The graphics items of "video=efifb:".
#include "efi/graphics_options.h"

#include <gtest/gtest.h>

namespace {

// Gives a table row its expected values as one brace list, in the order option, mode_or_width,
// height, format, depth.
struct request {
  uint32_t option, mode_or_width, height;
  int32_t format;
  uint8_t depth;
};

bool operator==(const request &a, const efi::graphics_request_record &b) {
  return a.option == b.option && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.format == b.format && a.depth == b.depth;
}

TEST(graphics_options_test, Table) {
  struct row {
    const char *items;
    request expected;
  };
  // Format -1 stands for no format named, 0 for rgb and 1 for bgr. Numbers wrap silently: depth
  // 300 is stored as 300 - 256 = 44, and width 4294967297 as 1. A later item overwrites only its
  // own fields, so "1024x768-rgb,mode=2" ends with width 2 and format 0 but keeps height 768.
  const row rows[] = {
      {"1024x768", {efi::graphics_resolution, 1024, 768, -1, 0}},
      {"1024x768-rgb", {efi::graphics_resolution, 1024, 768, 0, 0}},
      {"1024x768-bgr", {efi::graphics_resolution, 1024, 768, 1, 0}},
      {"1024x768-32", {efi::graphics_resolution, 1024, 768, -1, 32}},
      {"1024x768-300", {efi::graphics_resolution, 1024, 768, -1, 44}},
      {"mode=0x10", {efi::graphics_mode, 16, 0, 0, 0}},
      {"mode=", {efi::graphics_mode, 0, 0, 0, 0}},
      {"mode=7abc", {0, 0, 0, 0, 0}},
      {"1024X768", {0, 0, 0, 0, 0}},
      {"800x600-rgbx", {0, 0, 0, 0, 0}},
      {"800x600-", {0, 0, 0, 0, 0}},
      {"800x", {0, 0, 0, 0, 0}},
      {"x600", {0, 0, 0, 0, 0}},
      {"mode=3,list", {efi::graphics_list, 3, 0, 0, 0}},
      {"1024x768,auto", {efi::graphics_auto, 1024, 768, -1, 0}},
      {"autox,list", {efi::graphics_list, 0, 0, 0, 0}},
      {"auto,bogus", {efi::graphics_auto, 0, 0, 0, 0}},
      {"list,", {efi::graphics_list, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0}},
      {",,,", {0, 0, 0, 0, 0}},
      {"1024x768-rgb,mode=2", {efi::graphics_mode, 2, 768, 0, 0}},
      {"4294967297x1", {efi::graphics_resolution, 1, 1, -1, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.items);
    // The parser leaves fields it does not write as they were, so without this reset a rejected
    // row would show the values of the row before it.
    efi::graphics_request = {};
    efi::parse_graphics_options(r.items);
    // The unary plus below makes the uint8_t depth print as a number instead of a character.
    EXPECT_TRUE(r.expected == efi::graphics_request)
        << efi::graphics_request.option << " " << efi::graphics_request.mode_or_width << " "
        << efi::graphics_request.height << " " << efi::graphics_request.format << " "
        << +efi::graphics_request.depth;
  }
  // The request is a global, so it is cleared for whatever test runs next in this process.
  efi::graphics_request = {};
}

TEST(graphics_options_test, HasPrefix) {
  EXPECT_TRUE(efi::has_prefix("efifb:list", "efifb:"));
  EXPECT_TRUE(efi::has_prefix("abc", ""));
  EXPECT_FALSE(efi::has_prefix("efifb", "efifb:"));
}

}  // namespace
