// The performance oracle: the statistics on synthetic rounds (fixed seeds), and whole decisions with scripted
// builds and scripted bench runs: the looks, the Pareto rule and its tested vetoes, programs not measured,
// and runs that give fewer timings than asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/performance.hpp"
#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_sources.hpp"
#include "runtime/bench_runner_internal.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
using namespace quorvane::engine;

namespace {

const char* ORIG = quorvane::testutil::ORACLE_ORIG;
const char* VAR = quorvane::testutil::ORACLE_VAR;

// The times one side prints: `round` counts that side's invocations, `i` the repetition within one.
using Script = std::function<double(bool var, int round, int i)>;

class PerfOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::testutil::write_file(dir_.path() / "f.cpp", ORIG);
    orig_.file = (dir_.path() / "f.cpp").string();
    orig_.symbol = "sum";
    // The generator asks the compiler for its include directories once per process: ask the real one first,
    // so that a fake runner never answers that probe.
    ASSERT_TRUE(quorvane::adapters::performance::harness::make_program(ORIG, "sum"));
    // So does the dialect probe of the single-file checks.
    quorvane::adapters::cpp::build::single_file_dialects(rt::sandbox_runner());
  }

  // Runs one compare with `script`. `limit_var` caps the variant's timings over the whole call; `exe` is
  // written as both built executables when given.
  PerfVerdict compare(const Script& script, const std::string& var_src = VAR, bool builds_ok = true,
                      std::optional<int> limit_var = std::nullopt,
                      std::optional<std::pair<std::string, std::string>> exe = std::nullopt) {
    perf::testing::ScopedBuilders guard(
        {.compile =
             [&](const build::BuildRequest& q) {
               if (exe)
                 quorvane::testutil::write_file(q.out_path,
                                                q.out_path.ends_with("/var") ? exe->second : exe->first);
               return build::Artifact{q.out_path, builds_ok, builds_ok ? "" : "error: x"};
             },
         .bench_size = bench_size_});
    std::mutex m;
    std::map<std::string, int> rounds;
    int printed_var = 0;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions&) {
          std::lock_guard lock(m);
          const std::string bin = cmd[0].ends_with("taskset") ? cmd[3] : cmd[0];
          const bool var = bin.ends_with("/var");
          const int reps = std::stoi(cmd.back());
          const int round = rounds[bin]++;
          ++runs_;
          sizes_.insert(cmd[cmd.size() - 2]);
          rt::RunResult r;
          for (int k = 0; k < reps; ++k) {
            if (var && limit_var && printed_var >= *limit_var) break;
            const std::string cpu = std::to_string(script(var, round, k));
            r.stdout += (wall_ ? std::to_string(wall_(var, round, k)) + " " + cpu : cpu) + "\n";
            if (var) ++printed_var;
          }
          r.stderr = var ? var_mem_ : orig_mem_;
          if (cmd[cmd.size() - 3] == "bench") r.channel = var ? var_channel_ : orig_channel_;
          return r;
        });
    // Scripted runs need no real CPU: a lock folder of their own, so that measurements elsewhere on the
    // machine never make this one wait and share.
    const std::string locks = (dir_.path() / "cpu-locks").string();
    std::filesystem::create_directories(locks);
    rt::detail::ScopedLockDir locked_here(locks);
    perf::PerformanceOracleImpl oracle(cfg_, runner);
    return oracle.compare(orig_, Variant{.source_after = var_src});
  }

  quorvane::testutil::TempDir dir_;
  Target orig_;
  Config cfg_;
  int runs_ = 0;                                       // bench invocations, both sides
  std::set<std::string> sizes_;                        // the sizes they were given
  std::function<int(const std::string&)> bench_size_;  // unset: the largest size
  std::string var_mem_ = "MEM_KB 1024\n";
  Script wall_;  // set: the runs print each repetition's wall clock beside `script`'s CPU time
  std::string orig_mem_ = "MEM_KB 1024\n";
  std::string orig_channel_;  // what each side's bench runs leave on the result channel
  std::string var_channel_;
};

