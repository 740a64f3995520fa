/*
 * Turns the UEFI load options into a byte command line and picks out the words that set the stub's
 * own switches. load_options_to_cmdline measures the UTF-16 text first, then converts it into a
 * pool buffer that the caller receives. parse_stub_options works on a private copy of a line,
 * because split_argument writes NULs into the text it cuts up. Its results go to globals, which
 * are not reset before a parse.
 */
#include "efi/options.h"

#include <string.h>

#include "efi/chars.h"
#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/format.h"
#include "efi/graphics_options.h"

namespace efi {

uint8_t opt_nokaslr = 1;
uint8_t opt_noinitrd = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_early_pci_dma = 0;
uint8_t efi_spare_flag = 0;

namespace {

constexpr uint32_t cmdline_limit = 1024;  // bytes; the line keeps at most 1023

}  // namespace

char *load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size) {
  const auto *units = static_cast<const CHAR16 *>(image->LoadOptions);
  const uint32_t unit_count = units != nullptr ? image->LoadOptionsSize / 2 : 0;

  // Measure the UTF-8 form, remembering the last blank outside quotes as the
  // place to cut at when the line is too long.
  uint32_t length = 0;
  uint32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < unit_count; ++i) {
    const uint32_t u = units[i];
    if (u == 0 || u == '\n') break;
    if (u < 0x80) {
      if (u == '"') quoted = !quoted;
      else if (!quoted && is_blank(static_cast<uint8_t>(u))) cut = length;
      length += 1;
    } else if (u < 0x800) {
      length += 2;
    } else if (is_high_surrogate(u)) {
      if (i + 1 == unit_count) break;  // its partner was cut off
      if (is_low_surrogate(units[i + 1])) {
        // A surrogate pair is two units but one four-byte character, so the second unit is
        // skipped.
        length += 4;
        ++i;
      } else {
        length += 3;
      }
    } else {
      length += 3;
    }
    // The NUL needs a byte too: a length of 1023 fits, 1024 does not.
    if (length >= cmdline_limit) {
      stub_log(STUB_ERROR "Command line is too long: truncated to %d bytes\n", cut);
      length = cut;
      break;
    }
  }

  char *cmdline = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<void **>(&cmdline)) != EFI_SUCCESS)
    return nullptr;
  // The formatter's byte precision reproduces the measured characters; it
  // leaves out an unpaired high surrogate that would end exactly at the
  // limit, so the size is that of what was stored.
  const int32_t stored = snprintf(cmdline, length + 1, "%.*ls", static_cast<int32_t>(length), units);
  *size = static_cast<uint32_t>(stored) + 1;
  return cmdline;
}

char *skip_blanks(char *text) {
  while (is_blank(static_cast<uint8_t>(*text))) ++text;
  return text;
}

// Works in place: name and value point into the argument's own buffer. For efi="debug,novamap"
// quiet the name is efi, the value debug,novamap without quotes, and the result points at quiet.
char *split_argument(char *argument, char **name, char **value) {
  char *start = argument;
  bool began_quoted = false;
  bool quoted = false;
  if (*start == '"') {
    ++start;
    began_quoted = quoted = true;
  }

  char *equals = nullptr;
  char *end = start;
  for (; *end != '\0'; ++end) {
    if (!quoted && is_blank(static_cast<uint8_t>(*end))) break;
    if (*end == '"') quoted = !quoted;
    else if (*end == '=' && equals == nullptr && end != start) equals = end;
  }
  // end: the NUL or the blank that ends the argument; end[-1] is its last
  // byte (at worst the opening quote).
  *name = start;
  *value = nullptr;
  if (equals != nullptr) {
    *equals = '\0';
    char *v = equals + 1;
    if (*v == '"') {
      ++v;
      if (end[-1] == '"') end[-1] = '\0';
    }
    *value = v;
  }
  // Handles "efi=debug", quoted as a whole. If the value's closing quote was removed above,
  // end[-1] is already NUL and this does nothing.
  if (began_quoted && end[-1] == '"') end[-1] = '\0';

  if (*end != '\0') {
    *end = '\0';
    ++end;
  }
  return skip_blanks(end);
}

int list_has_option(const char *list, const char *word) {
  const size_t length = strlen(word);
  const char *p = list;
  while (*p != '\0') {
    // Comparison starts only at item starts, so "disable_early_pci_dma" is not found inside
    // "no_disable_early_pci_dma".
    if (strncmp(p, word, length) == 0 && (p[length] == ',' || p[length] == '\0')) return 1;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

EFI_STATUS parse_stub_options(const char *cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;
  const size_t length = strnlen(cmdline, cmdline_limit - 1);
  char *copy = nullptr;
  const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<void **>(&copy));
  if (status != EFI_SUCCESS) return status;
  memcpy(copy, cmdline, length);
  copy[length] = '\0';

  char *position = skip_blanks(copy);
  while (*position != '\0') {
    char *name;
    char *value;
    position = split_argument(position, &name, &value);
    if (strcmp(name, "--") == 0 && value == nullptr) break;
    if (strcmp(name, "nokaslr") == 0) {
      opt_nokaslr = 1;
    } else if (strcmp(name, "quiet") == 0) {
      stub_loglevel = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
      opt_noinitrd = 1;
    } else if (strcmp(name, "efi") == 0 && value != nullptr) {
      // Assigned, not just set: "efi=novamap efi=debug" ends with 0.
      opt_novamap = static_cast<uint8_t>(list_has_option(value, "novamap"));
      efi_spare_flag = 0;
      if (list_has_option(value, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
      // Tested last, so the "no_" form wins within one value, whatever the order.
      if (list_has_option(value, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
      if (list_has_option(value, "debug")) stub_loglevel = 10;
    } else if (strcmp(name, "video") == 0 && value != nullptr && strncmp(value, "efifb:", 6) == 0) {
      parse_graphics_options(value + 6);
    }
  }

  // name and value point into the copy, so nothing may keep them beyond here; the graphics parser
  // stores only numbers.
  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

int efi_spare_flag_clear() { return efi_spare_flag == 0 ? 1 : 0; }

}  // namespace efi
