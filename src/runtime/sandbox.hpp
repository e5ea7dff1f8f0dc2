// The sandboxed process runner: every compiler run, probe and candidate program starts here, under a CPU
// limit and a wall-clock time-out, optionally wrapped in the memory-cap and isolation layers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/proc.hpp"

namespace quorvane::runtime {

using util::SpawnError;

// Memory cap of isolated runs when neither the run nor the policy gives one, in megabytes.
inline constexpr int DEFAULT_MEM_MB = 2048;

// What one child process did. A time-out is a result, never an error.
struct RunResult {
  std::string stdout;  // glibc defines the stdio macros as themselves, so these names are safe here
  std::string stderr;
  int returncode = 0;
  bool timed_out = false;

  // Exit status 0 and no time-out.
  bool ok() const noexcept { return returncode == 0 && !timed_out; }
};

// The keyword arguments of run().
struct RunOptions {
  std::optional<std::string> cwd;         // working directory; absent: the caller's
  int timeout_sec = 60;                   // CPU limit and wall-clock time-out, seconds
  std::optional<int> mem_mb;              // memory cap of an isolated run; absent or 0: the policy's
  std::optional<std::string> input_text;  // written to standard input; absent: /dev/null
  bool isolate = false;                   // wrap in the isolation layers when the policy allows
};

// Starts `cmd` (non-empty; a name without '/' is looked up on PATH) and waits for it under the limits.
// Outputs are decoded leniently (ill-formed UTF-8 replaced) with universal newlines. A time-out kills the
// child's whole process group and gives the time-out result. An isolated run gets the allow-listed
// environment whether or not a layer wraps it.
// Throws SpawnError (an OSError) when the program or `cwd` cannot be found or started.
RunResult run(const std::vector<std::string>& cmd, const RunOptions& opts = {});

// Sets the process-wide policy for isolated runs that start after the call. mem_mb absent or 0 keeps the cap.
void set_policy(bool enabled = true, std::optional<int> mem_mb = std::nullopt);

// Whether the network-less, read-only bubblewrap layer works here (probed once per process).
bool isolation_available();

// Whether the systemd memory-cap layer works here (probed once per process).
bool memory_cap_available();

// The runner that run() delegates to; tests install a fake that records argv and returns scripted results.
using Runner = std::function<RunResult(const std::vector<std::string>&, const RunOptions&)>;

// Replaces the process-wide runner for the guard's lifetime (tests only; not for concurrent installation).
class ScopedRunner {
 public:
  explicit ScopedRunner(Runner fake);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  Runner previous_;
};

namespace detail {

// The policy as run() reads it.
struct Policy {
  bool enabled = true;
  int mem_mb = DEFAULT_MEM_MB;
};
Policy policy();

// The layer programs and probe outcomes; tests install their own so that every prefix form can be checked.
struct Probes {
  std::optional<std::string> bwrap;        // path of bwrap; absent: not installed
  std::optional<std::string> systemd_run;  // path of systemd-run; absent: not installed
  bool bwrap_works = false;
  bool systemd_works = false;
};

// Replaces the probed programs and outcomes for the guard's lifetime (tests only).
class ScopedProbes {
 public:
  explicit ScopedProbes(Probes fake);
  ~ScopedProbes();
  ScopedProbes(const ScopedProbes&) = delete;
  ScopedProbes& operator=(const ScopedProbes&) = delete;

 private:
  std::optional<Probes> previous_;
};

// systemd-run in front of a command, capping it at `mem_mb` megabytes; empty when the layer is unusable.
std::vector<std::string> memcap_prefix(int mem_mb);

// bubblewrap in front of `cmd`: system directories and the directories of absolute arguments read-only,
// `cwd` read-write; empty when `cmd` is empty or the layer is unusable.
std::vector<std::string> isolate_prefix(const std::vector<std::string>& cmd, const std::optional<std::string>& cwd);

// The command line run() starts for `cmd` under `opts` and the current policy.
std::vector<std::string> full_command(const std::vector<std::string>& cmd, const RunOptions& opts);

// The environment of an isolated run: an allow-list of the caller's (search path, locale, temporary
// directory, sanitizer options) with HOME at the work directory. Nothing else (keys, tokens) passes, except
// that with `user_session` the two variables systemd-run --user needs to reach the user manager pass too.
std::vector<std::string> isolated_environment(const std::optional<std::string>& cwd, bool user_session = false);

}  // namespace detail

}  // namespace quorvane::runtime
