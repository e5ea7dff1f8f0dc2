/*
 * Runs benchmark programs as child processes on a reserved CPU and turns what they print into
 * timing statistics. measure and AbSession first take a CpuReservation, which joins a slot counted
 * inside the process to a file lock seen by other processes, and pass its core to
 * run_bench_invocation. That splits a run into timings, error text and result channel, read by
 * parse_time_lines, peak_memory_mb and bench_result; summarize then reduces the timings.
 * fitting_size stands apart and takes no reservation. The slot counter and the lock folder
 * override are shared between threads, each behind its own mutex.
 */
#include "runtime/bench_runner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/bench_runner_internal.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/newlines.hpp"
#include "util/numbers.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"
#include "util/unique_fd.hpp"

namespace quorvane::runtime {

namespace {

using harness_protocol::MODE_BENCH;
using harness_protocol::PEAK_MEMORY_PREFIX;
constexpr double KIB_PER_MIB = 1024.0;
constexpr double BYTES_PER_MB = 1000000.0;
constexpr double P99_FACTOR = 0.99;

// File size in megabytes; 0.0 for a path that does not exist.
double size_mb(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_size) / BYTES_PER_MB;
}

// The CPUs this process may run on; none when the mask cannot be read.
std::optional<std::vector<int>> allowed_cpus() {
  // Doubles the mask from 1024 up to 65536 CPUs, because the kernel refuses a buffer smaller than
  // its own mask.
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
    // Saved before CPU_FREE, which may change errno.
    int e = errno;
    CPU_FREE(set);
    if (e != EINVAL) return std::nullopt;  // EINVAL: the kernel's mask is larger than ours
  }
  return std::nullopt;
}

// How long a reservation waits before trying the CPU locks again.
constexpr auto LOCK_RETRY = std::chrono::milliseconds(20);

// The timing slots of this process: at most half the allowed CPUs measure at once, so that the machine keeps
// CPUs for the compiles and the rest of the work.
struct Slots {
  // Guards `held`. The limit is not stored here: each caller brings its own cap.
  std::mutex m;
  std::condition_variable freed;
  int held = 0;
};

Slots& slots() {
  static Slots s;
  return s;
}

// False when `stop` was set before a slot was free.
bool take_slot(int cap, const std::stop_token& stop) {
  Slots& s = slots();
  std::unique_lock lock(s.m);
  while (s.held >= cap) {
    if (stop.stop_requested()) return false;
    // A timed wait, since neither a stop request nor an interrupt notifies this condition; each is
    // noticed within about one retry interval.
    s.freed.wait_for(lock, LOCK_RETRY);
    check_interrupt();
  }
  ++s.held;
  return true;
}

// Undoes one successful take_slot and must run exactly once for it. One slot became free, so
// waking one waiter is enough; it is woken after the mutex is released and need not block on it at
// once.
void give_slot() {
  Slots& s = slots();
  {
    std::lock_guard lock(s.m);
    --s.held;
  }
  s.freed.notify_one();
}

// The lock folder a test put in place of the machine's; empty for none.
std::mutex& dir_mutex() {
  static std::mutex m;
  return m;
}
// Touched only with dir_mutex() held, as the reference gives no protection of its own.
std::string& dir_override() {
  static std::string dir;
  return dir;
}

