// The number reading behind outputs_match, for the tests.
#pragma once

#include <string_view>

namespace quorvane::adapters::performance {

namespace detail {

// A token read as a number: whether it is one, its value, and whether it looks floating.
struct Number {
  bool ok = false;
  bool floating = false;
  double value = 0;
};

// Reads a whole token: an optional sign, then digits with an optional point and fraction (at least one digit)
// and an optional exponent, or inf, infinity or nan in any case; single underscores between digits are
// ignored. A magnitude beyond the double range is an infinity.
Number read_number(std::string_view tok);

}  // namespace detail

}  // namespace quorvane::adapters::performance