double flat(bool var, double orig_ms, double var_ms) { return var ? var_ms : orig_ms; }

}  // namespace

TEST(PerformanceRule, PctAndSpread) {
  EXPECT_DOUBLE_EQ(perf::detail::pct(0, 5), 0.0);
  EXPECT_DOUBLE_EQ(perf::detail::pct(10, 8), 20.0);
  EXPECT_DOUBLE_EQ(perf::detail::spread(rt::Samples{}), 0.0);
  EXPECT_DOUBLE_EQ(perf::detail::spread(rt::Samples{.p50 = 0, .raw = {1, 2}}), 0.0);
  EXPECT_DOUBLE_EQ(perf::detail::spread(rt::Samples{.p50 = 2, .raw = {1, 2, 3}}), 1.0);
}

TEST(PerformanceRule, Pareto) {
  struct Row {
    const char* name;
    Objectives before, after;
    std::vector<std::string> objectives;
    bool ok;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"gain equal to the minimum", {{"p50", 100}}, {{"p50", 98}}, {"p50"}, true, ""},
      {"gain just below", {{"p50", 100}}, {{"p50", 98.1}}, {"p50"}, false, "not faster (p50 +1.9% < 2%)"},
      {"p99 up by any amount",
       {{"p50", 10}, {"p99", 10}},
       {{"p50", 5}, {"p99", 10.5}},
       {"p50", "p99", "peak_memory"},
       false,
       "p99 regressed 5.0% > 0% budget"},
      {"peak memory within 12%",
       {{"p50", 10}, {"peak_memory", 100}},
       {{"p50", 5}, {"peak_memory", 112}},
       {"p50", "p99", "peak_memory"},
       true,
       ""},
      {"peak memory past 12%",
       {{"p50", 10}, {"peak_memory", 100}},
       {{"p50", 5}, {"peak_memory", 113}},
       {"peak_memory"},
       false,
       "peak_memory regressed 13.0% > 12% budget"},
      {"unknown and zero-valued objectives ignored",
       {{"p50", 10}, {"p99", 0}},
       {{"p50", 5}, {"p99", 9}},
       {"bogus", "p99"},
       true,
       ""},
      {"first listed regression reported",
       {{"p50", 10}, {"p99", 10}, {"binary_size", 1}},
       {{"p50", 5}, {"p99", 20}, {"binary_size", 2}},
       {"binary_size", "p99"},
       false,
       "binary_size regressed 100.0% > 10% budget"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    cfg.objectives = r.objectives;
    const auto j = perf::detail::pareto(r.before, r.after, cfg);
    EXPECT_EQ(j.ok, r.ok);
    EXPECT_EQ(j.reason, r.reason);
  }
}

