// Samples, peak memory, pinning, one timing invocation and the interleaved A/B order: against a recording
// fake runner, and against small scripted harnesses run for real (isolation switched off).
#include "runtime/bench_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>

#include "runtime/bench_runner_internal.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/sandbox_internal.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::runtime;
using Argv = std::vector<std::string>;

using quorvane::testutil::TempDir;

namespace {

std::string write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// A harness in bench mode: prints `value` once per repetition ($3) and a MEM_KB line.
std::string harness_script(const std::filesystem::path& p, const std::string& value,
                           const std::string& mem_kb) {
  return write_script(p, "i=0\nwhile [ $i -lt \"$3\" ]; do printf '%s\\n' " + value +
                             "; i=$((i+1)); done\necho \"MEM_KB " + mem_kb + "\" >&2\n");
}

// Sets PATH for the test's lifetime.
struct ScopedPath {
  std::string saved;
  explicit ScopedPath(const std::string& path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved.c_str(), 1); }
};

// Records every invocation; answers `k` timings per call, the call's index times 10 plus the repetition.
struct Recorder {
  std::vector<Argv> calls;
  std::vector<RunOptions> options;
  std::function<RunResult(const Argv&, std::size_t)> answer = [](const Argv& cmd, std::size_t index) {
    int k = std::stoi(cmd.back());
    std::string out;
    for (int j = 0; j < k; ++j) out += std::to_string(index * 10 + j) + ".000000\n";
    return RunResult{out, "MEM_KB " + std::to_string(1024 * (index + 1)) + "\n", 0, false};
  };
  testutil::FakeRunner runner() {
    return testutil::FakeRunner([this](const Argv& cmd, const RunOptions& o) {
      calls.push_back(cmd);
      options.push_back(o);
      return answer(cmd, calls.size() - 1);
    });
  }
};

// The (binary, repetitions) of each bench invocation, whatever prefix it had.
std::vector<std::pair<std::string, int>> invocations(const std::vector<Argv>& calls) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& c : calls) {
    EXPECT_GE(c.size(), 4u);
    EXPECT_EQ(c[c.size() - 3], "bench");
    out.emplace_back(c[c.size() - 4], std::stoi(c.back()));
  }
  return out;
}

}  // namespace

TEST(Summarize, Percentiles) {
  struct Case {
    std::vector<double> times;
    double p50, p99;
  } cases[] = {
      {{}, 0.0, 0.0},
      {{5.0}, 5.0, 5.0},
      {{3.0, 1.0}, 2.0, 1.0},
      {{7, 3, 12, 1, 9, 4, 11, 2, 10, 5, 8, 6}, 6.5, 11.0},
  };
  for (const auto& c : cases) {
    auto s = summarize(c.times, 1.5, 2.5);
    EXPECT_DOUBLE_EQ(s.p50, c.p50);
    EXPECT_DOUBLE_EQ(s.p99, c.p99);
    EXPECT_EQ(s.raw, c.times);  // measurement order, not sorted
    EXPECT_DOUBLE_EQ(s.binary_size, 1.5);
    EXPECT_DOUBLE_EQ(s.peak_memory, 2.5);
  }
  for (auto [count, index] : {std::pair{101, 98}, {200, 197}, {100, 98}}) {
    std::vector<double> t(static_cast<std::size_t>(count));
    std::iota(t.begin(), t.end(), 0.0);
    std::shuffle(t.begin(), t.end(), std::mt19937(7));
    EXPECT_DOUBLE_EQ(summarize(t).p99, index) << count;
  }
}

