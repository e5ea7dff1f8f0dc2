// Whether two check outputs of the harness program, before and after a rewrite, count as the same, and the
// first line where they differ.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::adapters::performance {

// With `tol` at or below zero, whether the texts are identical. Otherwise token by token (runs of non-white
// space): equal texts pass; two floating-looking numbers (a point, an exponent, inf or nan) pass when their
// relative difference is at most `tol`, a NaN only against a NaN and an infinity only against the same
// infinity; anything else (integers, counts, checksums, words) must be equal text. Throws ValueError for a
// NaN or infinite `tol`.
bool outputs_match(std::string_view a, std::string_view b, double tol);

// "line <n>: <line of a> != <line of b>" for the first differing line (both quoted), or "outputs differ in
// length" when every paired line is equal.
std::string first_diff(std::string_view a, std::string_view b);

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
