// Pieces of the correctness oracle the tests reach.
#pragma once

#include <string>
#include <vector>

#include "engine/ports.hpp"

namespace quorvane::adapters::performance::detail {

// The line that says why a build failed: the first line (blanks stripped) holding "error:", "undefined
// reference" or "undefined symbol", its "file:line[:col]:" prefix removed; else the last non-blank line;
// else "".
std::string build_error(const std::vector<std::string>& stderrs);

// The check-mode input: the held-out sizes, then the large sizes (the benchmark size among them), then the
// held-out family inputs, one per line; and how many lines that is. Empty for inputs of another type.
struct CheckInput {
  std::string text;
  int count = 0;
};
CheckInput check_input(const engine::HeldOutInputs* inputs);

}  // namespace quorvane::adapters::performance::detail
