/*
 * Checks that CRLF and a lone CR each become one LF.
 */
#include "util/newlines.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::util;

TEST(Newlines, UniversalNewlines) { EXPECT_EQ(universal_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n"); }
