// Console output: UTF-8 to UTF-16 conversion, chunking, CR LF, malformed
// input, level filtering and truncation, as the firmware's console sees it.
#include "efi/console.h"

#include <string>

#include "tests/host/efi/stub_fixture.h"

namespace {

using console_test = stub_test;

// Sends text through the console writer and the levelled logger and reads back what reached the
// fake firmware's OutputString. The writer is tested first by itself (decoding, CR before LF,
// chunk sizes, a failing call), then stub_log with its filter, prefix, formatting and length
// limit. The fake gathers calls until clear_output, so tests with several cases clear it between
// them. Joining the calls lets a text be compared however it was split into chunks.
std::u16string all_units(const fake::firmware &fw) {
  std::u16string all;
  for (const auto &call : fw.output_calls()) all += call;
  return all;
}

// CR is put before every LF even if one is already there, so "\r\n" becomes CR CR LF. After a
// rejected lead byte decoding resumes at the very next byte, which is why "\xc3(" keeps its
// parenthesis.
TEST_F(console_test, Utf8ToUtf16) {
  struct row {
    const char *text;
    std::u16string units;
  };
  // Example of a surrogate pair: f0 9f 98 80 is U+1F600; less 0x10000 that is 0xf600, whose upper
  // ten bits 0x3d give d83d and lower ten bits 0x200 give de00.
  const row rows[] = {
      {"a\nb", u"a\r\nb"},
      {"\r\n", u"\r\r\n"},
      {"\n\n", u"\r\n\r\n"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},  // U+10FFFF
      // Rejected sequences: each byte stands for itself (Latin-1).
      {"\xc0\x80", u"\u00c0\u0080"},                        // overlong
      {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},              // overlong three-byte
      {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},    // overlong four-byte
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},              // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},    // above U+10FFFF
      {"\xc3(", u"\u00c3("},
      {"\xc3", u"\u00c3"},                                  // cut by the end of the text
      {"\xe2\x82", u"\u00e2\u0082"},
      {"\x80" "a", u"\u0080a"},                             // a lone continuation byte
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},  // five leading ones
      {"\xff", u"\u00ff"},
      {"\xc3\xa9\xc3", u"\u00e9\u00c3"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    fw.clear_output();
    efi::console_write_utf8(r.text);
    EXPECT_EQ(all_units(fw), r.units);
  }
}

TEST_F(console_test, EmptyTextMakesNoCall) {
  efi::console_write_utf8("");
  EXPECT_EQ(fw.calls(fake::service::OutputString), 0u);
}

TEST_F(console_test, LongTextGoesOutInChunks) {
  efi::console_write_utf8(std::string(300, 'x').c_str());
  // A chunk is sent once it holds 126 units: 126 + 126 + 48 = 300.
  ASSERT_EQ(fw.output_calls().size(), 3u);
  EXPECT_EQ(fw.output_calls()[0].size(), 126u);
  EXPECT_EQ(fw.output_calls()[1].size(), 126u);
  EXPECT_EQ(fw.output_calls()[2].size(), 48u);
}

// A CR LF pair or a surrogate pair that starts at unit 125 still goes into
// the same chunk: no chunk exceeds 127 units, and nothing is lost.
TEST_F(console_test, ChunksHoldAtMost127Units) {
  // These lengths move the two-unit tails across the chunk limit, from well before it to just past
  // it.
  for (int offset = 120; offset < 130; ++offset) {
    for (const char *tail : {"\n", "\xf0\x9f\x98\x80", "\xc3\xa9"}) {
      SCOPED_TRACE(testing::Message() << offset << " " << tail);
      fw.clear_output();
      const std::string text = std::string(offset, 'x') + tail + std::string(200, 'y') + tail;
      efi::console_write_utf8(text.c_str());
      for (const auto &call : fw.output_calls()) EXPECT_LE(call.size(), 127u);
      // The comparison is with the original text, so plain_output has to undo the CR LF and UTF-16
      // conversions.
      EXPECT_EQ(fw.plain_output(), text);
    }
  }
  fw.clear_output();
  efi::console_write_utf8((std::string(125, 'x') + "\n").c_str());
  ASSERT_EQ(fw.output_calls().size(), 1u);
  EXPECT_EQ(fw.output_calls()[0].size(), 127u);
}

TEST_F(console_test, FailedOutputLosesOnlyItsChunk) {
  fw.fail(fake::service::OutputString, 1, EFI_DEVICE_ERROR);
  // The 126 letters fill the first chunk, whose call fails; "bc" must still go out in a second
  // call.
  efi::console_write_utf8((std::string(126, 'a') + "bc").c_str());
  EXPECT_EQ(fw.calls(fake::service::OutputString), 2u);
  EXPECT_EQ(fw.output(), "bc");
}

