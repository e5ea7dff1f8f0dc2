// The sandboxed process runner: every compiler run, probe and candidate program starts here, under a CPU
// limit and a wall-clock time-out, optionally wrapped in the memory-cap and isolation layers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::runtime {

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
// Throws SpawnError (an OSError) when the program or `cwd` cannot be found or started.
RunResult run(const std::vector<std::string>& cmd, const RunOptions& opts = {});

// Sets the process-wide policy for isolated runs that start after the call. mem_mb absent or 0 keeps the cap.
void set_policy(bool enabled = true, std::optional<int> mem_mb = std::nullopt);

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

}  // namespace quorvane::runtime
