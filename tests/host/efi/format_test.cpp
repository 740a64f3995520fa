// The bounded formatter: a table of format, arguments, buffer size, stored
// bytes and result.  Every buffer is allocated with exactly its size, so a
// store at or beyond it is caught by AddressSanitizer.
#include "efi/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// Each row pairs its expected text and result with a closure that makes the call, so Table can run
// it at the row's own size and EverySizeIsBounded can run it again at other sizes.
struct format_case {
  const char *text;  // the call, for failure messages
  uint32_t size;
  // Held as a std::string because the output may contain a NUL of its own: "a%cb" with 0 stores
  // three bytes, and a C string would end after the first.
  std::string stored;  // the bytes before the terminating NUL
  int32_t result;
  std::function<int32_t(char *, uint32_t)> run;
};

// `stored` must be a string literal, since sizeof measures its array and so keeps embedded NULs.
// The lambda captures nothing and evaluates the arguments again on each run, so a row can name
// constants at namespace scope but not local variables.
#define CASE(size, stored, result, ...)                                                \
  format_case {                                                                       \
    #__VA_ARGS__, size, std::string(stored, sizeof(stored) - 1), result,              \
        [](char *b, uint32_t n) { return efi::snprintf(b, n, __VA_ARGS__); }          \
  }

// One character of each UTF-8 length: 1, 2, 3 and 4 bytes, the last from a surrogate pair, 10
// bytes in total. A precision of 5 therefore gives 3 bytes, because the third character would need
// bytes 4 to 6.
const char16_t mixed[] = {u'a', 0xe9, 0x20ac, 0xd83d, 0xde00, 0};
// A surrogate half without its partner is written as U+FFFD, three bytes, and the 'A' after it
// must survive, which gives 4 bytes for both of these strings.
const char16_t lone_low[] = {0xdc00, u'A', 0};
const char16_t lone_high[] = {0xd800, u'A', 0};
// The two-byte character falls on offsets 2 and 3. Size 5 holds it with the NUL, while size 4 has
// one byte free before the NUL and must leave it out.
const char16_t ab_e_acute[] = {u'a', u'b', 0xe9, 0};
// Null is printed as "(null)", which needs six bytes: a precision of 6 shows it whole, and 5 shows
// nothing rather than a part.
const char *const null_string = nullptr;
const char16_t *const null_utf16 = nullptr;

