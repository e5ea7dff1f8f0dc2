#include "runtime/bench_runner.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "runtime/bench_runner_internal.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/newlines.hpp"
#include "util/numbers.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"

namespace quorvane::runtime {

namespace {

using harness_protocol::MODE_BENCH;
using harness_protocol::PEAK_MEMORY_PREFIX;
constexpr double KIB_PER_MIB = 1024.0;
constexpr double BYTES_PER_MB = 1000000.0;
constexpr double P99_FACTOR = 0.99;

// The whole output as timings; none when any field is not a finite number (the function under test printed).
std::optional<std::vector<double>> parse_times(const std::vector<std::string>& fields) {
  std::vector<double> times;
  times.reserve(fields.size());
  for (const auto& f : fields) {
    auto v = util::parse_double(f);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    times.push_back(*v);
  }
  return times;
}

// File size in megabytes; 0.0 for a path that does not exist.
double size_mb(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_size) / BYTES_PER_MB;
}

// The CPUs this process may run on; none when the mask cannot be read.
std::optional<std::vector<int>> allowed_cpus() {
  for (int ncpus = 1024; ncpus <= (1 << 16); ncpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpus);
    if (!set) return std::nullopt;
    std::size_t size = CPU_ALLOC_SIZE(ncpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      std::vector<int> cpus;
      for (int c = 0; c < ncpus; ++c)
        if (CPU_ISSET_S(c, size, set)) cpus.push_back(c);
      CPU_FREE(set);
      return cpus;
    }
    int e = errno;
    CPU_FREE(set);
    if (e != EINVAL) return std::nullopt;  // EINVAL: the kernel's mask is larger than ours
  }
  return std::nullopt;
}

}  // namespace

Samples summarize(const std::vector<double>& times_ms, double binary_size, double peak_memory) {
  Samples s;
  s.binary_size = binary_size;
  s.peak_memory = peak_memory;
  s.raw = times_ms;
  if (times_ms.empty()) return s;
  std::vector<double> sorted = times_ms;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  s.p50 = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  long idx = std::max(0L, static_cast<long>(P99_FACTOR * static_cast<double>(n)) - 1);
  s.p99 = sorted[static_cast<std::size_t>(idx)];
  return s;
}

Samples measure(const std::string& binary, const MeasureOptions& opts) {
  auto core = detail::pinnable_core(opts.pin_core);
  auto got = detail::run_bench_invocation(binary, opts.n, opts.reps, core);
  return summarize(got.times, size_mb(binary), detail::peak_memory_mb(got.err));
}

std::pair<Samples, Samples> measure_ab(const std::string& a_bin, const std::string& b_bin,
                                       const AbOptions& opts) {
  if (opts.batch < 1)
    throw ValueError("measure_ab: batch must be at least 1, got " + std::to_string(opts.batch));
  auto core = detail::pinnable_core(opts.pin_core);
  std::vector<double> a_times, b_times;
  std::string a_err, b_err;
  bool lead_a = true;
  for (int left = opts.reps; left > 0; left -= std::min(opts.batch, left)) {
    int k = std::min(opts.batch, left);
    auto side = [&](const std::string& bin, std::vector<double>& times, std::string& err) {
      auto got = detail::run_bench_invocation(bin, opts.n, k, core);
      times.insert(times.end(), got.times.begin(), got.times.end());
      err = std::move(got.err);
    };
    if (lead_a) {
      side(a_bin, a_times, a_err);
      side(b_bin, b_times, b_err);
    } else {
      side(b_bin, b_times, b_err);
      side(a_bin, a_times, a_err);
    }
    lead_a = !lead_a;
  }
  double sa = size_mb(a_bin);
  double sb = size_mb(b_bin);
  return {summarize(a_times, sa, detail::peak_memory_mb(a_err)),
          summarize(b_times, sb, detail::peak_memory_mb(b_err))};
}

namespace detail {

double peak_memory_mb(std::string_view stderr_text) {
  for (const auto& line : util::split_lines(stderr_text)) {
    if (line.compare(0, PEAK_MEMORY_PREFIX.size(), PEAK_MEMORY_PREFIX) != 0) continue;
    auto fields = util::split_ws(line);
    if (fields.size() < 2) continue;
    auto kb = util::parse_double(fields[1]);
    if (kb && std::isfinite(*kb)) return *kb / KIB_PER_MIB;
  }
  return 0.0;
}

std::optional<int> choose_core(const std::optional<std::vector<int>>& allowed, int preferred) {
  if (!allowed || allowed->empty()) return std::nullopt;
  if (std::find(allowed->begin(), allowed->end(), preferred) != allowed->end()) return preferred;
  return *std::max_element(allowed->begin(), allowed->end());
}

std::optional<int> pinnable_core(int preferred) { return choose_core(allowed_cpus(), preferred); }

BenchRun run_bench_invocation(const std::string& binary, int n, int reps, std::optional<int> core) {
  const std::vector<std::string> base = {binary, std::string(MODE_BENCH), std::to_string(n),
                                         std::to_string(reps)};
  const bool pinned = core && util::find_executable("taskset");
  std::vector<std::string> cmd = base;
  if (pinned) cmd.insert(cmd.begin(), {"taskset", "-c", std::to_string(*core)});
  RunOptions opts;
  opts.timeout_sec = BENCH_TIMEOUT_SEC;
  opts.isolate = true;
  RunResult r = run(cmd, opts);
  auto fields = util::split_ws(r.stdout);
  // Only a pinned run that printed nothing at all is retried: taskset refused the CPU or the program.
  if (pinned && fields.empty()) {
    r = run(base, opts);
    fields = util::split_ws(r.stdout);
  }
  return BenchRun{parse_times(fields).value_or(std::vector<double>{}), std::move(r.stderr)};
}

}  // namespace detail

}  // namespace quorvane::runtime
