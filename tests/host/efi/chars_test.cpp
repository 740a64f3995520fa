// Character classes and the number readers of option values.
#include "efi/chars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every byte value is held against ranges spelled out here, so a wrong entry in either class shows
// up with its number. The counter is an int because a uint8_t could never reach 256 and the loop
// would not end.
TEST(chars_classes_test, BlanksAndHexDigits) {
  for (int c = 0; c < 256; ++c) {
    const bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    EXPECT_EQ(efi::is_blank(static_cast<uint8_t>(c)), blank) << c;
    EXPECT_EQ(efi::is_hex_digit(static_cast<uint8_t>(c)), hex) << c;
  }
}

TEST(chars_classes_test, OtherClasses) {
  // The comparisons below are for equality, not for a single bit: an extra class on a character
  // fails as surely as a missing one.
  const auto &bits = efi::char_classes.bits;
  EXPECT_EQ(bits[0xd7], efi::char_punct);  // the multiplication sign is no letter
  EXPECT_EQ(bits[0xf7], efi::char_punct);
  EXPECT_EQ(bits[0xc0], efi::char_upper);
  EXPECT_EQ(bits[0xdf], efi::char_lower);
  EXPECT_EQ(bits[0xff], efi::char_lower);
  EXPECT_EQ(bits[0x7f], efi::char_control);
  EXPECT_EQ(bits['\t'], efi::char_control | efi::char_blank);
  EXPECT_EQ(bits[' '], efi::char_blank | efi::char_hard_space);
  EXPECT_EQ(bits[0xa0], efi::char_blank | efi::char_hard_space);
  EXPECT_EQ(bits['a'], efi::char_lower | efi::char_hex_digit);
  EXPECT_EQ(bits['G'], efi::char_upper);
  EXPECT_EQ(bits['5'], efi::char_hex_digit);
  EXPECT_EQ(bits['_'], efi::char_punct);
  for (int c = 0x80; c <= 0x9f; ++c) EXPECT_EQ(bits[c], 0) << c;
}

TEST(chars_parse_u64_test, Table) {
  struct row {
    const char *text;
    uint32_t base;
    uint64_t value;
    size_t taken;
  };
  // Base 0 lets the text choose: 0x before a hexadecimal digit gives 16, another leading 0 gives
  // 8, anything else 10. So "019" is read in base 8, stops at the 9, and yields 1 with two
  // characters taken.
  const row rows[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0x", 0, 0, 1},  // base 8: the '0' is taken, the 'x' stops
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},
      {"0", 0, 0, 1},
      {"18446744073709551615", 0, UINT64_MAX, 20},
      {"18446744073709551616", 0, 0, 20},  // wraps
      {"0x", 16, 0, 2},                  // the prefix is skipped whatever follows
      {"0x10", 16, 16, 4},
      {"ff", 16, 255, 2},
      {"FFz", 16, 255, 2},
      {"12ab", 10, 12, 2},
      {"", 10, 0, 0},
      {"-5", 10, 0, 0},
      {" 5", 10, 0, 0},
      {"1012", 2, 5, 3},
      {"zz", 36, 0, 0},  // only hexadecimal digits are digits
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.text << " base " << r.base);
    const char *end = nullptr;
    EXPECT_EQ(efi::parse_u64(r.text, &end, r.base), r.value);
    EXPECT_EQ(static_cast<size_t>(end - r.text), r.taken);
    // The end pointer is optional, and leaving it out must not change the value.
    EXPECT_EQ(efi::parse_u64(r.text, nullptr, r.base), r.value);
  }
}

TEST(chars_parse_long_test, SignAndLow32Bits) {
  const char *end;
  EXPECT_EQ(efi::parse_long("-0x10", &end, 0), -16);
  EXPECT_STREQ(end, "");
  EXPECT_EQ(efi::parse_long("42k", &end, 10), 42);
  EXPECT_STREQ(end, "k");
  EXPECT_EQ(efi::parse_long("-2147483648", nullptr, 10), INT32_MIN);
  // Only the low 32 bits are kept, then read as signed: 4294967295 is 0xffffffff, hence -1, and
  // 0x100000005 loses its top bit and leaves 5.
  EXPECT_EQ(efi::parse_long("4294967295", nullptr, 10), -1);
  EXPECT_EQ(efi::parse_long("0x100000005", nullptr, 0), 5);
}

