/*
 * Checks the text helpers that stand between raw bytes and parsed values: UTF-8 validation and
 * repair, newline conversion, strict file reading, splitting, and number parsing and formatting.
 * The file test combines several of these, since reading both validates and normalises.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/errors.hpp"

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
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xC0\xAF", false},               // overlong
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xE2\x82", false},               // truncated
      {"\x80", false},                   // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, ReplaceInvalidKeepsValidParts) {
  // The literal is split because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(replace_invalid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(replace_invalid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, UniversalNewlines) {
  EXPECT_EQ(universal_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

TEST(Text, ReadTextStrictAndNormalised) {
  // The process id keeps simultaneous runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qv-text-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Binary mode writes the line endings unchanged, and each temporary stream closes at the end
    // of its statement, so the data is on file before it is read.
    std::ofstream(dir / "ok.cpp", std::ios::binary) << "int a;\r\nint b;\r";
    std::ofstream(dir / "bad.cpp", std::ios::binary) << "int \xFF;";
  }
  EXPECT_EQ(read_text(dir / "ok.cpp"), "int a;\nint b;\n");
  EXPECT_THROW(read_text(dir / "bad.cpp"), ValueError);
  EXPECT_THROW(read_text(dir / "missing.cpp"), OSError);
  std::filesystem::remove_all(dir);
}

TEST(Text, StripAndSplitUseUnicodeSpace) {
  EXPECT_EQ(strip("\xC2\xA0 x y\t\n"), "x y");  // NBSP counts as white space
  EXPECT_EQ(strip("   "), "");
  // The run of two spaces makes no empty word, while the doubled comma below keeps its empty
  // field.
  EXPECT_EQ(split_ws(" a\u2003b  c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(Text, NumberParsing) {
  EXPECT_EQ(parse_double(" 1.5 "), 1.5);
  EXPECT_EQ(parse_double("+2"), 2.0);
  EXPECT_FALSE(parse_double("1.5ms"));
  EXPECT_FALSE(parse_double(""));
  EXPECT_EQ(parse_int("42"), 42);
  EXPECT_FALSE(parse_int("4.2"));
  // One leading sign is accepted, a second is not.
  EXPECT_FALSE(parse_int("+-5"));
  EXPECT_FALSE(parse_double("+-1.5"));
  EXPECT_EQ(parse_int("-5"), -5);
  // 2.25 is exact in binary, so this is a true tie and rounds to the even digit, 2.2 rather than
  // 2.3.
  EXPECT_EQ(format_c("%.1f", 2.25), "2.2");
  EXPECT_EQ(format_c("%+.1f", 3.0), "+3.0");
  EXPECT_EQ(format_c("%.6g", 0.1234567), "0.123457");
}