TEST(PerformanceStatistics, SignedRankExactTail) {
  struct Row {
    std::vector<double> z;
    double p;
  } rows[] = {
      {{}, 1.0},
      {{0.0, 0.0}, 1.0},                      // zeros carry no sign
      {{-1.0, -2.0}, 1.0},                    // every sign pattern has at least no positive rank
      {{1.0, 2.0, 3.0}, 1.0 / 8},             // only the all-positive pattern reaches 6
      {{-1.0, 2.0, 3.0}, 2.0 / 8},            // 5 or 6 of 6
      {{0.0, 1.0}, 0.5},                      // the zero is dropped
      {{1.0, 1.0, -1.0}, 4.0 / 8},            // tied magnitudes: two or more positives
      {{1, 2, 3, 4, 5, 6, 7, 8}, 1.0 / 256},  // the first look's fewest rounds
      {{-1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2.0 / 1024},
  };
  for (const auto& r : rows) EXPECT_NEAR(perf::detail::signed_rank_p(r.z), r.p, 1e-12) << r.z.size();
}

TEST(PerformanceStatistics, LooksSpendTheErrorRate) {
  struct Row {
    const char* name;
    std::function<void(Config&)> set;
    std::vector<int> rounds;
  } rows[] = {
      {"defaults", [](Config&) {}, {8, 16, 32, 64, 128}},
      {"adaptive off: one look", [](Config& c) { c.adaptive = false; }, {32}},
      {"many first repetitions", [](Config& c) { c.reps_min = 60; }, {15, 30, 60, 120, 240}},
      {"many repetitions", [](Config& c) { c.reps = 400; }, {8, 16, 100, 200, 400}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    r.set(cfg);
    const auto looks = perf::detail::looks(cfg);
    std::vector<int> rounds;
    double spent = 0;
    for (std::size_t i = 0; i < looks.size(); ++i) {
      const auto& l = looks[i];
      // Only the looks past the three planned ones wait on the decision's time.
      EXPECT_EQ(l.extra, i >= 3) << i;
      rounds.push_back(l.rounds);
      spent += l.alpha;
      // Each look's rate must be reachable at its rounds: all signs positive gives 2^-rounds.
      EXPECT_LE(std::pow(0.5, l.rounds), l.alpha);
    }
    EXPECT_EQ(rounds, r.rounds);
    EXPECT_NEAR(spent, perf::detail::ERROR_RATE, 1e-12);
  }
}

namespace {

// Synthetic rounds: every invocation gets a process factor exp(N(0, process)), every repetition a factor
// exp(N(0, rep)), and with chance `spike` a repetition is disturbed by other load (x1.5 to x3).
struct Noise {
  double process, rep, spike;
};

rt::AbRound synthetic_round(std::mt19937& rng, double a_ms, double b_ms, const Noise& n) {
  std::normal_distribution<double> proc(0.0, n.process), rep(0.0, n.rep);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto side = [&](double ms) {
    std::vector<double> t;
    const double f = std::exp(proc(rng));
    for (int i = 0; i < perf::detail::ROUND_REPS; ++i)
      t.push_back(ms * f * std::exp(rep(rng)) * (u(rng) < n.spike ? 1.5 + 1.5 * u(rng) : 1.0));
    return t;
  };
  rt::AbRound r;
  r.a = side(a_ms);
  r.b = side(b_ms);
  r.a_peak_mb = r.b_peak_mb = 8.0;
  return r;
}

}  // namespace

TEST(PerformanceStatistics, ErrorRatesOnSyntheticRounds) {
  const Noise quiet{0.01, 0.01, 0.0}, loaded{0.04, 0.03, 0.15}, heavy{0.08, 0.05, 0.3};
  struct Row {
    const char* name;
    double gain_pct;
    Noise noise;
    int decisions, min_accepted, max_accepted;
  };
  // At the minimum gain at most ERROR_RATE of the decisions may pass, give or take three binomial deviations.
  const int boundary = 2000;
  const int boundary_max = static_cast<int>(boundary * perf::detail::ERROR_RATE +
                                            3 * std::sqrt(boundary * perf::detail::ERROR_RATE));
  const std::vector<Row> rows = {
      {"A/A quiet", 0.0, quiet, 500, 0, 0},
      {"A/A loaded", 0.0, loaded, 500, 0, 0},
      {"A/A heavy load", 0.0, heavy, 500, 0, 0},
      {"gain at the minimum, quiet", 2.0, quiet, boundary, 0, boundary_max},
      {"gain at the minimum, loaded", 2.0, loaded, boundary, 0, boundary_max},
      {"10% gain quiet", 10.0, quiet, 500, 500, 500},
      {"10% gain loaded", 10.0, loaded, 500, 475, 500},
      // Heavy load moves the pooled median of the first rounds; the paired rounds still show the gain.
      {"10% gain heavy load: power holds, and so does the error rate", 10.0, heavy, 500, 470, 500},
      {"gain at the minimum, heavy load", 2.0, heavy, boundary, 0, boundary_max},
  };
  Config cfg;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 rng(20261215);
    int accepted = 0;
    for (int d = 0; d < r.decisions; ++d) {
      perf::detail::Measurement m;
      const auto j = perf::detail::decide(
          [&] { return synthetic_round(rng, 10.0, 10.0 * (1.0 - r.gain_pct / 100.0), r.noise); }, m, cfg);
      EXPECT_TRUE(j.settled);
      if (j.ok) ++accepted;
    }
    EXPECT_GE(accepted, r.min_accepted);
    EXPECT_LE(accepted, r.max_accepted);
  }
}

namespace {

// A decision on scripted rounds that must end refused: the rounds it measured, and why it refused.
std::pair<int, std::string> refused_after(const std::function<rt::AbRound()>& next,
                                          const std::function<bool()>& time_left) {
  perf::detail::Measurement m;
  const auto j = perf::detail::decide(next, m, Config{}, time_left);
  EXPECT_TRUE(j.settled);
  EXPECT_FALSE(j.ok);
  return {static_cast<int>(m.rounds.size()), j.reason};
}

}  // namespace

// A gain the rounds do not show is measured on while the decision's time lasts, and the refusal says how
// much was measured: the planned looks always, the extra ones only in time, a look cut short where the time
// ran out.
TEST(PerformanceStatistics, UnshownGainMeasuresOnWhileTimeLasts) {
  struct Row {
    const char* name;
    int rounds_in_time;  // time_left turns false once this many rounds are in; -1: never
    int rounds;
    std::string reason;
  } rows[] = {
      {"time for every look", -1, 128,
       "not faster (p50 +20.0% is not shown to reach 2% at 99% confidence after 512 timings in 128 rounds, "
       "round gains -26.0% to +20.0%)"},
      {"no time left after the planned looks", 0, 32,
       "not faster (p50 +20.0% is not shown to reach 2% at 99% confidence after 128 timings in 32 rounds, "
       "round gains -26.0% to +20.0%)"},
      {"time up within the first extra look", 41, 41,
       "not faster (p50 +20.0% is not shown to reach 2% at 99% confidence after 164 timings in 41 rounds, "
       "round gains -26.0% to +20.0%)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int made = 0;
    auto next = [&] {
      rt::AbRound round;
      // Two rounds of three gain a fifth, the third loses more: a median gain no test shows.
      const double b = made++ % 3 == 2 ? 12.6 : 8.0;
      round.a.assign(perf::detail::ROUND_REPS, 10.0);
      round.b.assign(perf::detail::ROUND_REPS, b);
      return round;
    };
    auto time_left = [&] { return r.rounds_in_time < 0 || made < r.rounds_in_time; };
    EXPECT_EQ(refused_after(next, time_left), std::pair(r.rounds, r.reason));
  }
}

// A pooled median below the minimum ends a decision at its second look when the paired rounds agree (the
// first may lie under a burst of other work); when their own median still shows the gain (load on one side's
// repetitions moved the pooled one), it measures on through the planned looks, and no further.
TEST(PerformanceStatistics, AMedianBelowTheMinimumMeasuresOnOnlyWhileTheRoundsDisagree) {
  struct Row {
    const char* name;
    double fast_b;  // b's fastest repetition in two rounds of three; the third's is 10.5
    int rounds;
    std::string reason;
  } rows[] = {
      {"the rounds lose too", 10.2, 16, "not faster (p50 -20.0% < 2%)"},
      {"the rounds gain", 9.5, 32, "not faster (p50 -20.0% < 2%)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int made = 0;
    auto next = [&] {
      rt::AbRound round;
      round.a.assign(perf::detail::ROUND_REPS, 10.0);
      round.b.assign(perf::detail::ROUND_REPS, 12.0);
      round.b[0] = made++ % 3 == 2 ? 10.5 : r.fast_b;
      return round;
    };
    EXPECT_EQ(refused_after(next, [] { return true; }), std::pair(r.rounds, r.reason));
  }
}

// A burst of other work that covers every round of the first look, so that a true gain reads as none there,
// does not refuse it: the looks after it show the gain.
TEST(PerformanceStatistics, ABurstOverTheFirstLookDoesNotRefuseATrueGain) {
  int made = 0;
  auto next = [&] {
    rt::AbRound round;
    round.a.assign(perf::detail::ROUND_REPS, 10.0);
    round.b.assign(perf::detail::ROUND_REPS, made++ < perf::detail::FIRST_LOOK_ROUNDS ? 10.0 : 9.0);
    return round;
  };
  perf::detail::Measurement m;
  const auto j = perf::detail::decide(next, m, Config{}, [] { return true; });
  EXPECT_TRUE(j.settled);
  EXPECT_TRUE(j.ok) << j.reason << " after " << m.rounds.size() << " rounds";
  EXPECT_GT(static_cast<int>(m.rounds.size()), perf::detail::FIRST_LOOK_ROUNDS);
}

TEST(PerformanceRule, ASharedCpuIsNotedWithoutChangingReasonWords) {
  const std::string note = "no CPU was free for 20 s: measured on CPU 3 beside 1 other measurement";
  struct Row {
    std::string reason, noted;
    bool ok;
  } rows[] = {
      {"not faster (p50 +1.0% < 2%)",
       "not faster (p50 +1.0% < 2%; no CPU was free for 20 s: measured on CPU 3 beside 1 other measurement)",
       false},
      {std::string(words::reason::PERF_UNPROVEN), std::string(words::reason::PERF_UNPROVEN), false},
      {"p99 regressed 20.0% > 0% budget", "p99 regressed 20.0% > 0% budget", false},
      {"", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    PerfVerdict v{.vector = {{"p50", 1.0}}, .pareto_pass = r.ok, .reason = r.reason};
    perf::detail::note_shared_cpu(v, note, 1);
    EXPECT_EQ(v.reason, r.noted);
    EXPECT_EQ(v.vector.get("cpu_shared_with"), std::optional(1.0));
    PerfVerdict alone{.vector = {{"p50", 1.0}}, .pareto_pass = r.ok, .reason = r.reason};
    perf::detail::note_shared_cpu(alone, "", 0);
    EXPECT_EQ(alone.reason, r.reason);
    EXPECT_FALSE(alone.vector.get("cpu_shared_with"));
  }
}

TEST_F(PerfOracleTest, ClearGainIsAcceptedAtTheFirstLookOfEachMeasurement) {
  const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); });
  EXPECT_TRUE(v.pareto_pass);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.samples, 64);  // eight rounds of four, then the same again to confirm
  EXPECT_EQ(runs_, 32);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.vector) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"p50", "p99", "peak_memory", "binary_size", "p50_before",
                                            "p50_delta_pct", "wall_p50", "wall_p50_before", "bench_n"}));
  EXPECT_DOUBLE_EQ(v.vector.get_or("bench_n"), 2000000);
  EXPECT_NEAR(v.vector.get_or("p50_delta_pct"), 20.0, 1e-9);
  EXPECT_DOUBLE_EQ(v.vector.get_or("p50_before"), 10.0);
  EXPECT_DOUBLE_EQ(v.vector.get_or("peak_memory"), 1.0);
}

