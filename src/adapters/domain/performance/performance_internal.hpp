// The measurement and decision steps of the performance oracle, for the tests.
#pragma once

#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/records.hpp"
#include "runtime/bench_runner.hpp"

namespace quorvane::adapters::performance::detail {

// 100 * (before - after) / before; 0 when before is 0. Positive when `after` is the smaller.
double pct(double before, double after);
// (largest - smallest raw time) / p50; 0 without timings or with a p50 of 0.
double spread(const runtime::Samples& s);

// One A/B measurement and the repetitions each side was asked for.
struct Measurement {
  runtime::Samples before;
  runtime::Samples after;
  int asked = 0;
  // A side gave fewer timings than asked for: a failed or killed run, which proves nothing.
  bool short_side() const;
};

// The decision on one measurement, or on a confirmed pair of them.
struct Judgement {
  bool ok = false;
  std::string reason;
  engine::Objectives vector;
};

// The objective map of one side: "p50", "p99", "peak_memory", "binary_size".
engine::Objectives objective_map(const runtime::Samples& s);
// The Pareto rule: the p50 gain reaches `min_speedup_pct`, then no guarded objective grows past its budget.
Judgement pareto(const engine::Objectives& before, const engine::Objectives& after,
                 const engine::Config& cfg);
// The decision and the vector of one measurement, the fastest repetitions' gain included.
Judgement verdict(const Measurement& m, const engine::Config& cfg);
// A would-be accept and its re-measurement: the smaller gain is reported; a failed re-measurement rejects.
Judgement confirm(const Judgement& first, const Judgement& second);
// One adaptive measurement: `reps_min` per side, again with `reps` when the result is near the threshold,
// noisy, or only the median reaches it.
Measurement benchmark(const std::string& a_bin, const std::string& b_bin, const engine::Config& cfg);

}  // namespace quorvane::adapters::performance::detail
