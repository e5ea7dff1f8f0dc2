// Pieces of the correctness oracle the tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::performance::detail {

// The line that says why a build failed: the first line (blanks stripped) holding "error:", "undefined
// reference" or "undefined symbol", its "file:line[:col]:" prefix removed; else the last non-blank line;
// else "".
std::string build_error(const std::vector<std::string>& stderrs);

// Why the original's check `run` can't be compared at all, or none: an input on which it exited cleanly
// inside the call ("printed nothing"), or whose second call printed otherwise.
std::optional<std::string> unfit_original(const CheckRun& run);

// The check-mode input: the held-out sizes, then the large sizes (the benchmark size among them), then the
// held-out family inputs, then the literal inputs of `original` and `rewrite`, one per line; and how many
// lines that is. Empty for inputs of another type.
struct CheckInput {
  std::string text;
  int count = 0;
};
CheckInput check_input(const engine::HeldOutInputs* inputs, std::string_view original = {},
                       std::string_view rewrite = {});

}  // namespace quorvane::adapters::performance::detail
