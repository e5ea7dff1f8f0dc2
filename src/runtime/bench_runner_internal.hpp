// The steps of a timing measurement that its tests check one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bench_runner.hpp"

namespace quorvane::runtime::detail {

// Peak memory in mebibytes from the first "MEM_KB <kibibytes>" line (harness_protocol::PEAK_MEMORY_PREFIX)
// that parses; 0.0 when none does.
double peak_memory_mb(std::string_view stderr_text);

// The CPU to pin to among `allowed`: `preferred` when allowed, else the highest; none without a set.
std::optional<int> choose_core(const std::optional<std::vector<int>>& allowed, int preferred);

// choose_core over the calling process's affinity mask, read afresh.
std::optional<int> pinnable_core(int preferred);

// One harness invocation's timings (milliseconds, printed order) and the standard error of the last run made.
struct BenchRun {
  std::vector<double> times;
  std::string err;
};

// Runs `binary bench n reps` isolated, pinned to `core` through taskset when both exist, once more unpinned
// when the pinned run printed nothing. Output that is not all finite numbers gives no timings.
BenchRun run_bench_invocation(const std::string& binary, int n, int reps, std::optional<int> core);

}  // namespace quorvane::runtime::detail