TEST(PeakMemory, FirstParsingLineWins) {
  struct Case {
    const char* text;
    double mb;
  } cases[] = {
      {"MEM_KB 2048", 2.0},
      {"MEM_KB 1024\nMEM_KB 2048\n", 1.0},
      {"MEM_KB\nMEM_KB abc\nMEM_KB 512\n", 0.5},
      {"  MEM_KB 512\n", 0.0},
      {"MEM_KBX 1024\n", 1.0},
      {"noise\nMEM_KB 3072\n", 3.0},
      {"MEM_KB nan\nMEM_KB 1024\n", 1.0},
      {"", 0.0},
      {"timeout", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(detail::peak_memory_mb(c.text), c.mb) << c.text;
}

// The line a bench invocation's first call leaves on the result channel: the channel holds that one line,
// or it is not the program's own.
TEST(BenchResultLine, Parsing) {
  using quorvane::runtime::BenchResult;
  struct Case {
    const char* text;
    std::optional<BenchResult> want;
  } cases[] = {
      {"RESULT 1f 4096 8192 0\n", BenchResult{"1f", 4096, 8192, false}},
      {"RESULT ab - - 1\n", BenchResult{"ab", std::nullopt, std::nullopt, true}},
      {"RESULT 1f 4096 8192 0\nMEM_KB 10\n", std::nullopt},
      {"noise\nRESULT 2 0 16 0\nRESULT 3 1 2 0\n", std::nullopt},
      {"RESULT 2 0 16 0\nRESULT 3 1 2 0\n", std::nullopt},
      {"RESULT 3 1 2 0", std::nullopt},  // cut short
      {"RESULT 1f 4096 8192\n", std::nullopt},
      {"RESULT xyz 1 1 0\n", std::nullopt},
      {"RESULT 1f -5 1 0\n", std::nullopt},
      {"RESULT 1f 1 1 2\n", std::nullopt},
      {"RESULTS 1f 1 1 0\n", std::nullopt},
      {"MEM_KB 10\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::runtime::bench_result(c.text), c.want) << c.text;
}

TEST(Pinning, ChoosesAnAllowedCpu) {
  using Set = std::optional<std::vector<int>>;
  EXPECT_EQ(detail::choose_core(Set({0, 1}), 2), 1);
  EXPECT_EQ(detail::choose_core(Set({0, 1, 2, 3}), 2), 2);
  EXPECT_EQ(detail::choose_core(Set({5, 7}), 2), 7);
  EXPECT_EQ(detail::choose_core(Set({}), 2), std::nullopt);
  EXPECT_EQ(detail::choose_core(std::nullopt, 2), std::nullopt);
  auto real = detail::pinnable_core(2);
  ASSERT_TRUE(real.has_value());
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_TRUE(CPU_ISSET(*real, &set));
}

TEST(BenchInvocation, PinnedUnpinnedAndRetry) {
  TempDir dir{"quorvane-bench-"};
  write_script(dir.path() / "taskset", "exit 1\n");  // only looked up, never run: the runner is fake
  const Argv base = {"/h/prog", "bench", "100", "3"};
  {
    ScopedPath path(dir.path().string());
    Recorder rec;
    const auto fake = rec.runner();
    auto got = detail::run_bench_invocation(fake, "/h/prog", 100, 3, 2);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (Argv{"taskset", "-c", "2", "/h/prog", "bench", "100", "3"}));
    EXPECT_EQ(got.times, (std::vector<double>{0.0, 1.0, 2.0}));
    EXPECT_EQ(got.err, "MEM_KB 1024\n");
    const RunOptions& o = rec.options[0];
    EXPECT_EQ(o.timeout_sec, 180);
    EXPECT_TRUE(o.isolate);
    EXPECT_FALSE(o.cwd || o.mem_mb || o.input_text);

    // A pinned run that prints nothing is retried once unpinned; the retry's stderr is returned.
    rec.calls.clear();
    rec.answer = [](const Argv& cmd, std::size_t index) {
      if (index == 0) return RunResult{"", "taskset: failed to set pid's affinity", 1, false};
      return RunResult{"1.500000\n2.250000\n", "MEM_KB 2048\n", 0, false};
      (void)cmd;
    };
    got = detail::run_bench_invocation(fake, "/h/prog", 100, 3, 2);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1], base);
    EXPECT_EQ(got.times, (std::vector<double>{1.5, 2.25}));
    EXPECT_EQ(got.err, "MEM_KB 2048\n");

    // Text from the function under test is data: no timings, no exception, no retry.
    rec.calls.clear();
    rec.answer = [](const Argv&, std::size_t) { return RunResult{"1.0\nhello\n", "", 0, false}; };
    got = detail::run_bench_invocation(fake, "/h/prog", 100, 3, 2);
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_TRUE(got.times.empty());

    // Without a core: the base command, and no retry even when it prints nothing.
    rec.calls.clear();
    rec.answer = [](const Argv&, std::size_t) { return RunResult{"", "timeout", 124, true}; };
    got = detail::run_bench_invocation(fake, "/h/prog", 100, 3, std::nullopt);
    EXPECT_EQ(rec.calls, std::vector<Argv>{base});
    EXPECT_EQ(got.err, "timeout");
  }
  {
    ScopedPath path((dir.path() / "empty").string());  // no taskset anywhere
    Recorder rec;
    rec.answer = [](const Argv&, std::size_t) { return RunResult{"", "", 0, false}; };
    const auto fake = rec.runner();
    detail::run_bench_invocation(fake, "/h/prog", 100, 3, 2);
    EXPECT_EQ(rec.calls, std::vector<Argv>{base});
  }
}

// Each line holds a repetition's wall clock and then its CPU time, or one figure for both; anything else on
// the output is the function's own text and leaves no timings.
TEST(BenchInvocation, TimeLinesGiveCpuAndWallTimes) {
  struct Case {
    const char* out;
    bool parses;
    std::vector<double> cpu, wall;
  } cases[] = {
      {"4.000000 3.500000\n5.000000 3.250000\n", true, {3.5, 3.25}, {4.0, 5.0}},
      {"1.5\n2.25\n", true, {1.5, 2.25}, {1.5, 2.25}},
      {"1.0 0.5\n\n2.0\n", true, {0.5, 2.0}, {1.0, 2.0}},
      {"", true, {}, {}},
      {"1.0 0.5 0.25\n", false, {}, {}},
      {"1.0 abc\n", false, {}, {}},
      {"1.0 nan\n", false, {}, {}},
      {"1.0 0.5\nresult: 42\n", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const auto got = detail::parse_time_lines(c.out);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->times, c.cpu);
    EXPECT_EQ(got->wall, c.wall);
  }
  // Through an A/B round: each side's CPU times and its wall times beside them.
  Recorder rec;
  rec.answer = [](const Argv& cmd, std::size_t) {
    return RunResult{cmd[cmd.size() - 4] == "A" ? "9.0 8.0\n" : "3.0 2.0\n", "", 0, false};
  };
  const auto fake = rec.runner();
  AbOptions o;
  o.reps = 1;
  o.pin_core = 0;
  auto [a, b] = measure_ab(fake, "A", "B", o);
  EXPECT_EQ(a.raw, std::vector<double>{8.0});
  EXPECT_EQ(a.wall, std::vector<double>{9.0});
  EXPECT_DOUBLE_EQ(a.wall_p50, 9.0);
  EXPECT_EQ(b.raw, std::vector<double>{2.0});
  EXPECT_DOUBLE_EQ(b.wall_p50, 3.0);
}

TEST(MeasureAb, InterleavedOrder) {
  struct Case {
    int reps, batch;
    std::vector<std::pair<std::string, int>> order;
  } cases[] = {
      {12, 4, {{"A", 4}, {"B", 4}, {"B", 4}, {"A", 4}, {"A", 4}, {"B", 4}}},
      {5, 4, {{"A", 4}, {"B", 4}, {"B", 1}, {"A", 1}}},
      {6, 4, {{"A", 4}, {"B", 4}, {"B", 2}, {"A", 2}}},
      {3, 4, {{"A", 3}, {"B", 3}}},
      {12, 5, {{"A", 5}, {"B", 5}, {"B", 5}, {"A", 5}, {"A", 2}, {"B", 2}}},
      {0, 4, {}},
      {-3, 4, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const auto fake = rec.runner();
    AbOptions o;
    o.reps = c.reps;
    o.batch = c.batch;
    o.n = 77;
    auto [a, b] = measure_ab(fake, "A", "B", o);
    EXPECT_EQ(invocations(rec.calls), c.order) << c.reps << "/" << c.batch;
    for (const auto& call : rec.calls) EXPECT_EQ(call[call.size() - 2], "77");
    if (c.order.empty()) {
      EXPECT_TRUE(a.raw.empty() && b.raw.empty());
      EXPECT_EQ(a.p50, 0.0);
      EXPECT_EQ(b.peak_memory, 0.0);
    }
  }
}

TEST(MeasureAb, RawOrderPeakMemoryAndSizes) {
  TempDir dir{"quorvane-bench-"};
  std::ofstream(dir.path() / "a", std::ios::binary) << std::string(2500000, 'x');
  const std::string a_bin = (dir.path() / "a").string(), b_bin = (dir.path() / "gone").string();
  ScopedPath path((dir.path() / "empty").string());  // unpinned: a time-out is not retried
  Recorder rec;
  auto numbered = rec.answer;
  // A's final invocation (the fifth call) times out after earlier rounds reported memory.
  rec.answer = [numbered](const Argv& cmd, std::size_t index) {
    if (index == 4) return RunResult{"", "timeout", 124, true};
    return numbered(cmd, index);
  };
  const auto fake = rec.runner();
  AbOptions o;
  o.reps = 6;
  o.batch = 2;
  auto [a, b] = measure_ab(fake, a_bin, b_bin, o);
  // Calls: A0 B1 | B2 A3 | A4 B5.
  EXPECT_EQ(a.raw, (std::vector<double>{0, 1, 30, 31}));
  EXPECT_EQ(b.raw, (std::vector<double>{10, 11, 20, 21, 50, 51}));
  EXPECT_DOUBLE_EQ(a.peak_memory, 0.0);  // its last invocation's stderr only
  EXPECT_DOUBLE_EQ(b.peak_memory, 6.0);
  EXPECT_DOUBLE_EQ(a.binary_size, 2.5);
  EXPECT_DOUBLE_EQ(b.binary_size, 0.0);
}

TEST(MeasureAb, BatchBelowOneIsRejected) {
  Recorder rec;
  const auto fake = rec.runner();
  for (int batch : {0, -1}) {
    AbOptions o;
    o.batch = batch;
    EXPECT_THROW(measure_ab(fake, "A", "B", o), ValueError);
  }
  EXPECT_TRUE(rec.calls.empty());
}

// Real processes: small scripts stand in for harness programs.
class ScriptedHarness : public ::testing::Test {
 protected:
  const SandboxRunner runner_{RunPolicy{IsolationPolicy::disabled}};
  TempDir dir_{"quorvane-bench-"};
};

TEST_F(ScriptedHarness, MeasureOneBinary) {
  auto prog = harness_script(dir_.path() / "harness", "1.500000", "2048");
  MeasureOptions o;
  o.reps = 5;
  auto s = measure(runner_, prog, o);
  EXPECT_EQ(s.raw, std::vector<double>(5, 1.5));
  EXPECT_DOUBLE_EQ(s.p50, 1.5);
  EXPECT_DOUBLE_EQ(s.peak_memory, 2.0);
  EXPECT_DOUBLE_EQ(s.binary_size, static_cast<double>(std::filesystem::file_size(prog)) / 1e6);
}

TEST_F(ScriptedHarness, MeasureAbTwoBinaries) {
  auto a = harness_script(dir_.path() / "a", "2.000000", "1024");
  auto b = harness_script(dir_.path() / "b", "1.000000", "4096");
  AbOptions o;
  o.reps = 5;
  o.batch = 2;
  auto [sa, sb] = measure_ab(runner_, a, b, o);
  EXPECT_EQ(sa.raw, std::vector<double>(5, 2.0));
  EXPECT_EQ(sb.raw, std::vector<double>(5, 1.0));
  EXPECT_DOUBLE_EQ(sa.peak_memory, 1.0);
  EXPECT_DOUBLE_EQ(sb.peak_memory, 4.0);
}

TEST_F(ScriptedHarness, MisbehavingHarnessesGiveNoTimings) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<double> raw;
  } cases[] = {
      {"chatty", "echo 1.000000; echo 'result: 42'\n", {}},
      {"binary", "printf '1.0\\n\\377\\376\\n'\n", {}},
      {"crashes", "echo 3.000000; echo 4.000000; kill -SEGV $$\n", {3.0, 4.0}},
      {"silent", "exit 2\n", {}},
      {"nan", "echo nan\n", {}},
  };
  for (const auto& c : cases) {
    auto prog = write_script(dir_.path() / c.name, c.body);
    MeasureOptions o;
    o.reps = 2;
    auto s = measure(runner_, prog, o);
    EXPECT_EQ(s.raw, c.raw) << c.name;
  }
  // With no layer in front, a harness that cannot start is the runner's error.
  EXPECT_THROW(measure(runner_, (dir_.path() / "missing").string()), SpawnError);
}