TEST_F(console_test, LevelFilter) {
  struct row {
    // A levelled message is shown only if its level is strictly below this: level 0 appears at 1
    // but not at 0. Messages without a level appear from 0 upward, and -1 silences everything.
    int32_t loglevel;
    const char *message;
    bool shown;
    // Whether "EFI stub: " comes first. The 'c' marker is removed but brings no prefix, like a
    // plain message; '8' is no level, so its marker is printed as text.
    bool prefixed;
  };
  const row rows[] = {
      {7, STUB_DEBUG "d\n", false, false},
      {7, STUB_INFO "i\n", true, true},
      {7, STUB_WARNING "w\n", true, true},
      {7, STUB_ERROR "e\n", true, true},
      {4, STUB_WARNING "w\n", false, false},
      {4, STUB_INFO "i\n", false, false},
      {4, STUB_ERROR "e\n", true, true},
      {10, STUB_DEBUG "d\n", true, true},
      {10, "\x01" "0zero\n", true, true},
      {1, "\x01" "0zero\n", true, true},
      {0, "\x01" "0zero\n", false, false},
      {4, "plain\n", true, false},
      {7, "plain\n", true, false},
      {10, "plain\n", true, false},
      {0, "plain\n", true, false},
      {4, "\x01" "cbare\n", true, false},
      {0, "\x01" "8eight\n", true, false},
      {-1, STUB_ERROR "e\n", false, false},
      {-1, "plain\n", false, false},
      {-1, "\x01" "cbare\n", false, false},
      {-1, "\x01" "8eight\n", false, false},
  };
  for (const row &r : rows) {
    // The + 1 keeps the marker byte out of the trace; a plain message just loses its first letter
    // there.
    SCOPED_TRACE(testing::Message() << r.loglevel << " " << r.message + 1);
    fw.clear_output();
    efi::stub_loglevel = r.loglevel;
    const int32_t result = efi::stub_log(r.message);
    if (!r.shown) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(fw.output_calls().empty());
      continue;
    }
    std::string body = r.message;
    // Only the two marker bytes go. The "ERROR: " text that STUB_ERROR adds stays in the body and
    // counts in the result.
    if (body[0] == '\x01' && ((body[1] >= '0' && body[1] <= '7') || body[1] == 'c')) body = body.substr(2);
    EXPECT_EQ(result, static_cast<int32_t>(body.size()));
    EXPECT_EQ(fw.plain_output(), (r.prefixed ? "EFI stub: " : "") + body);
    // The prefix and the message are separate calls.
    EXPECT_EQ(fw.output_calls().size(), r.prefixed ? 2u : 1u);
  }
}

TEST_F(console_test, MessageMarkerBytesReachTheConsoleWhenNotALevel) {
  efi::stub_log("\x01" "8eight");
  EXPECT_EQ(fw.output_calls().at(0), u"\u00018eight");
  fw.clear_output();
  // A marker byte at the very end of the text has no level after it and is printed as it is.
  efi::stub_log("\x01");
  EXPECT_EQ(fw.output_calls().at(0), u"\u0001");
}

TEST_F(console_test, MessagesAreFormatted) {
  // The result is the length of the formatted text, without level marker or prefix; the - 1 below
  // takes off the terminating zero that sizeof counts.
  EXPECT_EQ(efi::stub_log(STUB_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", 0x80004000u,
                          0x80200000u),
            static_cast<int32_t>(sizeof "Free memory starts at 0x80004000, setting kernel_base to 0x80200000\n" - 1));
  EXPECT_EQ(fw.plain_output(), "EFI stub: Free memory starts at 0x80004000, setting kernel_base to 0x80200000\n");
}

TEST_F(console_test, LongMessagesAreCut) {
  const std::string exact(255, 'm');
  // 255 characters is the longest message that passes whole.
  EXPECT_EQ(efi::stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(fw.output(), exact);

  fw.clear_output();
  const std::string longer = std::string(255, 'm') + "n\n";
  // Past the limit the result is -1 instead of a length. The message's own newline is cut off with
  // the rest, so the truncation note supplies one.
  EXPECT_EQ(efi::stub_log("%s", longer.c_str()), -1);
  EXPECT_EQ(fw.plain_output(), exact + "[Message truncated]\n");

  fw.clear_output();
  EXPECT_EQ(efi::stub_log(STUB_ERROR "%s\n", std::string(300, 'e').c_str()), -1);
  // "ERROR: " takes 7 of the 255 characters, leaving 248 for the argument; "EFI stub: " is written
  // separately and takes none.
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: " + std::string(255 - 7, 'e') + "[Message truncated]\n");
}

TEST_F(console_test, RejectedMessagesAreNotFormatted) {
  // A %s of a wild pointer would crash if the rejected message were formatted.
  EXPECT_EQ(efi::stub_log(STUB_DEBUG "%s\n", reinterpret_cast<const char *>(16)), 0);
  EXPECT_TRUE(fw.output_calls().empty());
}

}  // namespace
