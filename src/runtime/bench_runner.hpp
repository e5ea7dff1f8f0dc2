// Timing harness programs in bench mode: percentile samples of one binary, or of an interleaved A/B pair.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::runtime {

inline constexpr int DEFAULT_BENCH_N = 2000000;
inline constexpr int DEFAULT_BENCH_REPS = 12;
inline constexpr int DEFAULT_PIN_CORE = 2;
inline constexpr int DEFAULT_AB_BATCH = 4;
// Wall-clock bound of one timing invocation, seconds.
inline constexpr int BENCH_TIMEOUT_SEC = 180;
// The folder of the CPU lock files, one for the whole machine: /tmp is there on every Linux system, shared by
// all users and jobs whatever their TMPDIR, and sticky; /run/lock is not writable for users everywhere.
inline constexpr const char* CPU_LOCK_DIR = "/tmp/quorvane-cpu";
// How long a reservation waits for a CPU of its own before it shares the least-used one.
inline constexpr std::chrono::milliseconds CPU_WAIT{20000};
// The most measurements that share one CPU through its lock files; past that, timing goes unlocked.
inline constexpr int CPU_SHARE_LEVELS = 8;

// The sizes a benchmark may take: DEFAULT_BENCH_N halved up to this many times.
inline constexpr int BENCH_SIZE_HALVINGS = 10;
// The bound on the first call of the original at the size chosen, milliseconds.
inline constexpr double BENCH_SIZE_BOUND_MS = 50.0;
// The CPU the size probe may use, seconds: the sizes under the bound and the first call past it.
inline constexpr int BENCH_SIZE_PROBE_SEC = 20;

// The largest of `top`, `top` / 2, ... (BENCH_SIZE_HALVINGS halvings) at which the first call of `binary`'s
// function, after every smaller size, stays under `bound_ms`; the smallest when none does or the probe
// fails. One bench-mode invocation with no repetitions, isolated, through `runner`.
int fitting_size(const ProcessRunner& runner, const std::string& binary, int top = DEFAULT_BENCH_N,
                 double bound_ms = BENCH_SIZE_BOUND_MS);

// Timing statistics of one harness executable.
// The repetition times are CPU times, which load beside the run does not stretch; the wall-clock times
// come beside them.
struct Samples {
  double p50 = 0.0;          // median repetition time, milliseconds
  double p99 = 0.0;          // high-percentile repetition time, milliseconds
  double peak_memory = 0.0;  // peak resident set of the harness, mebibytes
  double binary_size = 0.0;  // size of the executable, megabytes (10^6 bytes)
  std::vector<double> raw;   // every repetition time, in the order measured
  double wall_p50 = 0.0;     // median wall-clock repetition time, milliseconds
  std::vector<double> wall;  // every repetition's wall-clock time, in the order measured
};

// Percentiles over `times_ms` (any order); the sizes are passed through.
Samples summarize(const std::vector<double>& times_ms, double binary_size = 0.0, double peak_memory = 0.0);
// The same, with the wall-clock times of the same repetitions beside them.
Samples summarize(const std::vector<double>& times_ms, const std::vector<double>& wall_ms, double binary_size,
                  double peak_memory);

// How measure() times one binary.
struct MeasureOptions {
  int n = DEFAULT_BENCH_N;          // input size handed to the harness
  int reps = DEFAULT_BENCH_REPS;    // timed repetitions
  int pin_core = DEFAULT_PIN_CORE;  // preferred CPU to pin to
};

// Times `binary` with all repetitions in one invocation, on a CPU reserved for the call.
Samples measure(const ProcessRunner& runner, const std::string& binary, const MeasureOptions& opts = {});

// How measure_ab() times a pair.
struct AbOptions {
  int n = DEFAULT_BENCH_N;
  int reps = DEFAULT_BENCH_REPS;  // per side, in total
  int pin_core = DEFAULT_PIN_CORE;
  int batch = DEFAULT_AB_BATCH;  // repetitions per side in one round; at least 1
};