TEST(CpuLocks, OrderAndExclusiveLocks) {
  struct Case {
    std::vector<int> allowed;
    int preferred;
    std::vector<int> order;
  } cases[] = {
      {{0, 1, 2, 3}, 2, {2, 3, 1, 0}},
      {{0, 1}, 2, {1, 0}},
      {{5, 7}, 2, {7, 5}},
      {{0}, 2, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cpu_order(c.allowed, c.preferred), c.order);

  TempDir dir{"quorvane-cpulock-"};
  const std::vector<int> order = {2, 3};
  auto first = detail::try_lock_cpu(dir.str(), order);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 2);
  auto second = detail::try_lock_cpu(dir.str(), order);  // another open description conflicts, as a process
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 3);
  EXPECT_FALSE(detail::try_lock_cpu(dir.str(), order));  // both held: the caller waits
  ::close(first->second);
  auto again = detail::try_lock_cpu(dir.str(), order);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, 2);
  ::close(again->second);
  ::close(second->second);
  // No lock file can be made: the first CPU, unlocked, rather than a wait without end.
  auto unlocked = detail::try_lock_cpu((dir.path() / "missing").string(), order);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(*unlocked, (std::pair{2, -1}));
}

TEST(CpuLocks, ConcurrentReservationsTakeDifferentCpusOrWait) {
  TempDir dir{"quorvane-cpulock-"};
  detail::ScopedLockDir locked_here(dir.str());
  const auto allowed = detail::pinnable_core(2);
  ASSERT_TRUE(allowed);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 4) GTEST_SKIP() << "needs four allowed CPUs";
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);

  {
    CpuReservation one(2), two(2);
    ASSERT_TRUE(one.core() && two.core());
    EXPECT_NE(*one.core(), *two.core());
    EXPECT_TRUE(CPU_ISSET(*two.core(), &set));
  }
  // Another process holds every CPU's lock: a reservation waits until one is let go.
  const std::string locks = dir.str();
  std::vector<int> held;
  for (int c : cpus) {
    auto got = detail::try_lock_cpu(locks, {c});
    ASSERT_TRUE(got && got->second >= 0);
    held.push_back(got->second);
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::close(held.back());
  });
  const auto t0 = std::chrono::steady_clock::now();
  {
    CpuReservation waited(2);
    EXPECT_EQ(waited.core(), cpus.back());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  release.join();
  for (std::size_t i = 0; i + 1 < held.size(); ++i) ::close(held[i]);
}

