// Pieces of the project oracles the tests reach.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/domain/performance/reuse.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance::detail {

// What one project command did.
struct CommandResult {
  bool ok = false;         // started, exited 0 within the time-out
  bool timed_out = false;  // ran past the time-out: says nothing of the code
  double wall_sec = 0.0;
  long max_rss_kb = 0;
};

// Runs `argv` in `cwd` under `timeout_sec` through `runner`: own process group, /dev/null for input and
// outputs, no credentials in the environment; with `isolate` (and a runner that isolates) without network,
// the host read-only but for the git work tree holding `cwd` (else `cwd`) and the temporary folder, under the
// runner's memory cap. Whatever it leaves behind is killed before the call returns. Never throws except
// Interrupted.
CommandResult run_project_command(const runtime::ProcessRunner& runner, const std::vector<std::string>& argv,
                                  const std::string& cwd, int timeout_sec, bool isolate);

// The baseline memo key.
std::string baseline_key(const std::string& cwd, const std::string& cmd, const std::string& text,
                         bool isolated);

}  // namespace quorvane::adapters::performance::detail

namespace quorvane::adapters::performance::testing {

// Forgets every remembered baseline.
void reset_baselines();

}  // namespace quorvane::adapters::performance::testing
