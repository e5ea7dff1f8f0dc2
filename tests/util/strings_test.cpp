/*
 * Checks that trimming and splitting treat Unicode spaces as white space, that empty fields
 * survive, and that a final newline adds no extra line.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include "util/newlines.hpp"

using namespace quorvane;
using namespace quorvane::util;

TEST(Strings, StripAndSplitUseUnicodeSpace) {
  EXPECT_EQ(strip("\xC2\xA0 x y\t\n"), "x y");  // NBSP counts as white space
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(split_ws(" a\u2003b  c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
}