// A wait for a CPU that is no longer wanted ends when it is stopped, holds nothing after, and the session
// built on it runs nothing.
TEST(CpuLocks, AStoppedWaitHoldsNoCpuAndItsSessionRunsNothing) {
  TempDir dir{"quorvane-cpulock-"};
  detail::ScopedLockDir locked_here(dir.str());
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  { CpuReservation first(2); }  // makes the lock files
  const std::string locks = dir.str();
  std::vector<int> held;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    auto got = detail::try_lock_cpu(locks, {c});
    ASSERT_TRUE(got && got->second >= 0);
    held.push_back(got->second);
  }
  // Stops `source` after a while, so that a wait that does not end fails the test rather than hanging it.
  auto stop_later = [](std::stop_source& source, int ms) {
    return std::thread([&source, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      source.request_stop();
    });
  };
  {
    std::stop_source stop;
    std::thread stopper = stop_later(stop, 100);
    CpuReservation waited(2, stop.get_token());
    stopper.join();
    EXPECT_TRUE(waited.abandoned());
    EXPECT_FALSE(waited.core());
  }
  {
    Recorder rec;
    const auto fake = rec.runner();
    std::stop_source stop;
    std::thread stopper = stop_later(stop, 50);
    AbSession s(fake, "A", "B", 77, 2, stop.get_token());
    stopper.join();
    const AbRound r = s.round(2);
    EXPECT_TRUE(r.a.empty() && r.b.empty());
    EXPECT_TRUE(rec.calls.empty());
  }
  for (int fd : held) ::close(fd);
  // The stopped waits gave their timing slots back.
  std::stop_source bound;
  std::thread stopper = stop_later(bound, 5000);
  {
    CpuReservation again(2, bound.get_token());
    EXPECT_FALSE(again.abandoned());
    EXPECT_TRUE(again.core());
  }
  bound.request_stop();
  stopper.join();
}

