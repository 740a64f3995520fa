// Load options to command line, and the options that the stub obeys.
#include "efi/options.h"

#include <cstring>
#include <optional>
#include <string>

#include "efi/graphics_options.h"
#include "tests/host/efi/stub_fixture.h"

namespace {

// Checks how UTF-16 load options become an allocated UTF-8 command line, and how such a line is
// parsed into the stub's global flags. The conversion tests go mostly through convert(), which
// checks size and memory type and then frees the line, so that one test can convert several inputs
// in a row. The parsing tests compare the efi globals with expected values; these globals outlive
// a parse, so they are reset between lines. The last tests call the helpers for splitting, list
// lookup, blanks and the spare flag directly, without a firmware fixture.
class options_cmdline_test : public stub_test {
 protected:
  // Converts the fake's current load options; frees the line again.
  std::optional<std::string> convert(uint32_t *size_out = nullptr) {
    // Starts at an implausible value, so that a size the call never stores fails the check below.
    uint32_t size = 0xdeadbeef;
    char *line = efi::load_options_to_cmdline(fw.loaded_image(), &size);
    // nullopt compares unequal to every string, even "", so a failed conversion can't pass for an
    // empty line.
    if (line == nullptr) return std::nullopt;
    std::string text(line);
    EXPECT_EQ(size, text.size() + 1) << "size counts the stored bytes and the NUL";
    // The line must be the only allocation left; a temporary buffer that was not freed would show
    // up here.
    const auto live = fw.live_allocations();
    EXPECT_EQ(live.size(), 1u);
    if (!live.empty()) {
      EXPECT_EQ(live[0].memory_type, EfiLoaderData);
    }
    // The text was copied above. Without this free the next convert() in the same test would count
    // two live allocations.
    EXPECT_EQ(fw.system_table()->BootServices->FreePool(line), EFI_SUCCESS);
    if (size_out) *size_out = size;
    return text;
  }
};

// "quiet efi=debug" has 15 characters, so the size with the NUL is 16.
TEST_F(options_cmdline_test, EndsAtLineFeedOrNul) {
  fw.set_load_options(u"quiet efi=debug\nmore");
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "quiet efi=debug");
  EXPECT_EQ(size, 16u);
  // The explicit length keeps the units after the embedded NUL; built from the bare literal, the
  // string would end at "ab" and prove nothing.
  fw.set_load_options(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(convert(), "ab");
}

// With nothing to convert, the result is still an allocated line of one byte, the NUL, and not
// null.
TEST_F(options_cmdline_test, NoOptionsGiveTheEmptyLine) {
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "");  // LoadOptions NULL
  EXPECT_EQ(size, 1u);
  fw.set_load_options_bytes({});
  EXPECT_EQ(convert(&size), "");
  fw.set_load_options_bytes({'a'});  // no whole unit
  EXPECT_EQ(convert(&size), "");
  EXPECT_EQ(size, 1u);
  fw.set_load_options_bytes({'a', 0, 'b'});  // an odd last byte is ignored
  EXPECT_EQ(convert(), "a");
}

// The three characters take 2, 3 and 4 bytes, which with the NUL makes 10. An unpaired surrogate
// inside the text becomes U+FFFD (ef bf bd), and the text after it is kept.
TEST_F(options_cmdline_test, Utf16BecomesUtf8) {
  fw.set_load_options(u"\u00e9\u20ac\U0001F600");
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(size, 10u);
  fw.set_load_options(u"a\xdc00z");
  EXPECT_EQ(convert(), "a\xef\xbf\xbdz");
  fw.set_load_options(u"a\xd800z");
  EXPECT_EQ(convert(), "a\xef\xbf\xbdz");
  // A high surrogate as the very last unit is dropped; so is one at the end
  // of the text, whose replacement the formatter leaves out.
  fw.set_load_options(u"ab\xd800", false);
  EXPECT_EQ(convert(), "ab");
  fw.set_load_options(u"ab\xd800");
  EXPECT_EQ(convert(), "ab");
}