// The result is the length of the full output even when the buffer cuts it, so "abc" gives 3 at
// size 1. Rows of size 64 also feed EverySizeIsBounded, which takes their output as complete, so a
// new row of that size must produce fewer than 64 bytes.
std::vector<format_case> cases() {
  return {
      // Sizes and the bounded store.
      CASE(0, "", 3, "abc"),
      CASE(1, "", 3, "abc"),
      CASE(2, "a", 3, "abc"),
      CASE(4, "abc", 3, "abc"),
      // Signed decimal, flags, width and precision.
      CASE(64, "-42", 3, "%d", -42),
      CASE(64, "   42", 5, "%5d", 42),
      CASE(64, "42   |", 6, "%-5d|", 42),
      CASE(64, "-0042", 5, "%05d", -42),
      CASE(64, "+42", 3, "%+d", 42),
      CASE(64, "+0003", 5, "%+05d", 3),
      CASE(64, " 42", 3, "% d", 42),
      CASE(64, "+42", 3, "%+ d", 42),
      CASE(64, "007", 3, "%.3d", 7),
      CASE(64, "     007", 8, "%08.3d", 7),
      CASE(64, "42    ", 6, "%*d", -6, 42),
      CASE(64, "42    ", 6, "%-*d", 6, 42),
      CASE(64, "42    ", 6, "%-*d", -6, 42),
      CASE(64, "  007", 5, "%*.*d", 5, 3, 7),
      CASE(64, "7", 1, "%.*d", -3, 7),
      // Zero and precision 0.
      CASE(64, "", 0, "%.0d", 0),
      CASE(64, "", 0, "%.0u", 0),
      CASE(64, "", 0, "%.0hhu", 0),
      CASE(64, "24", 2, "%.0hhu", 24),
      CASE(64, "0", 1, "%d", 0),
      CASE(64, "+", 1, "%+.0d", 0),
      CASE(64, "   ", 3, "%3.0d", 0),
      // Widths of the arguments.
      CASE(64, "-56", 3, "%hhd", 200),
      CASE(64, "1", 1, "%hu", 65537),
      CASE(64, "-1", 2, "%hd", 0xffff),
      CASE(64, "4294967295", 10, "%u", 0xffffffffu),
      CASE(64, "4294967295", 10, "%lu", 0xffffffffu),
      CASE(64, "-2147483648", 11, "%ld", INT32_MIN),
      CASE(64, "-9223372036854775808", 20, "%lld", INT64_MIN),
      CASE(64, "18446744073709551615", 20, "%llu", UINT64_MAX),
      CASE(64, "4294967296", 10, "%llu", 1ull << 32),
      CASE(64, "281474976710656", 15, "%llu", 1ull << 48),
      CASE(64, "10000", 5, "%u", 10000u),
      // Hexadecimal and octal.
      CASE(64, "ff", 2, "%x", 255),
      CASE(64, "FF", 2, "%X", 255),
      CASE(64, "0xff", 4, "%#x", 255),
      CASE(64, "0XFF", 4, "%#X", 255),
      CASE(64, "0x00001234", 10, "%#010x", 0x1234),
      CASE(64, "0x0", 3, "%#x", 0),
      CASE(64, "", 0, "%#.0x", 0),
      CASE(64, "1", 1, "%+x", 1),
      CASE(64, "1", 1, "% u", 1),
      CASE(64, "deadbeefcafe", 12, "%llx", 0xdeadbeefcafeull),
      CASE(64, "10", 2, "%o", 8),
      CASE(64, "010", 3, "%#o", 8),
      CASE(64, "010", 3, "%#.3o", 8),
      CASE(64, "00010", 5, "%#05o", 8),
      CASE(64, "0", 1, "%#o", 0),
      CASE(64, "0", 1, "%#.0o", 0),
      CASE(64, "1777777777777777777777", 22, "%llo", UINT64_MAX),
      CASE(64, "42", 2, "%#u", 42),
      // Pointers.
      CASE(64, "00001234", 8, "%p", reinterpret_cast<void *>(0x1234)),
      CASE(64, "0x00001234", 10, "%#p", reinterpret_cast<void *>(0x1234)),
      CASE(64, "1234", 4, "%.4p", reinterpret_cast<void *>(0x1234)),
      CASE(64, "0000001234", 10, "%010p", reinterpret_cast<void *>(0x1234)),
      CASE(64, "00001234", 8, "%llp", reinterpret_cast<void *>(0x1234)),
      // Strings.
      CASE(64, "abc", 3, "%.*s", -1, "abc"),
      CASE(64, "ab", 2, "%.*s", 2, "abc"),
      CASE(64, "  abc|", 6, "%5s|", "abc"),
      CASE(64, "abc  |", 6, "%-5s|", "abc"),
      CASE(64, "  abc", 5, "%05s", "abc"),
      CASE(64, "(null)", 6, "%s", null_string),
      CASE(64, "(null)", 6, "%.6s", null_string),
      CASE(64, "", 0, "%.5s", null_string),
      CASE(64, "(null)", 6, "%ls", null_utf16),
      CASE(64, "x", 1, "%hhsx", ""),
      // Characters.
      CASE(64, "A", 1, "%c", 0x141),
      CASE(64, "A", 1, "%.0c", 'A'),
      CASE(64, "    A", 5, "%05c", 'A'),
      CASE(64, "A    ", 5, "%-5c", 'A'),
      CASE(64, "a\0b", 3, "a%cb", 0),
      CASE(64, "\xc3\xa9", 2, "%lc", 0xe9),
      CASE(64, "", 0, "%lc", 0),
      CASE(64, "\xef\xbf\xbd", 3, "%lc", 0xd800),
      CASE(64, "\xef\xbf\xbd", 3, "%.1lc", 0xdc00),
      // UTF-16 strings: precision counts whole output characters.
      CASE(64, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, "%ls", mixed),
      CASE(64, "a\xc3\xa9", 3, "%.3ls", mixed),
      CASE(64, "a\xc3\xa9", 3, "%.5ls", mixed),
      CASE(64, "a\xc3\xa9\xe2\x82\xac", 6, "%.9ls", mixed),
      CASE(64, "a\xc3\xa9\xe2\x82\xac", 6, "%.6ls", mixed),
      CASE(64, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, "%.10ls", mixed),
      CASE(64, "\xef\xbf\xbd" "A", 4, "%ls", lone_low),
      CASE(64, "\xef\xbf\xbd" "A", 4, "%ls", lone_high),
      CASE(64, "", 0, "%.3ls", lone_high),  // a high surrogate with exactly 3 bytes left
      CASE(64, "  a\xc3\xa9", 5, "%5.3ls", mixed),
      // Multi-byte sequences are stored whole or not at all.
      CASE(4, "ab", 4, "%ls", ab_e_acute),
      CASE(5, "ab\xc3\xa9", 4, "%ls", ab_e_acute),
      CASE(3, "ab", 4, "%ls", ab_e_acute),
      CASE(9, "a\xc3\xa9\xe2\x82\xac", 10, "%ls", mixed),
      // '%' handling and unknown conversions end the output.
      CASE(64, "50% done", 8, "50%% done"),
      CASE(64, "50", 2, "50%5% done"),
      CASE(64, "abc", 3, "abc%"),
      CASE(64, "abc", 3, "abc%-08"),
      CASE(64, "x", 1, "x%qy"),
      CASE(64, "", 0, "%lh"),
      CASE(64, "", 0, "%zu", 1),
      CASE(64, "", 0, "%f", 1.0),
      CASE(64, "1 2", 3, "%d %d%n", 1, 2),
  };
}