// Each round's first calls are compared: their results' digests, and the heap the result holds afterwards and
// the call allocates, against twice the original's beyond the slack. A faster rewrite is refused for either.
TEST_F(PerfOracleTest, TheBenchmarksCallsAreComparedToo) {
  struct Row {
    const char* name;
    std::string orig, var;
    double tol;
    std::string reason;  // empty: accepted
  } rows[] = {
      {"the same result", "RESULT 1f 4096 8192 0\n", "RESULT 1f 4096 4096 0\n", 0, ""},
      {"another result at the benchmark's size", "RESULT 1f 4096 8192 0\n", "RESULT 2e 4096 8192 0\n", 0,
       "changed_output: the rewrite gives another result than the original at the benchmark's size 2000000"},
      // Floating values are compared within the tolerance by the check only.
      {"another floating result under a tolerance", "RESULT 1f 8 8 1\n", "RESULT 2e 8 8 1\n", 1e-9, ""},
      {"another floating result, exact", "RESULT 1f 8 8 1\n", "RESULT 2e 8 8 1\n", 0,
       "changed_output: the rewrite gives another result than the original at the benchmark's size 2000000"},
      {"a reserve of 64 MB on every call", "RESULT 1f 4096 8192 0\n", "RESULT 1f 67108864 67108864 0\n", 0,
       "the rewrite's result holds 64 MB where the original's holds 4 KB"},
      {"a reserve that cuts reallocations", "RESULT 1f 8388608 16773120 0\n", "RESULT 1f 8000000 8000000 0\n",
       0, ""},
      {"a scratch buffer allocated on every call", "RESULT 1f 4096 4096 0\n", "RESULT 1f 4096 33554432 0\n",
       0, "the rewrite allocates 32 MB per call where the original allocates 4 KB"},
      // A working copy of what the caller holds: an in-place result built in a local and swapped in.
      {"a copy of the written argument", "RESULT 1f 800000 0 0\n", "RESULT 1f 800000 800000 0\n", 0, ""},
      {"within the slack", "RESULT 1f 0 0 0\n", "RESULT 1f 60000 60000 0\n", 0, ""},
      {"uncounted on one side", "RESULT 1f - - 0\n", "RESULT 1f 67108864 67108864 0\n", 0, ""},
      {"no result line from the original's program", "", "RESULT 2e 1 1 0\n", 0, ""},
      // The channel holds the program's one line: a rewrite that silenced it, or wrote to it, is not read.
      {"no result line from the rewrite's program", "RESULT 1f 4096 8192 0\n", "", 0,
       "changed_output: the rewrite's run at the benchmark's size 2000000 left no result to compare"},
      {"a forged line ahead of the rewrite's own", "RESULT 1f 4096 8192 0\n",
       "RESULT 1f 4096 8192 0\nRESULT 2e 4096 8192 0\n", 0,
       "changed_output: the rewrite's run at the benchmark's size 2000000 left no result to compare"},
  };
  for (const auto& row : rows) {
    orig_channel_ = row.orig;
    var_channel_ = row.var;
    // A line on standard error is the function's own and never read: the original's, forged.
    var_mem_ = "MEM_KB 1024\nRESULT 1f 4096 8192 0\n";
    cfg_.fp_tolerance = row.tol;
    const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); });
    EXPECT_EQ(v.pareto_pass, row.reason.empty()) << row.name;
    EXPECT_EQ(v.reason, row.reason) << row.name;
  }
}