// Opens lock file `name` in folder `dfd` for flock only. A file made here is opened to every user (the umask
// would keep others out); one that was there, whoever owns it, is left as it is. Not a regular file, or a
// symbolic link: -1.
int open_lock(int dfd, const std::string& name) {
  // Read access is enough for flock. O_CLOEXEC matters as well: a program started meanwhile would
  // otherwise inherit the descriptor and keep the lock after this process closed it.
  constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // O_NONBLOCK: a planted FIFO
  // O_EXCL tells a file made here from one that was there, and only the former may have its mode
  // changed below.
  int fd = ::openat(dfd, name.c_str(), FLAGS | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    ::fchmod(fd, 0666);
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = ::openat(dfd, name.c_str(), FLAGS);
  if (fd < 0) return -1;
  struct stat st {};
  // Asks the open descriptor, not the name, so the answer is about the very file that would be
  // locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Takes a process slot first and a CPU lock second, so that threads beyond the cap do not compete
// for lock files. Ends in one of four states: a CPU of its own, a CPU shared after the full wait,
// a slot without a known CPU, or nothing after a stop.
CpuReservation::CpuReservation(int preferred, std::stop_token stop, std::chrono::milliseconds wait) {
  const auto allowed = allowed_cpus();
  // Eight allowed CPUs give 4 slots, one gives 1. With an unreadable mask the cap is 1 as well, so
  // unpinned measurements of this process do not overlap.
  const int cap = allowed && !allowed->empty() ? std::max(1, static_cast<int>(allowed->size()) / 2) : 1;
  slot_ = take_slot(cap, stop);
  if (!slot_ || !allowed || allowed->empty()) return;
  try {
    const std::vector<int> order = detail::cpu_order(*allowed, preferred);
    const std::string dir = detail::lock_dir();
    if (dir.empty()) {
      // Without a lock folder only the slots of this process limit the measurements; the preferred
      // CPU is used if allowed.
      core_ = order.front();
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      // Tried before the clock is read, so a wait of zero still gets one attempt at a free CPU.
      if (auto got = detail::try_lock_cpu(dir, order)) {
        core_ = got->first;
        fd_ = got->second;
        return;
      }
      check_interrupt();
      if (stop.stop_requested()) {
        give_slot();
        // Cleared along with the slot: the destructor would otherwise return it a second time, and
        // abandoned() reads this flag.
        slot_ = false;
        return;
      }
      if (std::chrono::steady_clock::now() - t0 >= wait) break;
      std::this_thread::sleep_for(LOCK_RETRY);
    }
    // Every CPU busy for the whole wait: a measurement beside others, not a wait without end.
    waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Each level is tried on all CPUs before the next, which finds the one with the fewest
    // holders. If level 0 is taken everywhere and level 1 is free on some CPU, that CPU is chosen
    // and shared_with_ becomes 1.
    for (int level = 1; level < CPU_SHARE_LEVELS; ++level) {
      if (auto got = detail::try_lock_cpu(dir, order, level)) {
        core_ = got->first;
        fd_ = got->second;
        shared_with_ = level;
        return;
      }
    }
    core_ = order.front();
    // All levels from 0 to 7 are taken on every CPU, so at least eight others were counted; this
    // one runs without a lock.
    shared_with_ = CPU_SHARE_LEVELS;
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the slot has to be
    // returned here.
    give_slot();
    throw;
  }
}

CpuReservation::~CpuReservation() {
  // Done before the slot is given back, so that a thread woken by the free slot can find this CPU
  // unlocked.
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  if (slot_) give_slot();
}

std::string CpuReservation::note() const {
  if (shared_with_ == 0 || !core_) return "";
  const std::string others = shared_with_ >= CPU_SHARE_LEVELS
                                 ? std::to_string(CPU_SHARE_LEVELS) + " or more other measurements"
                                 : plural(shared_with_, "other measurement", "other measurements");
  char secs[32];
  // Rounded to whole seconds: 20013 ms reads as "20".
  std::snprintf(secs, sizeof secs, "%.0f", static_cast<double>(waited_.count()) / 1000.0);
  return "no CPU was free for " + std::string(secs) + " s: measured on CPU " + std::to_string(*core_) +
         " beside " + others;
}

// Blocks in the last initializer until a CPU is reserved or the wait is stopped. `stop` is copied
// into stop_ before it is moved into cpu_, which holds only while the class declares stop_ ahead
// of cpu_.
AbSession::AbSession(const ProcessRunner& runner, std::string a_bin, std::string b_bin, int n, int pin_core,
                     std::stop_token stop, std::chrono::milliseconds cpu_wait)
    : runner_(&runner),
      a_bin_(std::move(a_bin)),
      b_bin_(std::move(b_bin)),
      n_(n),
      stop_(stop),
      cpu_(pin_core, std::move(stop), cpu_wait) {}

// Runs A then B in the first round, B then A in the second, and so on. A stop between the two
// leaves the later side empty, so callers cannot assume that both sides hold equally many times.
AbRound AbSession::round(int k) {
  AbRound r;
  if (cpu_.abandoned()) return r;
  auto side = [&](const std::string& bin, std::vector<double>& times, std::vector<double>& wall, double& peak,
                  std::optional<BenchResult>& result) {
    // Checked per side, so a stop during the first run keeps the second from starting.
    if (stop_.stop_requested()) return;
    auto got = detail::run_bench_invocation(*runner_, bin, n_, k, cpu_.core(), stop_);
    times = std::move(got.times);
    wall = std::move(got.wall);
    peak = detail::peak_memory_mb(got.err);
    result = bench_result(got.channel);
  };
  if (lead_a_) {
    side(a_bin_, r.a, r.a_wall, r.a_peak_mb, r.a_result);
    side(b_bin_, r.b, r.b_wall, r.b_peak_mb, r.b_result);
  } else {
    side(b_bin_, r.b, r.b_wall, r.b_peak_mb, r.b_result);
    side(a_bin_, r.a, r.a_wall, r.a_peak_mb, r.a_result);
  }
  lead_a_ = !lead_a_;
  return r;
}

// Expects five fields: prefix, lowercase hexadecimal digest, held bytes, allocated bytes and a 0
// or 1. After the prefix, "9f3a 128 - 1" gives held 128, allocated none and floating true.
std::optional<BenchResult> bench_result(std::string_view channel) {
  // The program writes one line and closes the channel: anything more, or other, is not its own.
  if (channel.empty() || channel.back() != '\n') return std::nullopt;
  const std::string_view line = channel.substr(0, channel.size() - 1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  const auto f = util::split_ws(line);
  if (f.size() != 5 || f[0] != harness_protocol::RESULT_PREFIX) return std::nullopt;
  if (f[1].empty() || f[1].find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  auto count = [](const std::string& t) -> std::optional<long long> {
    const auto v = util::parse_int(t);
    return v && *v >= 0 ? std::optional<long long>(*v) : std::nullopt;
  };
  const auto held = count(f[2]), allocated = count(f[3]);
  // A missing count is accepted only when written as "-"; a negative or malformed number rejects
  // the whole line instead of passing for "not counted".
  if ((f[2] != "-" && !held) || (f[3] != "-" && !allocated) || (f[4] != "0" && f[4] != "1"))
    return std::nullopt;
  return BenchResult{f[1], held, allocated, f[4] == "1"};
}

Samples summarize(const std::vector<double>& times_ms, double binary_size, double peak_memory) {
  Samples s;
  s.binary_size = binary_size;
  s.peak_memory = peak_memory;
  s.raw = times_ms;
  // With no times the percentiles stay 0.0, while the sizes are still reported; the indexing below
  // needs at least one element.
  if (times_ms.empty()) return s;
  // A copy is sorted, because `raw` keeps the order measured.
  std::vector<double> sorted = times_ms;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  s.p50 = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  // With 12 times, 0.99 * 12 = 11.88 is cut to 11 and the index is 10, the second largest. One
  // time gives -1, which the maximum lifts to 0.
  long idx = std::max(0L, static_cast<long>(P99_FACTOR * static_cast<double>(n)) - 1);
  s.p99 = sorted[static_cast<std::size_t>(idx)];
  return s;
}

Samples summarize(const std::vector<double>& times_ms, const std::vector<double>& wall_ms, double binary_size,
                  double peak_memory) {
  Samples s = summarize(times_ms, binary_size, peak_memory);
  // Only the median of this inner summary is used; the p99 of the result remains that of the CPU
  // times.
  s.wall_p50 = summarize(wall_ms).p50;
  s.wall = wall_ms;
  return s;
}

Samples measure(const ProcessRunner& runner, const std::string& binary, const MeasureOptions& opts) {
  // Named, so that it lives to the end of the function: a temporary would release the CPU before
  // the run started.
  const CpuReservation cpu(opts.pin_core);
  auto got = detail::run_bench_invocation(runner, binary, opts.n, opts.reps, cpu.core());
  return summarize(got.times, got.wall, size_mb(binary), detail::peak_memory_mb(got.err));
}

std::pair<Samples, Samples> measure_ab(const ProcessRunner& runner, const std::string& a_bin,
                                       const std::string& b_bin, const AbOptions& opts) {
  // A batch of 0 would never lower the count of repetitions left, and the loop below would not
  // end.
  if (opts.batch < 1)
    throw ValueError("measure_ab: batch must be at least 1, got " + std::to_string(opts.batch));
  std::vector<double> a_times, b_times, a_wall, b_wall;
  double a_peak = 0.0, b_peak = 0.0;
  auto append = [](std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  // Without repetitions no session is opened and no CPU waited for; only the file sizes are filled
  // in.
  if (opts.reps > 0) {
    AbSession session(runner, a_bin, b_bin, opts.n, opts.pin_core);
    // The last round takes what remains: 10 repetitions in batches of 4 run as 4, 4 and 2.
    for (int left = opts.reps; left > 0; left -= std::min(opts.batch, left)) {
      AbRound r = session.round(std::min(opts.batch, left));
      append(a_times, r.a);
      append(b_times, r.b);
      append(a_wall, r.a_wall);
      append(b_wall, r.b_wall);
      a_peak = r.a_peak_mb;
      b_peak = r.b_peak_mb;
    }
  }
  double sa = size_mb(a_bin);
  double sb = size_mb(b_bin);
  return {summarize(a_times, a_wall, sa, a_peak), summarize(b_times, b_wall, sb, b_peak)};
}

int fitting_size(const ProcessRunner& runner, const std::string& binary, int top, double bound_ms) {
  // The default 2000000 halved ten times gives 1953; a small `top` is kept from reaching 0.
  const int smallest = std::max(1, top >> BENCH_SIZE_HALVINGS);
  char bound[32];
  std::snprintf(bound, sizeof bound, "%g", bound_ms);
  RunOptions opts = cpu_bounded(BENCH_SIZE_PROBE_SEC);
  opts.isolate = true;
  const RunResult r = runner.run({binary, std::string(MODE_BENCH), std::to_string(top), "0", bound}, opts);
  // What the function prints itself is no size: only the sizes the probe tries count.
  int best = smallest;
  for (const auto& line : util::split_lines(r.stdout)) {
    const auto v = util::parse_int(line);
    if (!v || *v <= best || *v > top) continue;
    for (int k = 0; k <= BENCH_SIZE_HALVINGS; ++k)
      if (*v == (top >> k)) best = static_cast<int>(*v);
  }
  return best;
}

namespace detail {

// The first well-formed line wins: 20480 KiB gives 20.0. Lines with the prefix but no finite
// number are skipped, and the search goes on.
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

// Falls back to the highest-numbered CPU when the preferred one is not allowed.
std::optional<int> choose_core(const std::optional<std::vector<int>>& allowed, int preferred) {
  if (!allowed || allowed->empty()) return std::nullopt;
  if (std::find(allowed->begin(), allowed->end(), preferred) != allowed->end()) return preferred;
  return *std::max_element(allowed->begin(), allowed->end());
}

std::optional<int> pinnable_core(int preferred) { return choose_core(allowed_cpus(), preferred); }

// Puts the preferred CPU first and the rest in descending order: allowed 0 to 3 with 2 preferred
// gives 2, 3, 1, 0. A preferred CPU outside the allowed set is left out.
std::vector<int> cpu_order(const std::vector<int>& allowed, int preferred) {
  std::vector<int> rest;
  for (int c : allowed)
    if (c != preferred) rest.push_back(c);
  std::sort(rest.begin(), rest.end(), std::greater<>());
  std::vector<int> order;
  // The sizes differ only if the loop above dropped the preferred CPU, which shows that it is
  // allowed.
  if (rest.size() != allowed.size()) order.push_back(preferred);
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

// Makes one pass without waiting and has three outcomes: a CPU with the descriptor that holds its
// lock, which the caller must close; the first CPU with -1 when no lock file could be opened; or
// none when every file that opened could not be locked. CPU 3 uses "cpu-3.lock" at level 0 and
// "cpu-3.2.lock" at level 2.
std::optional<std::pair<int, int>> try_lock_cpu(const std::string& lock_dir, const std::vector<int>& order,
                                                int level) {
  if (order.empty()) return std::nullopt;
  const util::UniqueFd dfd(::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool opened = false;
  if (dfd) {
    for (int c : order) {
      const std::string name =
          "cpu-" + std::to_string(c) + (level > 0 ? "." + std::to_string(level) : std::string()) + ".lock";
      const int fd = open_lock(dfd.get(), name);
      if (fd < 0) continue;
      opened = true;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::pair{c, fd};
      ::close(fd);
    }
  }
  // No lock file can be opened at all: waiting would never end, so time unlocked.
  if (!opened) return std::pair{order.front(), -1};
  return std::nullopt;
}

// Returns the folder for the lock files, creating it if needed, or an empty string when it cannot
// be used; the reservation then goes on without locks. An override is returned as it stands,
// neither created nor checked.
std::string lock_dir() {
  {
    std::lock_guard lock(dir_mutex());
    if (!dir_override().empty()) return dir_override();
  }
  const std::string dir = CPU_LOCK_DIR;
  const bool made = ::mkdir(dir.c_str(), 01777) == 0;
  if (!made && errno != EEXIST) return "";
  // Opened once, so that the type, owner and mode checks and the change of mode all concern the
  // same folder. A symbolic link in its place fails to open.
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // The umask took bits off a folder every user must be able to add lock files to.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 01777) ::fchmod(fd.get(), 01777);
  return dir;
}

// Keeps the former value for the destructor, so scopes can nest; they have to end in the reverse
// order of their start.
ScopedLockDir::ScopedLockDir(std::string dir) {
  std::lock_guard lock(dir_mutex());
  saved_ = std::exchange(dir_override(), std::move(dir));
}

ScopedLockDir::~ScopedLockDir() {
  std::lock_guard lock(dir_mutex());
  dir_override() = std::move(saved_);
}

BenchRun run_bench_invocation(const ProcessRunner& runner, const std::string& binary, int n, int reps,
                              std::optional<int> core, std::stop_token stop) {
  const std::vector<std::string> base = {binary, std::string(MODE_BENCH), std::to_string(n),
                                         std::to_string(reps)};
  // Without a known core or without taskset the program runs unpinned rather than not at all.
  const bool pinned = core && util::find_executable("taskset");
  std::vector<std::string> cmd = base;
  if (pinned) cmd.insert(cmd.begin(), {"taskset", "-c", std::to_string(*core)});
  // Its CPU is bounded, its wall time only by a ceiling: unpinned load beside it stretches a run.
  RunOptions opts = cpu_bounded(BENCH_TIMEOUT_SEC);
  opts.isolate = true;
  opts.stop = std::move(stop);
  opts.capture_channel = true;
  RunResult r = runner.run(cmd, opts);
  // Has to come before the retry below: a stopped run may have printed nothing and would be
  // started again. Its times are dropped, its error text is kept.
  if (r.stopped) return BenchRun{{}, std::move(r.stderr), {}};
  // Only a pinned run that printed nothing at all is retried: taskset refused the CPU or the program.
  if (pinned && util::split_ws(r.stdout).empty()) r = runner.run(base, opts);
  // Output that does not parse leaves the timings empty instead of throwing; error text and
  // channel are still handed over.
  BenchRun got = parse_time_lines(r.stdout).value_or(BenchRun{});
  got.err = std::move(r.stderr);
  got.channel = std::move(r.channel);
  return got;
}

// Reads one repetition per line, wall time first and CPU time second: "5.2 4.9" gives wall 5.2 and
// time 4.9, while a lone "5.2" serves as both. One bad line rejects the whole output, so both
// lists stay equally long. Output without any lines is an empty run, not a failure.
std::optional<BenchRun> parse_time_lines(std::string_view out) {
  BenchRun got;
  for (const auto& line : util::split_lines(out)) {
    const auto fields = util::split_ws(line);
    if (fields.empty()) continue;
    if (fields.size() > 2) return std::nullopt;
    std::optional<double> v[2];
    for (std::size_t i = 0; i < fields.size(); ++i) {
      v[i] = util::parse_double(fields[i]);
      if (!v[i] || !std::isfinite(*v[i])) return std::nullopt;
    }
    got.wall.push_back(*v[0]);
    got.times.push_back(fields.size() == 2 ? *v[1] : *v[0]);
  }
  return got;
}

}  // namespace detail

}  // namespace quorvane::runtime
