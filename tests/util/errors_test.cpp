// The error kinds and their "Type: message" form.
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorvane;

TEST(Errors, KindWords) {
  EXPECT_STREQ(ValueError("x").type_name(), "ValueError");
  EXPECT_STREQ(OSError("x").type_name(), "OSError");
  EXPECT_STREQ(ApplyError("x").type_name(), "ApplyError");
  EXPECT_STREQ(NotImplementedError("x").type_name(), "NotImplementedError");
  EXPECT_EQ(describe(ValueError("bad key")), "ValueError: bad key");
  EXPECT_EQ(describe(std::invalid_argument("stoi")), "ValueError: stoi");
  TomlParseError t("x");
  EXPECT_NE(dynamic_cast<ValueError*>(&t), nullptr);
}

TEST(Errors, InterruptIsNotAnOrdinaryFailure) {
  // A handler for ordinary failures must let a stop through.
  auto absorbs = [] {
    try {
      throw Interrupted();
    } catch (const std::exception&) {
      return true;
    } catch (const Interrupted&) {
      return false;
    }
  };
  EXPECT_FALSE(absorbs());
}