TEST_F(PerfOracleTest, DecisionsOverTheLooks) {
  struct Row {
    const char* name;
    Script script;
    bool ok;
    std::string reason;
    int samples;
  };
  const std::vector<Row> rows = {
      {"a win of the first rounds only: looked at again, then below the minimum",
       [](bool var, int round, int) { return var && round < 4 ? 8.0 : 10.0; }, false,
       "not faster (p50 +0.0% < 2%)", 64},
      {"a median gain that the rounds do not show: measured on through the extra looks, refused with what "
       "was measured",
       [](bool var, int round, int) { return var ? (round % 3 == 2 ? 12.6 : 8.0) : 10.0; }, false,
       "not faster (p50 +20.0% is not shown to reach 2% at 99% confidence after 512 timings in 128 rounds, "
       "round gains -26.0% to +20.0%)",
       512},
      {"half the rounds gain a fifth, none loses: more rounds show it",
       [](bool var, int round, int) { return var && round % 2 ? 8.0 : 10.0; }, true, "", 256},
      {"below the minimum from the start: refused at the second look, the first may lie under a burst",
       [](bool var, int, int) { return flat(var, 10.0, 9.9); }, false, "not faster (p50 +1.0% < 2%)", 64},
      {"load holds the variant's median back while the rounds show the gain: looked at again (twice, as its "
       "slow repetitions also set the p99 without a round showing it), accepted",
       [](bool var, int round, int i) { return var ? (round < 8 && i > 0 ? 12.0 : 8.0) : 10.0; }, true, "",
       128},
      {"two slow repetitions set the p99, but no round shows a regression",
       [](bool var, int round, int i) { return var ? (round == 0 && i < 2 ? 50.0 : 8.0) : 10.0; }, true, "",
       128},
      {"every round's slowest repetition regresses",
       [](bool var, int, int i) { return var ? (i == 3 ? 12.0 : 8.0) : 10.0; }, false,
       "p99 regressed 20.0% > 0% budget", 32},
  };
  cfg_.confirm_accepts = false;  // one measurement, so that its looks show
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    runs_ = 0;
    const PerfVerdict v = compare(r.script);
    EXPECT_EQ(v.pareto_pass, r.ok);
    EXPECT_EQ(v.reason, r.reason);
    EXPECT_EQ(v.samples, r.samples);
    EXPECT_EQ(runs_, 2 * r.samples / perf::detail::ROUND_REPS);
  }
}

