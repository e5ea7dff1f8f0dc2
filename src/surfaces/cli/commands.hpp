// The program's entry and dispatch: a command line becomes a parsed command, is handed to a warm daemon when
// one answers, or runs in this process through one dispatcher that every surface shares.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "surfaces/cli/output.hpp"
#include "surfaces/cli/parser.hpp"
#include "surfaces/daemon.hpp"

namespace quorvane::surfaces::cli {

// What a run asks of the machine before any work; an empty member is the real probe. Tests pass their own:
// a noexec mount needs privileges that a test does not have.
struct RunProbes {
  std::function<bool(const std::string& dir)> programs_may_run;  // else util::programs_may_run
};

// The program entry: `args` are the arguments after the program name. Returns the exit status.
int main(const std::vector<std::string>& args);

// Runs one parsed command in this process and returns its exit code: 0 a verified change, 1 nothing found,
// 2 an error, 3 every candidate rejected (or the code of a stand-alone action). Bad requests (ValueError,
// NotImplementedError) are printed as "quorvane: error: ..." and give 2; every other error leaves it. The
// command writes to `io`.
int run_command(const ParsedArgs& args, const Output& io = {}, const RunProbes& probes = {});

// The daemon's door: runs `argv` in `cwd` (none or empty: where the process is) into two buffers of its own,
// which the reply carries; the process's standard streams are not touched. A command line that does not parse
// gives "quorvane: bad arguments\n" and 2; serves only analyze and optimize. An interrupt ends it with what
// the command had said, code 130 and the `interrupted` mark. Errors other than bad requests leave it.
daemon::Reply handle_argv(const std::vector<std::string>& argv, const std::optional<std::string>& cwd);

}  // namespace quorvane::surfaces::cli
