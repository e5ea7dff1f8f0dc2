#include "util/utf8.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::util;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, ReplaceInvalidKeepsValidParts) {
  EXPECT_EQ(replace_invalid_utf8("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(replace_invalid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8, PadRightCountsCodePointsAndNeverCuts) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("\xc3\xa9t\xc3\xa9", 4),
            "\xc3\xa9t\xc3\xa9 ");  // 3 code points, 5 bytes
  EXPECT_EQ(pad_right("longer", 3), "longer");
}

// A long text is cut at a character boundary, never inside a multi-byte sequence, and marked as cut.
TEST(Utf8, ShortenedCutsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string prefix, shortened;
  } cases[] = {
      {"abcdef", 6, "abcdef", "abcdef"},
      {"abcdefg", 6, "abcdef", "abc..."},
      // "é" is two bytes: the cut at 3 falls between them and backs off to its start.
      {"ab\xC3\xA9xyz", 6, "ab\xC3\xA9xy", "ab..."},
      {"a\xC3\xA9"
       "bcdef",
       6,
       "a\xC3\xA9"
       "bcd",
       "a\xC3\xA9..."},
      // A four-byte sign at the cut.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80", "..."},
      {"", 6, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvane::util::utf8_prefix(c.text, c.width), c.prefix) << c.text;
    EXPECT_EQ(quorvane::util::shortened(c.text, c.width), c.shortened) << c.text;
    EXPECT_TRUE(quorvane::util::is_valid_utf8(quorvane::util::shortened(c.text, c.width))) << c.text;
  }
}