// The CPU clock decides and the wall clock guards: a rewrite that spends less CPU by waiting is refused once
// the rounds show its wall time grew; wall-clock noise from load beside the runs decides nothing.
TEST_F(PerfOracleTest, WallClockGuardsTheCpuDecision) {
  struct Row {
    const char* name;
    Script wall;
    bool ok;
    std::string reason;
    int samples;
  };
  const std::vector<Row> rows = {
      {"it waits longer in every round", [](bool var, int, int) { return flat(var, 10.0, 12.0); }, false,
       "wall time regressed 20.0% while the CPU time fell 20.0%: the rewrite waits where the original "
       "computed",
       32},
      {"the wall clock gains with the CPU clock", [](bool var, int, int) { return flat(var, 10.5, 8.5); },
       true, "", 32},
      {"a neighbour stretches either side's wall clock by turns",
       [](bool var, int round, int) { return (round % 2 == 0) == var ? 30.0 : 10.5; }, true, "", 32},
      {"the rewrite's wall clock a little slower by the median, which the rounds do not show: measured on "
       "through the planned looks, accepted",
       [](bool var, int round, int) { return var ? (round % 2 ? 10.9 : 10.2) : 10.5; }, true, "", 128},
  };
  cfg_.confirm_accepts = false;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    wall_ = r.wall;
    const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); });
    EXPECT_EQ(v.pareto_pass, r.ok);
    EXPECT_EQ(v.reason, r.reason);
    EXPECT_EQ(v.samples, r.samples);
    EXPECT_NEAR(v.vector.get_or("p50_delta_pct"), 20.0, 1e-9);  // the CPU times' gain
    EXPECT_GT(v.vector.get_or("wall_p50_before"), 0.0);
  }
}

