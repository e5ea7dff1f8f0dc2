/*
 * Covers parsing, which must use up the whole text apart from surrounding spaces and yields no
 * value otherwise, along with C-style formatting and digit grouping.
 */
#include "util/numbers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <utility>

using namespace quorvane;
using namespace quorvane::util;

TEST(Numbers, NumberParsing) {
  EXPECT_EQ(parse_double(" 1.5 "), 1.5);
  EXPECT_EQ(parse_double("+2"), 2.0);
  EXPECT_FALSE(parse_double("1.5ms"));
  EXPECT_FALSE(parse_double(""));
  EXPECT_EQ(parse_int("42"), 42);
  EXPECT_FALSE(parse_int("4.2"));
  EXPECT_FALSE(parse_int("+-5"));
  EXPECT_FALSE(parse_double("+-1.5"));
  EXPECT_EQ(parse_int("-5"), -5);
  // 2.25 is exact in binary, so this is a true tie and rounds to the even digit.
  EXPECT_EQ(format_c("%.1f", 2.25), "2.2");
  EXPECT_EQ(format_c("%+.1f", 3.0), "+3.0");
  EXPECT_EQ(format_c("%.6g", 0.1234567), "0.123457");
}

TEST(Numbers, GroupedNumbersForPeople) {
  // LLONG_MIN is listed because its magnitude does not fit in a long long.
  const std::pair<long long, const char*> cases[] = {
      {0, "0"},          {7, "7"},
      {999, "999"},      {1000, "1,000"},
      {1619, "1,619"},   {1234567, "1,234,567"},
      {-1619, "-1,619"}, {LLONG_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(quorvane::util::grouped_number(n), text) << n;
}
