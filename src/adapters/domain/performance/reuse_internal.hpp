// Pieces of the project oracles the tests reach.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/domain/performance/reuse.hpp"

namespace quorvane::adapters::performance::detail {

// What one project command did.
struct CommandResult {
  bool ok = false;         // started, exited 0 within the time-out
  bool timed_out = false;  // ran past the time-out: says nothing of the code
  double wall_sec = 0.0;
  long max_rss_kb = 0;
};

// Runs `argv` in `cwd` under `timeout_sec`: own process group, /dev/null for input and outputs, no
// credentials in the environment, in a new pid namespace where bubblewrap works; whatever it leaves behind is
// killed before the call returns. Never throws except Interrupted.
CommandResult run_project_command(const std::vector<std::string>& argv, const std::string& cwd,
                                  int timeout_sec, CommandIsolation isolation);

// The environment of project commands: ours without credentials, plus the run's mark.
std::vector<std::string> command_environment(const std::string& mark);

// The baseline memo key.
std::string baseline_key(const std::string& cwd, const std::string& cmd, const std::string& text,
                         bool isolated);

}  // namespace quorvane::adapters::performance::detail

namespace quorvane::adapters::performance::testing {

// Forgets every remembered baseline.
void reset_baselines();

}  // namespace quorvane::adapters::performance::testing