// A would-be accept is measured again from the start; a refusal there refuses with the first measurement's
// vector, and an accepted pair reports the smaller gain. The rounds count on across both measurements.
TEST_F(PerfOracleTest, AnAcceptIsMeasuredAgain) {
  const int first = perf::detail::FIRST_LOOK_ROUNDS;
  struct Row {
    const char* name;
    bool confirm;
    Script script;
    bool ok;
    std::string reason;
    double gain;
    int samples;
  };
  const std::vector<Row> rows = {
      // Eight of eight rounds the same way is the first look's smallest p: heavy load draws it by chance.
      {"every round of the first look wins, none after: refused on re-measure", true,
       [first](bool var, int round, int) { return var && round < first ? 8.0 : 10.0; }, false,
       "win did not reproduce on re-measure \u2014 within noise (not faster (p50 +0.0% < 2%))", 20.0,
       32 + 64},
      {"the same without confirming: one measurement decides", false,
       [first](bool var, int round, int) { return var && round < first ? 8.0 : 10.0; }, true, "", 20.0, 32},
      {"both win: the smaller gain stands", true,
       [first](bool var, int round, int) { return var ? (round < first ? 8.0 : 9.0) : 10.0; }, true, "", 10.0,
       64},
      {"both win: the first gain is the smaller", true,
       [first](bool var, int round, int) { return var ? (round < first ? 9.0 : 8.0) : 10.0; }, true, "", 10.0,
       64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cfg_.confirm_accepts = r.confirm;
    const PerfVerdict v = compare(r.script);
    EXPECT_EQ(v.pareto_pass, r.ok);
    EXPECT_EQ(v.reason, r.reason);
    EXPECT_NEAR(v.vector.get_or("p50_delta_pct"), r.gain, 1e-9);
    EXPECT_EQ(v.samples, r.samples);
  }
}

TEST_F(PerfOracleTest, MemoryPastItsBudgetInEveryRoundVetoes) {
  var_mem_ = "MEM_KB 1229\n";  // 20% above the original's 1024
  const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); });
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "peak_memory regressed 20.0% > 12% budget");
}

