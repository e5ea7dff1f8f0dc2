// The sandboxed process runner: every compiler run, probe and candidate program starts here, under a CPU
// limit and a wall-clock time-out, optionally wrapped in the memory-cap and isolation layers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/proc.hpp"

namespace quorvane::runtime {

using util::SpawnError;

// Memory cap of isolated runs when neither the run nor the policy gives one, in megabytes.
inline constexpr int DEFAULT_MEM_MB = 2048;
// Processes and threads an isolated run may hold at once, where the kernel offers a bound.
inline constexpr int MAX_PROCESSES = 256;

// What one child process did. A time-out is a result, never an error.
struct RunResult {
  std::string stdout;  // glibc defines the stdio macros as themselves, so these names are safe here
  std::string stderr;
  int returncode = 0;
  bool timed_out = false;
  // Of a time-out: the command's CPU bound ended it (see RunOptions::wall_ceiling_sec), not the wall clock.
  bool cpu_exhausted = false;
  bool output_capped = false;  // an output passed the run's cap: the child was killed, its stderr says so
  // The bound an isolated run was stopped at, in words ("the memory cap of 2048 MB"); its stderr says so too.
  std::optional<std::string> limit_reached{};
  bool stopped = false;  // the caller's stop ended it: what it printed is partial

  // Exit status 0, no time-out, no output past the cap, no bound reached and not stopped.
  bool ok() const noexcept {
    return returncode == 0 && !timed_out && !output_capped && !limit_reached && !stopped;
  }
};

// How an isolated run's memory cap holds where no systemd scope does: an address-space limit, or (for
// sanitizer builds, whose shadow memory needs a huge address range) the sanitizer's own resident-memory
// limit.
enum class MemoryBound { address_space, sanitizer_options };

// A run's CPU limit and wall-clock time-out, seconds, unless its options say otherwise.
inline constexpr int DEFAULT_TIMEOUT_SEC = 60;

// How many times its CPU bound a run with a wall ceiling may take in wall time: a loaded machine stretches
// the one and not the other.
inline constexpr int WALL_CEILING_FACTOR = 5;

// How run() starts one command.
struct RunOptions {
  std::optional<std::string> cwd;         // working directory; absent: the caller's
  int timeout_sec = DEFAULT_TIMEOUT_SEC;  // CPU limit and wall-clock time-out, seconds
  // When given, timeout_sec bounds the CPU time of the command's whole process group (a compiler driver and
  // the tools it starts) and the wall clock is bounded by this ceiling instead: a busy machine slows a run
  // without making it use more CPU.
  std::optional<int> wall_ceiling_sec{};
  std::optional<int> mem_mb;              // memory cap of an isolated run; absent or 0: the policy's
  std::optional<std::string> input_text;  // written to standard input; absent: /dev/null
  bool isolate = false;                   // wrap in the isolation layers when the policy allows
  std::size_t max_output_bytes = util::DEFAULT_MAX_OUTPUT_BYTES;  // per output; past it the run is killed
  MemoryBound memory_bound = MemoryBound::address_space;          // of an isolated run
  std::stop_token stop{};  // once requested, the run is killed and comes back stopped
  // "NAME=value" entries set over the environment the command would otherwise get.
  std::vector<std::string> env_overrides{};
};

// Starts `cmd` (non-empty; a name without '/' is looked up on PATH) and waits for it under the limits.
// Outputs are decoded leniently (ill-formed UTF-8 replaced) with universal newlines. A time-out kills the
// child's whole process group and gives the time-out result; an output past `max_output_bytes` kills the
// group as well and gives a failed result marked output_capped. An isolated run gets the allow-listed
// environment whether or not a layer wraps it; when bubblewrap is unusable it runs under the limits alone,
// and the first such run of the process says so on standard error. Throws SpawnError (an OSError) when the
// program or `cwd` cannot be found or started.
RunResult run(const std::vector<std::string>& cmd, const RunOptions& opts = {});

// Options that bound `seconds` of CPU time over the command and every process it starts, within
// WALL_CEILING_FACTOR times as long in wall time; otherwise the defaults.
inline RunOptions cpu_bounded(int seconds) {
  RunOptions opts;
  opts.timeout_sec = seconds;
  opts.wall_ceiling_sec = seconds * WALL_CEILING_FACTOR;
  return opts;
}

// Which limit a run that ran out of time met, with its value: "its 60 s of CPU" (`cpu` names the kind:
// "CPU", "compiler CPU") or "its 300 s of wall time".
std::string limit_met(const RunResult& r, const RunOptions& opts, std::string_view cpu);

// When a run under `opts` ran out of time at its wall ceiling rather than its CPU bound (a busy machine's
// doing, which says nothing of the program), the words of that limit: "its 300 s of wall time"; else none.
inline std::optional<std::string> wall_ceiling_words(const RunResult& r, const RunOptions& opts) {
  if (!r.timed_out || r.cpu_exhausted || !opts.wall_ceiling_sec) return std::nullopt;
  return limit_met(r, opts, "CPU");
}

// Whether isolated runs get their layers at all.
enum class IsolationPolicy { disabled, enabled };

// Sets the process-wide policy for isolated runs that start after the call. mem_mb absent or 0 keeps the cap.
void set_policy(IsolationPolicy isolation = IsolationPolicy::enabled,
                std::optional<int> mem_mb = std::nullopt);

// Whether the network-less, read-only bubblewrap layer works here (probed once per process).
bool isolation_available();

// Why isolated runs get no bubblewrap layer here, in words for a setup check; none when the layer works.
std::optional<std::string> isolation_status();

// Whether the systemd memory-cap layer works here (probed once per process).
bool memory_cap_available();

// How isolated runs are held to the memory cap here, in words for a setup check.
std::string memory_bound_status();

// How isolated runs are held to MAX_PROCESSES here, in words for a setup check; none when nothing bounds
// them.
std::optional<std::string> process_bound_status();

// The runner that run() delegates to; tests install a fake that records argv and returns scripted results.
using Runner = std::function<RunResult(const std::vector<std::string>&, const RunOptions&)>;

// Replaces the process-wide runner for the guard's lifetime; meant for tests.
//
// Guards nest like a stack per process: run() calls the runner of the most recently installed guard that is
// still alive, whichever thread installed it, and the real runner when there is none. Guards may be
// installed and removed from any thread while other threads call run(): each call takes either the runner
// before or the runner after the change, and keeps the one it took until it returns (a removed guard's
// runner lives on until such calls are done, though what it captured by reference may not). A guard removed
// out of order takes only its own runner off. The fake is seen by every thread of the process.
class ScopedRunner {
 public:
  explicit ScopedRunner(Runner fake);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;
};

}  // namespace quorvane::runtime
