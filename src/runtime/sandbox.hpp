// The sandboxed process runner: every compiler run, probe and candidate program starts here, under a CPU
// limit and a wall-clock time-out, optionally wrapped in the memory-cap and isolation layers.
#pragma once

#include <cstddef>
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
  long max_rss_kb =
      0;  // the command's peak resident set, as wait4 tells it (of the first layer when wrapped)
  // What the command left on its channel (RunOptions::capture_channel), bytes as written.
  std::string channel{};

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

// How a runner starts one command.
struct RunOptions {
  std::optional<std::string> cwd;         // working directory; absent: the caller's
  int timeout_sec = DEFAULT_TIMEOUT_SEC;  // CPU limit and wall-clock time-out, seconds
  // When given, timeout_sec bounds the CPU time of the command's whole process group (a compiler driver and
  // the tools it starts) and the wall clock is bounded by this ceiling instead: a busy machine slows a run
  // without making it use more CPU.
  std::optional<int> wall_ceiling_sec{};
  std::optional<int> mem_mb;              // memory cap of an isolated run; absent or 0: the runner's
  std::optional<std::string> input_text;  // written to standard input; absent: /dev/null
  bool isolate = false;                   // wrap in the isolation layers when the runner's policy allows
  std::size_t max_output_bytes = util::DEFAULT_MAX_OUTPUT_BYTES;  // per output; past it the run is killed
  MemoryBound memory_bound = MemoryBound::address_space;          // of an isolated run
  std::stop_token stop{};  // once requested, the run is killed and comes back stopped
  // "NAME=value" entries set over the environment the command would otherwise get.
  std::vector<std::string> env_overrides{};
  // Names taken out of the environment the command would otherwise get (credentials).
  std::vector<std::string> env_unset{};
  // For a project's own commands, which read their whole tree: an isolated run sees the whole file system
  // read-only (not only the system folders), with these folders writable besides the work directory, and
  // keeps the caller's environment (less env_unset) instead of the allow-listed one.
  std::optional<std::vector<std::string>> host_read_only{};
  bool keep_output = true;  // false: the command's outputs go nowhere and are never held
  bool raw_output = false;  // true: the outputs as the command wrote them, bytes and line ends alike
  // A pipe on the command's descriptor util::CHANNEL_FD, through every layer, for a report of the program's
  // own that what it runs cannot forge on its outputs.
  bool capture_channel = false;
};

// Whether isolated runs get their layers at all.
enum class IsolationPolicy { disabled, enabled };

// How a runner treats the isolated runs it starts. `mem_mb` caps an isolated run whose options give no cap; 0
// or less stands for DEFAULT_MEM_MB, so that no setting switches the cap off.
struct RunPolicy {
  IsolationPolicy isolation = IsolationPolicy::enabled;
  int mem_mb = DEFAULT_MEM_MB;
};

// The policy of a run's settings: isolation on or off (--no-sandbox) and the cap (--sandbox-mem).
inline RunPolicy run_policy(bool isolation, long long mem_mb) {
  return RunPolicy{.isolation = isolation ? IsolationPolicy::enabled : IsolationPolicy::disabled,
                   .mem_mb = static_cast<int>(mem_mb)};
}

// Starts commands and waits for them; the real one is SandboxRunner, tests hand in fakes.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual RunResult run(const std::vector<std::string>& cmd, const RunOptions& opts) const = 0;
  // Whether a run that asks for isolation gets it: the policy allows it and the layers work here.
  virtual bool isolates() const { return false; }
};

// The sandboxed runner under one policy. run() starts `cmd` (non-empty; a name without '/' is looked up on
// PATH) and waits for it under the limits. Outputs are decoded leniently (ill-formed UTF-8 replaced) with
// universal newlines. A time-out kills the child's whole process group and gives the time-out result; an
// output past `max_output_bytes` kills the group as well and gives a failed result marked output_capped. An
// isolated run gets the allow-listed environment whether or not a layer wraps it; when bubblewrap is
// unusable it runs under the limits alone, and the first such run of the process says so on standard error.
// Throws SpawnError (an OSError) when the program or `cwd` cannot be found or started.
class SandboxRunner final : public ProcessRunner {
 public:
  explicit SandboxRunner(RunPolicy policy = {});
  RunResult run(const std::vector<std::string>& cmd, const RunOptions& opts) const override;
  bool isolates() const override;
  // The policy as the runner reads it: a cap of 0 or less is the default one.
  const RunPolicy& policy() const noexcept { return policy_; }

 private:
  RunPolicy policy_;
};

// A runner under the default policy, for code with no run's settings at hand (setup checks and the like).
const ProcessRunner& sandbox_runner();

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

}  // namespace quorvane::runtime