TEST_F(options_cmdline_test, OptionsWithoutTerminatorAreReadWithinTheirSize) {
  // The buffer has exactly the options' size: reading past it is caught.
  fw.set_load_options(u"nokaslr \u00e9", false);
  EXPECT_EQ(convert(), "nokaslr \xc3\xa9");
  // A complete surrogate pair in the last two units is kept, unlike a lone high surrogate there.
  fw.set_load_options(u"x\U0001F600", false);
  EXPECT_EQ(convert(), "x\xf0\x9f\x98\x80");
}

TEST_F(options_cmdline_test, TooLongLinesAreCutAtABlank) {
  struct row {
    std::u16string options;
    // Bytes of the converted line, without the NUL.
    size_t kept;
    int cut_reported;  // -1: no error line
  };
  const std::u16string letters600(600, u'a');
  // At most 1023 bytes fit beside the NUL. 1000 + 1 + 22 = 1023 is kept whole, while 1000 + 1 + 23
  // = 1024 is cut back to the blank at 1000. A blank inside quotes is no place to cut, so the
  // quoted row loses everything, as does a long line without a blank.
  const row rows[] = {
      {std::u16string(1100, u'a'), 0, 0},
      {letters600 + u" " + letters600, 600, 600},
      {u"\"" + std::u16string(500, u'a') + u" " + std::u16string(600, u'b') + u"\"", 0, 0},
      {std::u16string(1023, u'a'), 1023, -1},
      {std::u16string(1000, u'a') + u" " + std::u16string(23, u'b'), 1000, 1000},
      {std::u16string(1000, u'a') + u" " + std::u16string(22, u'b'), 1023, -1},
      {std::u16string(1022, u'a') + u"\u00e9", 0, 0},  // the two-byte character reaches 1024
      {u"a b\tc" + std::u16string(1100, u'd'), 3, 3},     // a tab is a blank too
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kept " << r.kept);
    fw.clear_output();
    fw.set_load_options(r.options);
    const auto line = convert();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), r.kept);
    // Cutting the UTF-16 text at a byte count works because the kept part is plain ASCII in each
    // row, one unit per byte.
    EXPECT_EQ(*line, fake::utf16_to_utf8(r.options.substr(0, r.kept)));
    if (r.cut_reported < 0) {
      EXPECT_EQ(fw.output(), "");
    } else {
      EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Command line is too long: truncated to " +
                                       std::to_string(r.cut_reported) + " bytes\n");
    }
  }
}