// Takes the smaller of result and size - 1 as the length instead of stopping at the first NUL, so
// NULs inside the text stay visible. With result 4 and size 4 it returns three bytes, "ab" and a
// NUL, when a two-byte character did not fit. Size 0 returns early because size - 1 would wrap
// around.
std::string stored_text(const char *buffer, uint32_t size, int32_t result) {
  if (size == 0) return "";
  const uint32_t end = static_cast<uint32_t>(result) < size - 1 ? static_cast<uint32_t>(result) : size - 1;
  return std::string(buffer, end);
}

TEST(format_test, Table) {
  for (const format_case &c : cases()) {
    SCOPED_TRACE(testing::Message() << c.text << " size " << c.size);
    std::unique_ptr<char[]> buffer(new char[c.size]);
    // The fill is not NUL, so a terminator that the formatter failed to write cannot appear to be
    // there by chance.
    std::memset(buffer.get(), 0x7e, c.size);
    const int32_t result = c.run(buffer.get(), c.size);
    EXPECT_EQ(result, c.result);
    if (c.size == 0) continue;
    std::string stored = stored_text(buffer.get(), c.size, result);
    // A sequence that did not fit ends the text with a NUL in its place.
    if (c.stored.find('\0') == std::string::npos) stored = stored.c_str();
    EXPECT_EQ(stored, c.stored);
    // The terminator belongs right after the text if it fits, otherwise in the last byte: index 3
    // for "abc" at size 4, but index 1 at size 2.
    EXPECT_EQ(buffer[std::min<uint32_t>(static_cast<uint32_t>(result), c.size - 1)], '\0');
  }
}

