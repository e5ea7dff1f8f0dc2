// Pieces of the correctness oracle the tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "engine/ports.hpp"
#include "runtime/bench_runner.hpp"

namespace quorvane::adapters::performance::detail {

// The line that says why a build failed: the first line (blanks stripped) holding "error:", "undefined
// reference" or "undefined symbol", its "file:line[:col]:" prefix removed; else the last non-blank line;
// else "".
std::string build_error(const std::vector<std::string>& stderrs);

// Why the original's check `run` can't be compared at all, or none: an input on which it exited cleanly
// inside the call ("printed nothing"), or whose second call printed otherwise.
std::optional<std::string> unfit_original(const CheckRun& run);

// The check-mode input: the held-out sizes up to `bench_n`, then the large sizes up to it (`bench_n`, the
// benchmark size, among them), then the wide and the other held-out family inputs, then the literal inputs of
// `original` and `rewrite` and the limit lines up to `limit_n`, one per line; and how many lines that is.
// Empty for inputs of another type.
struct CheckInput {
  std::string text;
  int count = 0;
};
CheckInput check_input(const engine::HeldOutInputs* inputs, std::string_view original = {},
                       std::string_view rewrite = {}, long long bench_n = runtime::DEFAULT_BENCH_N,
                       long long limit_n = runtime::DEFAULT_BENCH_N);

// The oldest standard the check harness builds in.
inline constexpr int HARNESS_OLDEST_YEAR = 14;

// Whether the compile flags of `ctx` name the unit's dialect (a "-std=" option).
bool names_dialect(const engine::VerifyCtx* ctx);

// Why the check harness cannot be built in `dialect` ("-std=c++11" and older), or none.
std::optional<std::string> unbuildable_dialect(const std::string& dialect);

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names);

// One check's verdict and the build it was made with ("g++ -std=gnu++17").
struct Checked {
  engine::CorrectnessVerdict verdict;
  std::string build;
};

// One verdict of the checks in several builds, which must agree: the first failure, its text naming the
// builds that failed alike ("(only with g++ -std=gnu++17)") unless every build did; when all passed, the
// first's, whose check alone had the sanitizer rung. Its note names the builds ("checked with clang++
// -std=gnu++17, g++ -std=gnu++17 and clang++ -std=c++20"). Builds the original does not build in are left
// out, the note saying so, unless it builds in none. A non-empty `only_compiler` is said to be the only
// compiler found.
engine::CorrectnessVerdict in_all(std::vector<Checked> checks, std::string_view only_compiler = {});

}  // namespace quorvane::adapters::performance::detail
