// Timing harness programs in bench mode: percentile samples of one binary, or of an interleaved A/B pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::runtime {

inline constexpr int DEFAULT_BENCH_N = 2000000;
inline constexpr int DEFAULT_BENCH_REPS = 12;
inline constexpr int DEFAULT_PIN_CORE = 2;
inline constexpr int DEFAULT_AB_BATCH = 4;
// Wall-clock bound of one timing invocation, seconds.
inline constexpr int BENCH_TIMEOUT_SEC = 180;

// Timing statistics of one harness executable.
struct Samples {
  double p50 = 0.0;          // median repetition time, milliseconds
  double p99 = 0.0;          // high-percentile repetition time, milliseconds
  double peak_memory = 0.0;  // peak resident set of the harness, mebibytes
  double binary_size = 0.0;  // size of the executable, megabytes (10^6 bytes)
  std::vector<double> raw;   // every repetition time, in the order measured
};

// Percentiles over `times_ms` (any order); the sizes are passed through.
Samples summarize(const std::vector<double>& times_ms, double binary_size = 0.0, double peak_memory = 0.0);

// The keyword arguments of measure().
struct MeasureOptions {
  int n = DEFAULT_BENCH_N;          // input size handed to the harness
  int reps = DEFAULT_BENCH_REPS;    // timed repetitions
  int pin_core = DEFAULT_PIN_CORE;  // preferred CPU to pin to
};

// Times `binary` with all repetitions in one invocation.
Samples measure(const std::string& binary, const MeasureOptions& opts = {});

// The keyword arguments of measure_ab().
struct AbOptions {
  int n = DEFAULT_BENCH_N;
  int reps = DEFAULT_BENCH_REPS;  // per side, in total
  int pin_core = DEFAULT_PIN_CORE;
  int batch = DEFAULT_AB_BATCH;   // repetitions per side in one round; at least 1
};

// Times A and B in alternating batches, the leading side swapping every round, so drifting load falls on
// both alike. Returns A's samples first. Throws ValueError when `batch` is below 1.
std::pair<Samples, Samples> measure_ab(const std::string& a_bin, const std::string& b_bin, const AbOptions& opts = {});

namespace detail {

// Peak memory in mebibytes from the first "MEM_KB <kibibytes>" line that parses; 0.0 when none does.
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

}  // namespace detail

}  // namespace quorvane::runtime
