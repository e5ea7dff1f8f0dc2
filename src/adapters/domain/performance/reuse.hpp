// The project's own tests and benchmark as oracles: the variant is swapped into the real source file for the
// length of the runs and the original bytes are written back. Project commands run in their own process
// group, none of their descendants outlives the run, and they see no credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance {

class TestReuseOracle : public engine::TestReuse {
 public:
  // Project commands start through `runner` (the run's; absent: one under the configuration's isolation
  // settings). Where it isolates, they run without network and with the host read-only but for the project
  // (the git work tree of the test folder, else that folder) and TMPDIR, under its memory cap. Throws
  // ValueError for a NaN or infinite `min_speedup_pct` or budget.
  explicit TestReuseOracle(const engine::Config& config,
                           std::shared_ptr<const runtime::ProcessRunner> runner = nullptr);

  // A non-blank test command is configured.
  bool enabled() override;
  // A non-blank bench command, or a bench executable, is configured.
  bool bench_enabled() override;
  // The runner isolates the project commands: isolation is on and works here.
  bool isolated() override;
  // The project's tests on the original (remembered per directory, command, text and isolation, unless they
  // ran out of time) and then with the variant in place. Throws when the target cannot be read or written
  // back.
  engine::ReuseVerdict confirm(const engine::Target& orig, const engine::Variant& var) override;
  // The project's benchmark: original, variant, original again; the variant must beat both.
  engine::BenchVerdict bench(const engine::Target& orig, const engine::Variant& var) override;

 private:
  std::shared_ptr<const runtime::ProcessRunner> runner_;
  std::optional<std::string> cmd_, dir_, bench_cmd_, bench_dir_, build_cmd_;
  std::vector<std::string> bench_argv_;
  int timeout_ = 600;
  int bench_runs_ = 5;
  double min_speedup_ = 2.0;
  double p99_budget_ = 0.1;
  double mem_budget_ = 0.12;
};

}  // namespace quorvane::adapters::performance
