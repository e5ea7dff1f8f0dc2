#include "util/numbers.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(format_c("%.1f", 2.25), "2.2");
  EXPECT_EQ(format_c("%+.1f", 3.0), "+3.0");
  EXPECT_EQ(format_c("%.6g", 0.1234567), "0.123457");
}