namespace {

std::vector<int> allowed_list() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Reads one int from `fd` within `ms`; none on a time-out or a closed pipe.
std::optional<int> read_int(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int v = 0;
  if (::poll(&p, 1, ms) != 1 || ::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
    return std::nullopt;
  return v;
}

}  // namespace

// The lock folder is the machine's, not the cache folder's: two processes whose TMPDIRs differ, measuring at
// once, take different CPUs.
TEST(CpuLocks, TwoProcessesWithTheirOwnTmpdirTakeDifferentCpus) {
  if (allowed_list().size() < 2) GTEST_SKIP() << "needs two allowed CPUs";
  TempDir tmp_a{"quorvane-tmp-a-"}, tmp_b{"quorvane-tmp-b-"};
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TMPDIR", tmp_a.str().c_str(), 1);
    {
      CpuReservation held(2);
      const int got[2] = {held.core().value_or(-1), held.shared_with()};
      if (::write(up[1], got, sizeof got) != static_cast<ssize_t>(sizeof got)) ::_exit(1);
      char c;
      pollfd p{down[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) == 1 && ::read(down[0], &c, 1) < 0) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  const auto child_core = read_int(up[0], 60000);
  const auto child_level = read_int(up[0], 1000);
  {
    quorvane::testutil::EnvGuard tmp("TMPDIR", tmp_b.str().c_str());
    CpuReservation mine(2);
    ASSERT_TRUE(child_core && child_level);
    ASSERT_TRUE(mine.core());
    // Other measurements on the machine (a test beside this one, another user's) may hold CPUs, so either
    // may have had to share one; the two still never hold the same lock, as two lock folders would let them.
    EXPECT_NE(std::pair(*mine.core(), mine.shared_with()), std::pair(*child_core, *child_level));
  }
  const char go = 'x';
  EXPECT_EQ(::write(down[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(up[0]);
  ::close(down[1]);
  struct stat st {};
  ASSERT_EQ(::lstat(CPU_LOCK_DIR, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  if (st.st_uid == ::geteuid()) {
    EXPECT_EQ(st.st_mode & 07777, 01777u);
  }
}

// Every CPU held for the whole wait: the reservation does not wait on, it shares the CPU with the fewest
// holders and says so; stops still end the wait.
TEST(CpuLocks, AllBusyForTheWholeWaitSharesTheLeastUsedCpuAndSaysSo) {
  const std::vector<int> cpus = allowed_list();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two allowed CPUs";
  TempDir dir{"quorvane-cpulock-"};
  detail::ScopedLockDir locked_here(dir.str());
  const std::vector<int> order = detail::cpu_order(cpus, 2);
  std::vector<int> held;
  for (int c : cpus) {
    auto got = detail::try_lock_cpu(dir.str(), {c});
    ASSERT_TRUE(got && got->second >= 0);
    held.push_back(got->second);
  }
  // The first CPU in order has a second measurement already: the next one has fewer.
  auto second = detail::try_lock_cpu(dir.str(), {order[0]}, 1);
  ASSERT_TRUE(second && second->second >= 0);
  held.push_back(second->second);
  {
    CpuReservation shared(2, {}, std::chrono::milliseconds(60));
    EXPECT_FALSE(shared.abandoned());
    EXPECT_EQ(shared.core(), order[1]);
    EXPECT_EQ(shared.shared_with(), 1);
    EXPECT_EQ(shared.note(), "no CPU was free for 0 s: measured on CPU " + std::to_string(order[1]) +
                                 " beside 1 other measurement");
    // A third measurement goes to a CPU with one holder too, not onto one of two.
    if (cpus.size() > 2) {
      CpuReservation third(2, {}, std::chrono::milliseconds(0));
      EXPECT_EQ(third.core(), order[2]);
      EXPECT_EQ(third.shared_with(), 1);
    }
  }
  for (int fd : held) ::close(fd);
  CpuReservation free_again(2, {}, std::chrono::milliseconds(0));
  EXPECT_EQ(free_again.core(), order[0]);
  EXPECT_EQ(free_again.shared_with(), 0);
}

// Another user may create entries in the shared folder: nothing is reached through a planted link, a FIFO
// does not block, a file that was there is only locked, and a file made here is open to every user.
TEST(CpuLocks, PlantedEntriesAreNeverFollowedOrWritten) {
  TempDir dir{"quorvane-cpulock-"};
  const auto p = [&](const std::string& name) { return (dir.path() / name).string(); };
  quorvane::testutil::write_file(dir.path() / "target", "keep");
  ::chmod(p("target").c_str(), 0600);
  ASSERT_EQ(::symlink(p("target").c_str(), p("cpu-2.lock").c_str()), 0);
  ASSERT_EQ(::symlink(p("nowhere").c_str(), p("cpu-3.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo(p("cpu-4.lock").c_str(), 0666), 0);
  quorvane::testutil::write_file(dir.path() / "cpu-5.lock", "someone's");
  ::chmod(p("cpu-5.lock").c_str(), 0600);
  const mode_t old_mask = ::umask(077);
  auto got = detail::try_lock_cpu(dir.str(), {2, 3, 4, 5, 6});
  auto fresh = detail::try_lock_cpu(dir.str(), {6});
  ::umask(old_mask);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 5);  // the links and the FIFO are passed over
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->first, 6);
  ::close(got->second);
  ::close(fresh->second);
  EXPECT_EQ(quorvane::testutil::read_file(dir.path() / "target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  EXPECT_EQ(quorvane::testutil::read_file(dir.path() / "cpu-5.lock"), "someone's");
  struct stat st {};
  ASSERT_EQ(::stat(p("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p("cpu-5.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p("cpu-6.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // A planted link in place of the folder: its files are not used, timing goes unlocked.
  TempDir elsewhere{"quorvane-cpulock-"};
  ASSERT_EQ(::symlink(elsewhere.str().c_str(), p("linked").c_str()), 0);
  auto unlocked = detail::try_lock_cpu(p("linked"), {2});
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(*unlocked, (std::pair{2, -1}));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(AbSessionRounds, AlternatesAndReportsEachRoundsMemory) {
  Recorder rec;
  const auto fake = rec.runner();
  AbSession s(fake, "A", "B", 77);
  const AbRound r1 = s.round(2);
  const AbRound r2 = s.round(1);
  EXPECT_EQ(invocations(rec.calls),
            (std::vector<std::pair<std::string, int>>{{"A", 2}, {"B", 2}, {"B", 1}, {"A", 1}}));
  EXPECT_EQ(r1.a, (std::vector<double>{0, 1}));
  EXPECT_EQ(r2.a, (std::vector<double>{30}));
  EXPECT_DOUBLE_EQ(r1.b_peak_mb, 2.0);
  EXPECT_DOUBLE_EQ(r2.b_peak_mb, 3.0);
  EXPECT_DOUBLE_EQ(r2.a_peak_mb, 4.0);
}

// A stop that comes while a side runs reaches that run, and the other side does not start.
TEST(AbSessionRounds, AStopDuringARoundStopsItsRunAndStartsNoOther) {
  Recorder rec;
  std::stop_source stop;
  rec.answer = [&](const Argv&, std::size_t) {
    stop.request_stop();
    RunResult r{"", "stopped", -9, false};
    r.stopped = rec.options.back().stop.stop_requested();
    return r;
  };
  const auto fake = rec.runner();
  AbSession s(fake, "A", "B", 77, 2, stop.get_token());
  const AbRound r = s.round(2);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_TRUE(rec.options[0].stop.stop_possible());
  EXPECT_TRUE(r.a.empty() && r.b.empty());
  EXPECT_TRUE(s.round(2).a.empty());
  EXPECT_EQ(rec.calls.size(), 1u);
}

// The size probe's answer: the largest size it printed among those it tries; what the function printed
// itself, a size past the largest or none at all leave the answer at what the probe showed.
TEST(BenchSize, LargestSizeUnderTheBound) {
  struct Row {
    const char* name;
    std::string out;
    int returncode;
    int size;
  };
  const std::vector<Row> rows = {
      {"every size fits", "1953\n3906\n7812\n15625\n31250\n62500\n125000\n250000\n500000\n1000000\n2000000\n",
       0, 2000000},
      {"a super-linear call stops the probe", "1953\n3906\n7812\n", 0, 7812},
      {"the function's own numbers are no sizes", "1953\n42\n3906\n7000\n4000000\n", 0, 3906},
      {"no size fits", "", 0, 1953},
      {"the probe ran out of time after two sizes", "1953\n3906\n", 124, 3906},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder rec;
    rec.answer = [&](const Argv&, std::size_t) {
      return RunResult{r.out, "", r.returncode, r.returncode != 0};
    };
    const auto fake = rec.runner();
    EXPECT_EQ(fitting_size(fake, "/h/orig"), r.size);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (Argv{"/h/orig", "bench", "2000000", "0", "50"}));
    EXPECT_TRUE(rec.options[0].isolate);
  }
}
