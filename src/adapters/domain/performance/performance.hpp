// The performance oracle of the harness path: both harness programs timed in bench mode, in interleaved
// rounds on a reserved CPU, and a Pareto rule over the configured objectives backed by a sequential paired
// test with a stated error rate.
#pragma once

#include <memory>

#include "adapters/domain/performance/verify.hpp"
#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/bench_runner.hpp"

namespace quorvane::adapters::performance {

// The largest problem size of a bench run; each decision takes the largest of it, its half, its quarter ...
// whose first call of the original stays under runtime::BENCH_SIZE_BOUND_MS.
inline constexpr int BENCH_N = runtime::DEFAULT_BENCH_N;
// The vector's key of the size a measurement timed.
inline constexpr std::string_view BENCH_N_KEY = "bench_n";

class PerformanceOracleImpl : public engine::PerformanceOracle {
 public:
  // Builds and timing runs go through `runner`.
  PerformanceOracleImpl(engine::Config config, std::shared_ptr<const runtime::ProcessRunner> runner);

  // Builds (or takes from `ctx`) the two harness programs and times them. A gain counts only when the median
  // improves by `min_speedup_pct` and a one-sided paired test over the rounds shows it at the stated error
  // rate, looking again with more rounds while it is seen but not shown (the looks share the rate, so they
  // are the confirmation), past the planned looks while the decision's measuring time lasts; a regression
  // vetoes only when the same test shows it. A side with fewer timings than asked for is "perf_unproven";
  // identical programs, and texts that compile to the same executable, are not measured. Each measurement
  // holds its own CPU, so parallel callers time side by side; one that had to share a CPU says so in the
  // vector ("cpu_shared_with") and in a "not faster" reason.
  engine::PerfVerdict compare(const engine::Target& orig, const engine::Variant& var,
                              engine::VerifyCtx* ctx = nullptr) override;

 private:
  engine::Config config_;
  RunSetup setup_;
};

}  // namespace quorvane::adapters::performance
