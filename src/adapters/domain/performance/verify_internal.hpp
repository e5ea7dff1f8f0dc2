// The build and probe seam of the oracles: the real builders by default, fakes in tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "adapters/domain/performance/coverage.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/symbols.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"

namespace quorvane::adapters::performance::detail {

// What the oracles build and probe with.
struct Builders {
  std::function<cpp::build::Artifact(const cpp::build::BuildRequest&)> compile;
  std::function<std::pair<cpp::build::Artifact, cpp::build::Artifact>(const cpp::build::BuildRequest&,
                                                                      const cpp::build::BuildRequest&)>
      compile_pair;
  std::function<std::optional<cpp::build::Toolchain>()> sanitizer_toolchain;
  std::function<std::optional<cpp::build::Toolchain>()> tsan_toolchain;
  // The toolchain a sanitizer build starts with before its probe answers; none: it waits for the answer. A
  // fake probe given without a fake prediction predicts none.
  std::function<std::optional<cpp::build::Toolchain>()> sanitizer_prediction;
  std::function<std::optional<cpp::build::Toolchain>()> tsan_prediction;
  // Why the rewrite may not run for what the user's file reaches beyond the original's: both texts compiled
  // alone into objects. A fake that builds programs but leaves this unset gets no check.
  std::function<std::optional<std::string>(const cpp::build::UnitObjects&)> new_symbols;
  // The coverage judgement of the rewrite's coverage build. A fake that builds programs but leaves this unset
  // gets no coverage build nor judgement: its programs are no instrumented binaries.
  std::function<CoverageOutcome(const CoverageRun&)> coverage;
  // The benchmark size that fits the original's executable (runtime::fitting_size). A fake that builds
  // programs but leaves this unset gets the largest size without a probe.
  std::function<int(const std::string&)> bench_size;
  // The largest size past the benchmark's that fits the original's executable alike, up to LIMIT_PROBE_TOP;
  // unset in a fake: its bench_size, else the benchmark's largest size.
  std::function<int(const std::string&)> limit_size;
};

// The builders in force: the installed fake's, else the real ones, which run through `runner`.
Builders builders(std::shared_ptr<const runtime::ProcessRunner> runner);

}  // namespace quorvane::adapters::performance::detail

namespace quorvane::adapters::performance::testing {

// Installs fake builders for the guard's lifetime (one at a time). Members left empty keep the real ones,
// except `compile_pair`, which runs the fake `compile` on two threads when only `compile` is given.
class ScopedBuilders {
 public:
  explicit ScopedBuilders(detail::Builders fake);
  ~ScopedBuilders();
  ScopedBuilders(const ScopedBuilders&) = delete;
  ScopedBuilders& operator=(const ScopedBuilders&) = delete;

 private:
  std::optional<detail::Builders> previous_;
};

}  // namespace quorvane::adapters::performance::testing