// Calls the function directly, since convert() would hide the size: on failure it stays at 77, and
// no message is printed.
TEST_F(options_cmdline_test, FailedAllocationGivesNull) {
  fw.set_load_options(u"quiet");
  fw.fail(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  uint32_t size = 77;
  EXPECT_EQ(efi::load_options_to_cmdline(fw.loaded_image(), &size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fw.output(), "");
}

// --- Option flags -------------------------------------------------------------

struct flags {
  // The defaults are what a reset followed by a line without options must give, so a table row
  // names only what differs.
  int32_t loglevel = 7;
  uint8_t nokaslr = 1, noinitrd = 0, novamap = 0, pci_dma = 0, spare = 0;
  // Compares every member, so a row also fails when an option changes a flag it should leave
  // alone.
  bool operator==(const flags &) const = default;
};

// Values are matched to the members by position; two swapped uint8_t flags would still compile.
flags current_flags() {
  return flags{efi::stub_loglevel, efi::opt_nokaslr, efi::opt_noinitrd, efi::opt_novamap,
               efi::opt_disable_early_pci_dma, efi::efi_spare_flag};
}

// The unary plus promotes uint8_t to int; without it the flags would print as raw characters in a
// failure message.
std::ostream &operator<<(std::ostream &os, const flags &f) {
  return os << "loglevel " << f.loglevel << " nokaslr " << +f.nokaslr << " noinitrd " << +f.noinitrd << " novamap "
            << +f.novamap << " pci_dma " << +f.pci_dma << " spare " << +f.spare;
}

using options_test = stub_test;

TEST_F(options_test, Table) {
  struct row {
    const char *cmdline;
    flags expected;
    // Values set before the parse, to tell a flag that is cleared from one that is left alone.
    uint8_t spare_before = 0;
    uint8_t novamap_before = 0;
  };
  auto with = [](auto change) {
    flags f;
    change(f);
    return f;
  };
  // Order matters between arguments: the later of "quiet" and "efi=debug" sets the log level, and
  // a second efi= clears the novamap of the first but keeps pci_dma. Within one efi= value,
  // no_disable_early_pci_dma wins in either order. A bare "--" ends the parsing, but "--=1" does
  // not.
  const row rows[] = {
      {"", flags{}},
      {"   \t ", flags{}},
      {"quiet", with([](flags &f) { f.loglevel = 4; })},
      {"nokaslr=x", flags{}},
      {"noinitrd=0", with([](flags &f) { f.noinitrd = 1; })},
      {"NOINITRD Quiet", flags{}},  // names are case-sensitive
      {"efi=novamap,debug", with([](flags &f) { f.novamap = 1, f.loglevel = 10; })},
      {"efi=debugx", flags{}, 1, 1},  // clears novamap and the spare flag only
      {"efi=nodebug,novamapx", flags{}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", flags{}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", flags{}},
      {"efi=disable_early_pci_dma efi=debug", with([](flags &f) { f.pci_dma = 1, f.loglevel = 10; })},
      {"efi=novamap efi=debug", with([](flags &f) { f.loglevel = 10; })},
      {"quiet efi=debug", with([](flags &f) { f.loglevel = 10; })},
      {"efi=debug quiet", with([](flags &f) { f.loglevel = 4; })},
      {"efi", with([](flags &f) { f.novamap = 1, f.spare = 1; }), 1, 1},  // without a value: ignored
      {"efi=", flags{}, 1, 1},  // an empty value clears novamap and the spare flag
      {"-- quiet", flags{}},
      {"--=1 quiet", with([](flags &f) { f.loglevel = 4; })},
      {"noinitrd -- quiet", with([](flags &f) { f.noinitrd = 1; })},
      {"\"efi=novamap\"", with([](flags &f) { f.novamap = 1; })},
      {"efi=\"novamap\"", with([](flags &f) { f.novamap = 1; })},
      {"efi=\"novamap,debug\"", with([](flags &f) { f.novamap = 1, f.loglevel = 10; })},
      {"a\"b quiet\"c", flags{}},  // the blank inside quotes joins one argument
      {"root=/dev/vda quiet  rw", with([](flags &f) { f.loglevel = 4; })},
      {"ro\xa0quiet", with([](flags &f) { f.loglevel = 4; })},  // 0xa0 is a blank
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.cmdline);
    // The reset comes before the two presets, or it would overwrite them.
    reset_stub_globals();
    efi::efi_spare_flag = r.spare_before;
    efi::opt_novamap = r.novamap_before;
    std::string line = r.cmdline;
    ASSERT_EQ(efi::parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_flags(), r.expected);
    EXPECT_EQ(line, r.cmdline) << "the command line itself is never modified";
    EXPECT_EQ(fw.leak_report(), "") << "the working copy is freed";
  }
}

// Items without an efifb mode stand ahead of the resolution and must not keep it from being
// obeyed. On its own, "video=efifb" requests nothing.
TEST_F(options_test, VideoItemsReachTheGraphicsRequest) {
  ASSERT_EQ(efi::parse_stub_options("video=efifb:list"), EFI_SUCCESS);
  EXPECT_EQ(efi::graphics_request.option, efi::graphics_list);
  reset_stub_globals();
  ASSERT_EQ(efi::parse_stub_options("video=efifb video video=vesafb:list video=efifb:1024x768"), EFI_SUCCESS);
  EXPECT_EQ(efi::graphics_request.option, efi::graphics_resolution);
  EXPECT_EQ(efi::graphics_request.mode_or_width, 1024u);
  reset_stub_globals();
  ASSERT_EQ(efi::parse_stub_options("video=efifb"), EFI_SUCCESS);
  EXPECT_EQ(efi::graphics_request.option, efi::graphics_none);
}

// 1017 + 6 = 1023 bytes are parsed whole. With 1018 + 6 = 1024 the last argument becomes "quie",
// which matches no option. The reset between the two keeps the first result from showing in the
// second.
TEST_F(options_test, OnlyTheFirst1023BytesAreParsed) {
  std::string line = std::string(1017, 'a') + " quiet";  // "quiet" ends at byte 1023
  ASSERT_EQ(efi::parse_stub_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(efi::stub_loglevel, 4);
  reset_stub_globals();
  line = std::string(1018, 'a') + " quiet";  // its last letter is cut off
  ASSERT_EQ(efi::parse_stub_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(efi::stub_loglevel, 7);
}

// A null line succeeds without allocating, so the first AllocatePool call, made to fail below, is
// the working copy of the second line. No option may take effect then.
TEST_F(options_test, NullLineAndFailedCopy) {
  EXPECT_EQ(efi::parse_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.calls(fake::service::AllocatePool), 0u);
  fw.fail(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi::parse_stub_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current_flags(), flags{});
}

TEST(options_split_argument_test, Table) {
  struct row {
    const char *argument;
    const char *name;
    const char *value;  // nullptr: none
    const char *rest;
  };
  // A leading '=' belongs to the name. Quotes around the whole argument or around the value are
  // dropped, those further inside stay: a=x"b c" keeps both. In "a="b"" the value part "b"" loses
  // its first and last quote, which leaves b".
  const row rows[] = {
      {"quiet", "quiet", nullptr, ""},
      {"quiet  next", "quiet", nullptr, "next"},
      {"a=b c", "a", "b", "c"},
      {"a=b=c", "a", "b=c", ""},
      {"a=", "a", "", ""},
      {"=quiet", "=quiet", nullptr, ""},
      {"=a=b", "=a", "b", ""},
      {"\"efi=novamap\"", "efi", "novamap", ""},
      {"efi=\"novamap,debug\" x", "efi", "novamap,debug", "x"},
      {"\"a b\" c", "a b", nullptr, "c"},
      {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
      {"a=\"b c\" d", "a", "b c", "d"},
      {"a=x\"b c\" d", "a", "x\"b c\"", "d"},
      {"\"a=\"b\"\" c", "a", "b\"", "c"},
      {"a=\"", "a", "", ""},
      {"\"", "", nullptr, ""},
      {"\"\" x", "", nullptr, "x"},
      {"a\tb", "a", nullptr, "b"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.argument);
    // A writable copy, because the argument is split in place; the three pointers are compared
    // while it is still alive.
    std::string text = r.argument;
    char *name = nullptr;
    // Not null at the start, so the rows without a value prove that the call stores null.
    char *value = reinterpret_cast<char *>(1);
    const char *rest = efi::split_argument(text.data(), &name, &value);
    EXPECT_STREQ(name, r.name);
    if (r.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, r.value);
    }
    EXPECT_STREQ(rest, r.rest);
  }
}

TEST(options_list_has_option_test, Table) {
  struct row {
    const char *list;
    const char *word;
    int expected;
  };
  // A word matches only as a whole item between commas: "nodebug,debugx" holds no "debug". Empty
  // items are allowed.
  const row rows[] = {
      {",novamap", "novamap", 1}, {"novamapx", "novamap", 0}, {"", "novamap", 0},
      {"debug", "debug", 1},      {"a,debug,b", "debug", 1},  {"nodebug,debugx", "debug", 0},
      {"debug,", "debug", 1},     {",,", "debug", 0},         {"deb", "debug", 0},
  };
  for (const row &r : rows) EXPECT_EQ(efi::list_has_option(r.list, r.word), r.expected) << r.list;
}

// Seven blanks, 0xa0 among them, precede the x. In the second text the NUL at index 2 ends the
// scan.
TEST(options_skip_blanks_test, StopsAtNulAndNonBlanks) {
  char text[] = " \t\n\v\f\r\xa0x ";
  EXPECT_EQ(efi::skip_blanks(text), text + 7);
  char empty[] = "  ";
  EXPECT_EQ(efi::skip_blanks(empty), empty + 2);
}

// The call returns 1 when the flag was already 0, and 0 when it was 1.
TEST(options_spare_flag_test, Clear) {
  efi::efi_spare_flag = 0;
  EXPECT_EQ(efi::efi_spare_flag_clear(), 1);
  efi::efi_spare_flag = 1;
  EXPECT_EQ(efi::efi_spare_flag_clear(), 0);
  // No fixture resets the globals for this test, so it leaves the flag at 0 itself.
  efi::efi_spare_flag = 0;
}

}  // namespace