// Times A and B in alternating batches, the leading side swapping every round, so drifting load falls on
// both alike, on a CPU reserved for the call (CpuReservation). Returns A's samples first. Throws ValueError
// when `batch` is below 1.
std::pair<Samples, Samples> measure_ab(const ProcessRunner& runner, const std::string& a_bin,
                                       const std::string& b_bin, const AbOptions& opts = {});

// A CPU held for timing while the object lives. One lock file per CPU in CPU_LOCK_DIR keeps the processes of
// every user off each other's CPU; within the process at most half the allowed CPUs (at least one) are held
// at once. Waits up to `wait` for a free CPU, then measures on the least-used allowed one (fewest holders,
// counted by further lock files per CPU) and says so in note(). Throws Interrupted on a stop request.
class CpuReservation {
 public:
  // Waits for a CPU until `stop` is set; then it holds none (abandoned()).
  explicit CpuReservation(int preferred = DEFAULT_PIN_CORE, std::stop_token stop = {},
                          std::chrono::milliseconds wait = CPU_WAIT);
  ~CpuReservation();
  CpuReservation(const CpuReservation&) = delete;
  CpuReservation& operator=(const CpuReservation&) = delete;
  // The CPU to pin to; none when the allowed set cannot be read (runs are then not pinned).
  std::optional<int> core() const { return core_; }
  // The wait was stopped before a CPU was free.
  bool abandoned() const { return !slot_; }
  // How many other measurements held the CPU when this one took it: 0 for a CPU of its own.
  int shared_with() const { return shared_with_; }
  // Empty for a CPU of its own; else why and with how many others this one measures.
  std::string note() const;

 private:
  std::optional<int> core_;
  int fd_ = -1;
  bool slot_ = false;  // a timing slot is held; false only after a stopped wait
  int shared_with_ = 0;
  std::chrono::milliseconds waited_{0};
};

// One round of an interleaved pair: each side's timings and the peak memory its invocation reported
// (mebibytes, 0.0 without a "MEM_KB" line).
// What a bench invocation's first call left, from the "RESULT" line on its result channel: the digest of what
// check mode prints of it, the heap bytes it holds afterwards and allocated (none when not counted), and
// whether the printed values are floating.
struct BenchResult {
  std::string digest;
  std::optional<long long> held;
  std::optional<long long> allocated;
  bool floating = false;
  bool operator==(const BenchResult&) const = default;
};

// The "RESULT" line of a bench invocation's result channel, which must hold that one line and nothing else;
// none otherwise (a program of before, or a line not the program's own).
std::optional<BenchResult> bench_result(std::string_view channel);

struct AbRound {
  std::vector<double> a;  // CPU milliseconds
  std::vector<double> b;
  double a_peak_mb = 0.0;
  double b_peak_mb = 0.0;
  std::vector<double> a_wall;  // wall-clock milliseconds of the same repetitions
  std::vector<double> b_wall;
  std::optional<BenchResult> a_result;
  std::optional<BenchResult> b_result;
};

// An interleaved A/B measurement that the caller extends round by round, on one CPU reserved for the
// session's lifetime; the side that runs first alternates from round to round, starting with A.
class AbSession {
 public:
  // `stop` ends the wait for a CPU, and a run under way: the session then runs nothing more. The runs go
  // through `runner`, which must outlive the session.
  AbSession(const ProcessRunner& runner, std::string a_bin, std::string b_bin, int n = DEFAULT_BENCH_N,
            int pin_core = DEFAULT_PIN_CORE, std::stop_token stop = {},
            std::chrono::milliseconds cpu_wait = CPU_WAIT);
  // Runs each side once with `k` repetitions; an empty round when the CPU wait was stopped, a partial one
  // when a run was.
  AbRound round(int k);
  std::optional<int> core() const { return cpu_.core(); }
  // The reservation's note: empty unless the session shares its CPU with other measurements.
  std::string cpu_note() const { return cpu_.note(); }
  int cpu_shared_with() const { return cpu_.shared_with(); }

 private:
  const ProcessRunner* runner_;
  std::string a_bin_, b_bin_;
  int n_;
  bool lead_a_ = true;
  std::stop_token stop_;
  CpuReservation cpu_;
};

}  // namespace quorvane::runtime