TEST_F(PerfOracleTest, AdaptiveOffMeasuresOneLook) {
  cfg_.adaptive = false;
  const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); });
  EXPECT_TRUE(v.pareto_pass);
  EXPECT_EQ(v.samples, 2 * 128);  // one look in each measurement, the first and the confirming one
}

TEST_F(PerfOracleTest, ThreeOfFourTimingsIsUnproven) {
  const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10, 5); }, VAR, true, 3);
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, words::reason::PERF_UNPROVEN);
  EXPECT_EQ(v.samples, 3);
  EXPECT_EQ(runs_, 2);  // one round, no further look
}

TEST_F(PerfOracleTest, IdenticalProgramsAreNotMeasured) {
  const PerfVerdict v = compare([](bool, int, int) { return 1.0; }, ORIG);
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "not faster (p50 +0.0% < 2%)");
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(v.vector.empty());
}

TEST_F(PerfOracleTest, TextsThatBuildTheSameExecutableAreNotMeasured) {
  PerfVerdict v = compare([](bool, int, int) { return 1.0; }, VAR, true, std::nullopt,
                          std::pair<std::string, std::string>{"same bytes", "same bytes"});
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "not faster (the rewrite compiles to the same program)");
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(v.vector.empty());

  // Different executables are measured.
  v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); }, VAR, true, std::nullopt,
              std::pair<std::string, std::string>{"one program", "another one"});
  EXPECT_TRUE(v.pareto_pass);
  EXPECT_GT(runs_, 0);
}

TEST_F(PerfOracleTest, FailedBuildMeasuresNothing) {
  const PerfVerdict v = compare([](bool, int, int) { return 1.0; }, VAR, false);
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.samples, 0);
  EXPECT_TRUE(v.vector.empty());
  EXPECT_EQ(runs_, 0);
}

// The size is chosen once from the original's executable, every timing of both sides takes it, and the vector
// records it.
TEST_F(PerfOracleTest, OneSizeFromTheOriginalTimesBothSides) {
  std::vector<std::string> probed;
  bench_size_ = [&](const std::string& bin) {
    probed.push_back(bin);
    return 62500;
  };
  const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10.0, 8.0); });
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_TRUE(probed[0].ends_with("/orig"));
  EXPECT_EQ(sizes_, (std::set<std::string>{"62500"}));
  EXPECT_DOUBLE_EQ(v.vector.get_or("bench_n"), 62500);
}
