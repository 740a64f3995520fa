// libFuzzer target: load options to the command line, and option parsing.
//
// Input: 4 control bytes, then the load options as raw bytes (UTF-16LE
// units; an odd last byte is part of LoadOptionsSize).  Control byte 0:
// bit 0 fails the command line's allocation, bit 1 the options copy's;
// byte 1 bit 0: LoadOptions NULL.
//
// Oracles beyond the sanitizers:
//   - the command line is the load options' UTF-8 (U+FFFD for a lone
//     surrogate) up to the first NUL or line feed, cut at the last blank
//     outside quotes within 1024 bytes with the error line when longer;
//     the size counts the NUL and, at most, a dropped unpaired high
//     surrogate's three bytes;
//   - for a command line without double quotes the flags and the log level
//     are those of a plain blank-separated reading of the arguments;
//   - parsing leaves the command line unchanged, a failed allocation leaves
//     every flag as it was, and nothing but the command line stays
//     allocated.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/options.h"
#include "tests/fuzz/efi/fuzz_support.h"
#include "tests/host/fake_firmware/fake_firmware.h"

namespace {

using fake::append_utf8;
using fake::service;

bool is_blank(uint8_t c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xa0; }

// The load options as UTF-8 up to the first NUL or line feed, without any
// length limit; a high surrogate as the very last unit is dropped.  Where
// the U+FFFD of an unpaired high surrogate ends is noted in *high_ends: the
// formatter leaves such a character out when it ends exactly where the
// command line does.
std::string full_conversion(const uint8_t *bytes, size_t size, std::vector<size_t> *high_ends) {
  std::string out;
  const size_t units = size / 2;
  auto unit = [&](size_t i) -> uint32_t { return bytes[2 * i] | static_cast<uint32_t>(bytes[2 * i + 1]) << 8; };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u == 0 || u == 0x0a) break;
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 == units) break;
      const uint32_t next = unit(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
        ++i;
        continue;
      }
      append_utf8(out, 0xfffd);
      high_ends->push_back(out.size());
      continue;
    }
    append_utf8(out, u >= 0xdc00 && u <= 0xdfff ? 0xfffd : u);
  }
  return out;
}

struct flags {
  uint8_t nokaslr, noinitrd, novamap, disable_pci_dma, spare;
  int32_t loglevel;
  bool operator==(const flags &) const = default;
};

flags current_flags() {
  return {efi::opt_nokaslr, efi::opt_noinitrd, efi::opt_novamap, efi::opt_disable_early_pci_dma, efi::efi_spare_flag,
          efi::stub_loglevel};
}

bool lists(const std::string &list, const char *word) {
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    if (list.compare(at, comma == std::string::npos ? std::string::npos : comma - at, word) == 0) return true;
    if (comma == std::string::npos) return false;
    at = comma + 1;
  }
}