// Every size from 0 to past the whole text: the result stays the full
// length and the stored text is the output's start.  For outputs without
// multi-byte sequences, each is exactly the first size - 1 bytes.
TEST(format_test, EverySizeIsBounded) {
  for (const format_case &c : cases()) {
    // Rows with small sizes are about one particular cut. The others fit in 64 bytes, so their run
    // at that size yields the whole text to compare with.
    if (c.size != 64) continue;
    std::unique_ptr<char[]> full(new char[64]);
    const int32_t length = c.run(full.get(), 64);
    const std::string whole = stored_text(full.get(), 64, length);
    const bool ascii = std::all_of(whole.begin(), whole.end(), [](char ch) { return (ch & 0x80) == 0; });
    // Size length + 1 is the first that holds the text and its NUL. One size more checks that a
    // spare byte changes nothing.
    for (uint32_t size = 0; size <= static_cast<uint32_t>(length) + 2; ++size) {
      SCOPED_TRACE(testing::Message() << c.text << " size " << size);
      std::unique_ptr<char[]> buffer(new char[size]);
      ASSERT_EQ(c.run(buffer.get(), size), length);
      if (size == 0) continue;
      const std::string stored = stored_text(buffer.get(), size, length);
      const std::string prefix = whole.substr(0, stored.size());
      if (ascii) {
        EXPECT_EQ(stored, prefix);
      } else {
        // A cut sequence leaves a NUL in its place.
        EXPECT_EQ(std::string(stored.c_str()), prefix.substr(0, std::strlen(stored.c_str())));
      }
    }
  }
}

// The base-10000 assembly of decimal digits against the C library.
TEST(format_test, DecimalDigitsOf64BitValues) {
  // The fixed values sit on both sides of a change in digit count or of a 16-, 32- or 48-bit
  // boundary, where a carry between groups of four digits would go wrong first.
  std::vector<uint64_t> values = {0, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000, 0xffffffffull,
                                  0x100000000ull, 0xffffffffffffull, 0x1000000000000ull, 9999999999999999999ull,
                                  10000000000000000000ull, UINT64_MAX - 1};
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The growing shift varies the magnitude: i = 0 keeps all 64 bits, while i = 63 leaves just 0
    // or 1. The generator starts from a fixed value, so a failure can be repeated.
    values.push_back(x >> (i % 64));
  }
  for (uint64_t v : values) {
    char ours[32], theirs[32];
    // The casts give each argument exactly the type that its ll conversion reads, since uint64_t
    // may be unsigned long on the host.
    efi::snprintf(ours, sizeof ours, "%llu|%lld|%llx|%llo", static_cast<unsigned long long>(v),
                  static_cast<long long>(v), static_cast<unsigned long long>(v), static_cast<unsigned long long>(v));
    std::snprintf(theirs, sizeof theirs, "%llu|%lld|%llx|%llo", static_cast<unsigned long long>(v),
                  static_cast<long long>(v), static_cast<unsigned long long>(v), static_cast<unsigned long long>(v));
    ASSERT_STREQ(ours, theirs) << v;
  }
}

TEST(format_test, ReadFmtIntAndDecimalGroups) {
  auto read = [](const char *format, int32_t star, const char **after) {
    // read_fmt_int takes a started argument list, which needs a real variadic call around it.
    // `star` is the one variable argument, there to be fetched when the format has a '*', and `f`
    // is advanced past what was parsed.
    auto call = [](const char **f, ...) {
      arg_list args;
      arg_start(args, f);
      const int32_t v = efi::read_fmt_int(f, &args);
      arg_end(args);
      return v;
    };
    *after = format;
    return call(after, star);
  };
  const char *after;
  EXPECT_EQ(read("123d", 0, &after), 123);
  EXPECT_STREQ(after, "d");
  EXPECT_EQ(read("*d", -7, &after), -7);
  EXPECT_STREQ(after, "d");
  // With neither digits nor '*' the number is 0, not the waiting 5, and the format position stays
  // where it was.
  EXPECT_EQ(read("d", 5, &after), 0);
  EXPECT_STREQ(after, "d");

  char digits[8] = "xxxxxxx";
  // The pointer marks the end of the group: the four digits go to the bytes before it, padded with
  // zeros, so 42 fills offsets 0 to 3 with "0042".
  efi::emit_dec4(digits + 4, 42);
  EXPECT_EQ(std::string(digits, 4), "0042");
  // Splits off the lowest four digits: 1125520955 is 112552 * 10000 + 955, so the quotient is
  // returned and "0955" is written before the pointer.
  EXPECT_EQ(efi::emit_dec4_div(digits + 4, 1125520955u), 112552u);
  EXPECT_EQ(std::string(digits, 4), "0955");
}

}  // namespace
