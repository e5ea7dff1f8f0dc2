// The steps of a timing measurement that its tests check one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/bench_runner.hpp"

namespace quorvane::runtime::detail {

// Peak memory in mebibytes from the first "MEM_KB <kibibytes>" line (harness_protocol::PEAK_MEMORY_PREFIX)
// that parses; 0.0 when none does.
double peak_memory_mb(std::string_view stderr_text);

// The CPU to pin to among `allowed`: `preferred` when allowed, else the highest; none without a set.
std::optional<int> choose_core(const std::optional<std::vector<int>>& allowed, int preferred);

// choose_core over the calling process's affinity mask, read afresh.
std::optional<int> pinnable_core(int preferred);

// The order in which CPUs are tried for timing: `preferred` when allowed, then the others from the highest
// down, CPU 0 (where interrupts and housekeeping land) last.
std::vector<int> cpu_order(const std::vector<int>& allowed, int preferred);

// Tries, once and without waiting, the lock file of each CPU of `order` in `lock_dir` at `level` (0: the
// CPU's own lock; k: the k-th measurement beside its holder); the first CPU whose lock was free and the open
// descriptor holding it; the first CPU with descriptor -1 when no lock file can be opened at all. Neither the
// folder nor a lock file is reached through a symbolic link; a file this call creates gets mode 0666 whatever
// the umask, one that was there is only locked, never written, truncated or given another mode.
std::optional<std::pair<int, int>> try_lock_cpu(const std::string& lock_dir, const std::vector<int>& order,
                                                int level = 0);

// CPU_LOCK_DIR, created with mode 1777 when missing; empty when it cannot be used (a symbolic link or not a
// folder), and timing then goes unlocked. A ScopedLockDir's folder instead while one lives.
std::string lock_dir();

// Replaces the lock folder for the process while it lives, so that a test holding every CPU's lock does not
// hold the machine's.
class ScopedLockDir {
 public:
  explicit ScopedLockDir(std::string dir);
  ~ScopedLockDir();
  ScopedLockDir(const ScopedLockDir&) = delete;
  ScopedLockDir& operator=(const ScopedLockDir&) = delete;

 private:
  std::string saved_;
};

// One harness invocation's timings (CPU milliseconds, printed order), the wall-clock ones beside them, and
// the standard error and the result channel of the last run made.
struct BenchRun {
  std::vector<double> times;
  std::string err;
  std::vector<double> wall;
  std::string channel{};
};

// The timings of a bench-mode output, each line "wall cpu" or one figure for both; none unless every line
// is one or two finite numbers (the function under test printed).
std::optional<BenchRun> parse_time_lines(std::string_view out);

// Runs `binary bench n reps` isolated, with the result channel, pinned to `core` through taskset when both
// exist, once more unpinned when the pinned run printed nothing. Output that is not all timing lines gives no
// timings.
BenchRun run_bench_invocation(const ProcessRunner& runner, const std::string& binary, int n, int reps,
                              std::optional<int> core, std::stop_token stop = {});

}  // namespace quorvane::runtime::detail
