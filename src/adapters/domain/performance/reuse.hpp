// The project's own tests and benchmark as oracles: the variant is swapped into the real source file for the
// length of the runs and the original bytes are written back. Project commands run in their own process
// group, none of their descendants outlives the run, and they see no credentials.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::performance {

// How project commands run: on the host (read-write), or isolated (no network, the host read-only, only the
// project and the temporary directory writable), which bubblewrap must offer.
enum class CommandIsolation { host, isolated };

class TestReuseOracle : public engine::TestReuse {
 public:
  // Throws ValueError for a NaN or infinite `min_speedup_pct` or budget.
  explicit TestReuseOracle(const engine::Config& config, CommandIsolation isolation = CommandIsolation::host);

  // A non-blank test command is configured.
  bool enabled() override;
  // A non-blank bench command, or a bench executable, is configured.
  bool bench_enabled() override;
  // Isolation was asked for and works here.
  bool isolated() override;
  // The project's tests on the original (remembered per directory, command, text and isolation, unless they
  // ran out of time) and then with the variant in place. Throws when the target cannot be read or written
  // back.
  engine::ReuseVerdict confirm(const engine::Target& orig, const engine::Variant& var) override;
  // The project's benchmark: original, variant, original again; the variant must beat both.
  engine::BenchVerdict bench(const engine::Target& orig, const engine::Variant& var) override;

 private:
  std::optional<std::string> cmd_, dir_, bench_cmd_, bench_dir_, build_cmd_;
  std::vector<std::string> bench_argv_;
  int timeout_ = 600;
  int bench_runs_ = 5;
  double min_speedup_ = 2.0;
  double p99_budget_ = 0.1;
  double mem_budget_ = 0.12;
  CommandIsolation isolation_;
};

}  // namespace quorvane::adapters::performance
