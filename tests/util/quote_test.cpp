/*
 * Checks how text is quoted for messages: which quote mark wraps it, and which characters and
 * invalid bytes become visible escapes while accented text stays readable.
 */
#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::util {
namespace {

TEST(Quoted, EscapesAsTheMessagesShowThem) {
  struct Case {
    std::string text, expected;
  };
  // A single quote in the text switches the wrapper to double quotes, unless both kinds occur. The
  // length 4 keeps the NUL that a plain literal would lose.
  const std::vector<Case> cases = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x01\x1f\x7f", 3), "'\\x01\\x1f\\x7f'"},
      {std::string("nul\0", 4), "'nul\\x00'"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xc3\x97", "'caf\xc3\xa9 \xe2\x80\x94 \xc3\x97'"},
      {"\xc2\x85\xc2\xa0", "'\\x85\\xa0'"},
      {"\xe2\x80\xae"
       "rtl",
       "'\\u202ertl'"},
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
      {"bad \xff byte", "'bad \\xff byte'"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quoted(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvane::util
