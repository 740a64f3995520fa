/*
 * Walks a comma-separated list from left to right and records what it recognises in the global
 * graphics_request. At each item parse_graphics_options offers its cursor to take_mode,
 * take_resolution and take_word in turn; the first to accept stores the result and moves the
 * cursor on. One that refuses leaves both cursor and record untouched, so the next starts from the
 * same text.
 */
#include "efi/graphics_options.h"

#include <string.h>

#include "efi/chars.h"

namespace efi {

graphics_request_record graphics_request = {};

bool has_prefix(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

namespace {

bool item_ends(const char *p) { return *p == '\0' || *p == ','; }

// Moves the cursor past the ',' that ends an accepted item, or leaves it on
// the final NUL.
const char *after_item(const char *p) { return *p == ',' ? p + 1 : p; }

bool take_mode(const char **cursor) {
  if (!has_prefix(*cursor, "mode=")) return false;
  const char *end;
  const uint64_t mode = parse_u64(*cursor + 5, &end, 0);
  if (!item_ends(end)) return false;
  graphics_request.option = graphics_mode;
  graphics_request.mode_or_width = static_cast<uint32_t>(mode);
  *cursor = after_item(end);
  return true;
}

bool take_resolution(const char **cursor) {
  const char *p = *cursor;
  if (!is_decimal_digit(*p)) return false;
  const uint64_t width = parse_u64(p, &p, 10);
  if (p[0] != 'x' || !is_decimal_digit(p[1])) return false;
  const uint64_t height = parse_u64(p + 1, &p, 10);
  // At most one suffix is read, so a format and a depth are never both set: "1024x768-32" gives
  // format -1 and depth 32.
  int32_t format = -1;
  uint8_t depth = 0;
  if (*p == '-') {
    ++p;
    if (has_prefix(p, "rgb")) {
      format = 0;
      p += 3;
    } else if (has_prefix(p, "bgr")) {
      format = 1;
      p += 3;
    } else if (is_decimal_digit(*p)) {
      depth = static_cast<uint8_t>(parse_u64(p, &p, 10));
    } else {
      return false;
    }
  }
  // Nothing is stored before this test, so "800x600-rgbx" leaves an earlier request whole.
  if (!item_ends(p)) return false;
  graphics_request.option = graphics_resolution;
  graphics_request.mode_or_width = static_cast<uint32_t>(width);
  graphics_request.height = static_cast<uint32_t>(height);
  graphics_request.format = format;
  graphics_request.depth = depth;
  *cursor = after_item(p);
  return true;
}

bool take_word(const char **cursor, const char *word, graphics_option option) {
  const uint32_t length = strlen(word);
  // The end test keeps "automatic" from passing as "auto"; it runs only after the prefix matched,
  // so it reads no further than the terminating NUL.
  if (!has_prefix(*cursor, word) || !item_ends(*cursor + length)) return false;
  graphics_request.option = option;
  *cursor = after_item(*cursor + length);
  return true;
}

}  // namespace

void parse_graphics_options(const char *items) {
  const char *cursor = items;
  while (*cursor != '\0') {
    if (take_mode(&cursor) || take_resolution(&cursor) || take_word(&cursor, "auto", graphics_auto) ||
        take_word(&cursor, "list", graphics_list))
      continue;
    while (*cursor != '\0' && *cursor != ',') ++cursor;
    if (*cursor == ',') ++cursor;
  }
}

}  // namespace efi
