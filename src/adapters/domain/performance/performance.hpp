// The performance oracle of the harness path: both harness programs timed in bench mode, adaptively, and a
// Pareto rule over the configured objectives; a would-be accept is measured a second time.
#pragma once

#include "engine/config.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::performance {

// The problem size of every bench run.
inline constexpr int BENCH_N = 2000000;

class PerformanceOracleImpl : public engine::PerformanceOracle {
 public:
  explicit PerformanceOracleImpl(engine::Config config);

  // Builds (or takes from `ctx`) the two harness programs and times them. A gain counts only when the median
  // and the fastest repetition both improve by `min_speedup_pct`, in the first and the confirming
  // measurement; a side with fewer timings than asked for is "perf_unproven"; identical programs are not
  // measured. Measurements of the whole process run one at a time.
  engine::PerfVerdict compare(const engine::Target& orig, const engine::Variant& var,
                              engine::VerifyCtx* ctx = nullptr) override;

 private:
  engine::Config config_;
};

}  // namespace quorvane::adapters::performance
