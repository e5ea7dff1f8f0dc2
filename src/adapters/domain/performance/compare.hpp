// Whether two check outputs of the harness program, before and after a rewrite, count as the same, and the
// first line where they differ.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::adapters::performance {

// With `tol` at or below zero, whether the texts are identical. Otherwise token by token (runs of non-white
// space): equal texts pass; two floating-looking numbers (a point, an exponent, inf or nan) pass when their
// relative difference is at most `tol`, a NaN only against a NaN and an infinity only against the same
// infinity; anything else (integers, counts, checksums, words) must be equal text. `tol` is the
// configuration's, already checked to be from 0 to 1.
bool outputs_match(std::string_view a, std::string_view b, double tol);

// "line <n>: <line of a> != <line of b>" for the first differing line (both quoted), or "outputs differ in
// length" when every paired line is equal. With `tol` above zero the first line that differs beyond it (as
// outputs_match reads a line) is named, when there is one. A differing line of the process state after a
// call names what changed ("the rewrite left the floating-point environment changed for the caller"), one
// of the other representations names them ("the rewrite gives another result than the original for ...").
std::string first_diff(std::string_view a, std::string_view b, double tol = 0);

}  // namespace quorvane::adapters::performance