// The flags after parsing a command line without double quotes: arguments
// are runs of non-blank bytes, the first '=' after an argument's first byte
// ends its name.
flags plain_reading(const std::string &line, flags f) {
  size_t at = 0;
  const std::string text = line.substr(0, 1023);
  while (at < text.size()) {
    while (at < text.size() && is_blank(static_cast<uint8_t>(text[at]))) ++at;
    if (at >= text.size()) break;
    size_t end = at;
    while (end < text.size() && !is_blank(static_cast<uint8_t>(text[end]))) ++end;
    const std::string argument = text.substr(at, end - at);
    at = end;
    const size_t equals = argument.find('=', 1);
    const std::string name = argument.substr(0, equals);
    const bool has_value = equals != std::string::npos;
    const std::string value = has_value ? argument.substr(equals + 1) : std::string();
    if (name == "--" && !has_value) break;
    if (name == "nokaslr") {
      f.nokaslr = 1;
    } else if (name == "quiet") {
      f.loglevel = 4;
    } else if (name == "noinitrd") {
      f.noinitrd = 1;
    } else if (name == "efi" && has_value) {
      f.novamap = lists(value, "novamap") ? 1 : 0;
      f.spare = 0;
      if (lists(value, "disable_early_pci_dma")) f.disable_pci_dma = 1;
      if (lists(value, "no_disable_early_pci_dma")) f.disable_pci_dma = 0;
      if (lists(value, "debug")) f.loglevel = 10;
    }
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  const fuzz::control c(data, size, 4);
  fuzz::reset_stub_globals();
  fake::config cfg;
  cfg.arena_pages = 256;
  fake::firmware fw(cfg);
  fw.install();
  const std::vector<uint8_t> options(c.payload(), c.payload() + c.payload_size());
  fw.set_load_options_bytes(options);
  if (c.byte(1) & 1) fw.loaded_image()->LoadOptions = nullptr;
  if (c.byte(0) & 1) fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  if (c.byte(0) & 2) fw.fail(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);

  uint32_t line_size = 0xdeadbeef;
  char *line = efi::load_options_to_cmdline(fw.loaded_image(), &line_size);
  if (c.byte(0) & 1) {
    fuzz::require(line == nullptr, "a failed allocation gives no command line");
    fuzz::require(fw.leak_report().empty(), "nothing allocated after a failed conversion", fw.leak_report());
    return 0;
  }
  fuzz::require(line != nullptr, "a command line");
  const std::string text(line);
  fuzz::require(line_size >= 1 && line_size <= 1024, "size within 1 .. 1024", std::to_string(line_size));
  fuzz::require(text.size() + 1 == line_size || text.size() + 4 == line_size, "size counts the NUL",
                std::to_string(text.size()) + " / " + std::to_string(line_size));

  std::vector<size_t> high_ends;
  const std::string full = fw.loaded_image()->LoadOptions == nullptr
                               ? std::string()
                               : full_conversion(options.data(), options.size(), &high_ends);
  // What the conversion measured, as the allocation (measured length + 1)
  // tells: the text, or the text and an unpaired high surrogate that the
  // formatter left out because its three bytes end exactly there.
  const auto allocated = fw.live_allocations();
  fuzz::require(allocated.size() == 1 && allocated[0].address == reinterpret_cast<uintptr_t>(line) &&
                    allocated[0].memory_type == EfiLoaderData,
                "the command line is the only allocation", fw.leak_report());
  const size_t measured = allocated[0].size - 1;
  fuzz::require(measured <= full.size(), "no more measured than converted");
  const std::string counted = full.substr(0, measured);
  const bool dropped_high = text.size() + 3 == measured &&
                            std::find(high_ends.begin(), high_ends.end(), measured) != high_ends.end();
  fuzz::require(text == counted || (dropped_high && counted.compare(0, text.size(), text) == 0),
                "the command line is the converted load options");
  const std::string output = fw.plain_output();
  const bool cut = counted.size() != full.size();
  const std::string cut_line =
      "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(counted.size()) + " bytes\n";
  if (cut) {
    fuzz::require(full.size() >= 1024, "only a long command line is cut");
    fuzz::require(output == cut_line, "the cut is reported", output);
    fuzz::require(counted.empty() || is_blank(static_cast<uint8_t>(full[counted.size()])), "cut before a blank");
  } else {
    fuzz::require(full.size() <= 1023, "a long command line is cut");
    fuzz::require(output.empty(), "no line without a cut", output);
  }

  const flags before = current_flags();
  const EFI_STATUS status = efi::parse_stub_options(line);
  fuzz::require(std::strcmp(line, text.c_str()) == 0, "parsing leaves the command line alone");
  if (c.byte(0) & 2) {
    fuzz::require(status == EFI_OUT_OF_RESOURCES, "a failed copy returns its status");
    fuzz::require(current_flags() == before, "a failed copy changes no flag");
  } else {
    fuzz::require(status == EFI_SUCCESS, "parsing succeeds");
    if (text.find('"') == std::string::npos)
      fuzz::require(current_flags() == plain_reading(text, before), "flags as the arguments give them");
    const int32_t level = efi::stub_loglevel;
    fuzz::require(level == 7 || level == 4 || level == 10, "a log level the options can set");
  }
  const auto live = fw.live_allocations();
  fuzz::require(live.size() == 1 && live[0].address == reinterpret_cast<uintptr_t>(line),
                "only the command line stays allocated", fw.leak_report());
  fuzz::reset_stub_globals();
  return 0;
}