TEST(chars_take_int_option_test, Table) {
  struct row {
    const char *text;
    int result;
    const char *rest;
    int32_t value;
  };
  // The result tells what followed the number: 0 no number, 1 nothing more to take, 2 a comma,
  // which is consumed, 3 a hyphen, which is left for the range reader. A lone "-" is consumed
  // although no number follows.
  const row rows[] = {
      {"5,6", 2, "6", 5}, {"5-9", 3, "-9", 5}, {"5", 1, "", 5},    {"x", 0, "x", 0},
      {"-", 0, "", 0},    {"-7,", 2, "", -7}, {"0x10", 1, "", 16}, {"", 0, "", 123},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    const char *p = r.text;
    // The preset 123 separates "not written" from "written as 0": empty text leaves it alone,
    // while "x" stores 0 and still returns 0.
    int32_t value = 123;
    EXPECT_EQ(efi::take_int_option(&p, &value), r.result);
    EXPECT_STREQ(p, r.rest);
    EXPECT_EQ(value, r.value);
  }
  const char *p = "8";
  EXPECT_EQ(efi::take_int_option(&p, nullptr), 1);
  EXPECT_EQ(efi::take_int_option(nullptr, nullptr), 0);
}

TEST(chars_take_int_list_test, Table) {
  struct row {
    const char *text;
    int32_t capacity;
    std::vector<int32_t> stored;  // values[1..]
    int32_t count;
    const char *rest;
  };
  // Capacity includes the count in values[0], so capacity 3 has room for two numbers. The count
  // may exceed what was stored: "1,3-5,7" then stores 1 and 3 but reports 3. A descending range
  // such as "5-3" ends the list with its first number stored but not counted.
  const row rows[] = {
      {"1,3-5,7", 10, {1, 3, 4, 5, 7}, 5, ""},
      {"1,3-5,7", 3, {1, 3}, 3, "5,7"},
      {"5-3", 10, {5}, 0, "3"},
      {"", 10, {}, 0, ""},
      {"4", 10, {4}, 1, ""},
      {"1,2,3", 3, {1, 2}, 2, "3"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.text << " capacity " << r.capacity);
    // The vector is exactly as long as the stated capacity, and values[0] is read below, so rows
    // here need a capacity of at least 1.
    std::vector<int32_t> values(static_cast<size_t>(r.capacity), -99);
    const char *rest = efi::take_int_list(r.text, r.capacity, values.data());
    EXPECT_EQ(values[0], r.count);
    for (size_t i = 0; i < r.stored.size(); ++i) EXPECT_EQ(values[i + 1], r.stored[i]) << i;
    EXPECT_STREQ(rest, r.rest);
  }
  // Capacity 0 only counts, in the first element.
  int32_t count = -1;
  efi::take_int_list("1,3-5,7", 0, &count);
  EXPECT_EQ(count, 5);
  // A huge range is counted without overflow and stores only what fits.
  std::vector<int32_t> values(4, 0);
  efi::take_int_list("0-2147483647", 4, values.data());
  EXPECT_EQ(values[1], 0);
  // Slots 1 to 3 receive 0, 1 and 2, so the last one proves that the range was expanded up to the
  // capacity.
  EXPECT_EQ(values[3], 2);
}

TEST(chars_parse_size_suffix_test, Table) {
  const char *end;
  EXPECT_EQ(efi::parse_size_suffix("4K", &end), 4096u);
  EXPECT_STREQ(end, "");
  EXPECT_EQ(efi::parse_size_suffix("2m", &end), 2097152u);
  EXPECT_STREQ(end, "");
  // An unknown letter is no error: the number stands unscaled and the end pointer stays on the
  // letter.
  EXPECT_EQ(efi::parse_size_suffix("3Q", &end), 3u);
  EXPECT_STREQ(end, "Q");
  EXPECT_EQ(efi::parse_size_suffix("0x10g", nullptr), 16ull << 30);
  // In decimal text E is a suffix, worth 2 to the power 60; 16 times that is 2 to the power 64,
  // which leaves 0 in 64 bits.
  EXPECT_EQ(efi::parse_size_suffix("1E", nullptr), 1ull << 60);
  EXPECT_EQ(efi::parse_size_suffix("16E", nullptr), 0u);  // high bits lost
}

}  // namespace
