// The performance oracle with scripted builds and scripted bench runs: escalation, the Pareto rule, the
// fastest-run check, confirmation, and runs that give fewer timings than asked for.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/performance.hpp"
#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_sources.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
using namespace quorvane::engine;

namespace {

const char* ORIG = quorvane::testutil::ORACLE_ORIG;
const char* VAR = quorvane::testutil::ORACLE_VAR;

// The times one side prints: `pass` counts the oracle's runner passes (0, 1, ...), `i` the repetition.
using Script = std::function<double(bool var, int pass, int i)>;

struct Bench {
  std::vector<int> reps_asked;  // the repetition count of each pass, from the first run of each
  int runs = 0;
};

rt::RunResult bench_run(const std::vector<std::string>& cmd, const Script& script,
                        std::map<std::string, int>& done, std::map<std::string, int>& printed_total,
                        Bench& bench, std::optional<int> limit_var) {
  const std::string bin = cmd[0].ends_with("taskset") ? cmd[3] : cmd[0];
  const bool var = bin.ends_with("/var");
  const int reps = std::stoi(cmd.back());
  ++bench.runs;
  rt::RunResult r;
  int& n = printed_total[bin];
  for (int k = 0; k < reps; ++k) {
    if (var && limit_var && n >= *limit_var) break;
    r.stdout +=
        std::to_string(script(var, static_cast<int>(bench.reps_asked.size()) - 1, done[bin]++)) + "\n";
    ++n;
  }
  r.stderr = "MEM_KB 1024\n";
  return r;
}

class PerfOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::testutil::write_file(dir_.path() / "f.cpp", ORIG);
    orig_.file = (dir_.path() / "f.cpp").string();
    orig_.symbol = "sum";
    // The generator asks the compiler for its include directories once per process: ask before a fake runner
    // is installed, so that the fake never answers that probe.
    ASSERT_TRUE(quorvane::adapters::performance::harness::make_program(ORIG, "sum"));
  }

  // Runs one compare with `script`; a new pass starts whenever both sides have printed what the last pass
  // asked for.
  PerfVerdict compare(const Script& script, const std::string& var_src = VAR, bool builds_ok = true,
                      std::optional<int> limit_var = std::nullopt) {
    perf::testing::ScopedBuilders guard({.compile = [&](const build::BuildRequest& q) {
      return build::Artifact{q.out_path, builds_ok, builds_ok ? "" : "error: x"};
    }});
    std::mutex m;
    std::map<std::string, int> done, printed;
    std::map<bool, int> requested;  // repetitions asked of each side in the current pass
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions&) {
      std::lock_guard lock(m);
      const int asked = bench_.reps_asked.empty() ? 0 : bench_.reps_asked.back();
      if (bench_.reps_asked.empty() || (requested[false] >= asked && requested[true] >= asked)) {
        // A new pass; the pass sizes the oracle should ask for are given by the test.
        EXPECT_LT(bench_.reps_asked.size(), next_reps_.size()) << "more passes than expected";
        bench_.reps_asked.push_back(
            bench_.reps_asked.size() < next_reps_.size() ? next_reps_[bench_.reps_asked.size()] : 1);
        requested.clear();
        done.clear();
      }
      const std::string bin = cmd[0].ends_with("taskset") ? cmd[3] : cmd[0];
      requested[bin.ends_with("/var")] += std::stoi(cmd.back());
      return bench_run(cmd, script, done, printed, bench_, limit_var);
    });
    perf::PerformanceOracleImpl oracle(cfg_);
    return oracle.compare(orig_, Variant{.source_after = var_src});
  }

  quorvane::testutil::TempDir dir_;
  Target orig_;
  Config cfg_;
  Bench bench_;
  std::vector<int> next_reps_;  // what the test expects each pass to ask for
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

TEST_F(PerfOracleTest, ClearGainIsConfirmedAndReportsTheSmallerGain) {
  next_reps_ = {5, 5};
  const PerfVerdict v = compare([](bool var, int pass, int) { return var ? (pass == 0 ? 7.0 : 8.0) : 10.0; });
  EXPECT_TRUE(v.pareto_pass);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.samples, 10);
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{5, 5}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.vector) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"p50", "p99", "peak_memory", "binary_size", "p50_before",
                                            "p50_delta_pct"}));
  EXPECT_NEAR(v.vector.get_or("p50_delta_pct"), 20.0, 1e-9);
  EXPECT_DOUBLE_EQ(v.vector.get_or("p50_before"), 10.0);
  EXPECT_DOUBLE_EQ(v.vector.get_or("peak_memory"), 1.0);
}

TEST_F(PerfOracleTest, AWinThatDoesNotReproduceIsRejected) {
  // The re-measurement is borderline, so it is escalated before it rejects.
  next_reps_ = {5, 5, 12};
  const PerfVerdict v = compare([](bool var, int pass, int) { return var && pass == 0 ? 8.0 : 10.0; });
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason,
            "win did not reproduce on re-measure \u2014 within noise (not faster (p50 +0.0% < 2%))");
  EXPECT_NEAR(v.vector.get_or("p50_delta_pct"), 20.0, 1e-9);
  EXPECT_EQ(v.samples, 17);
}

TEST_F(PerfOracleTest, ThreeOfFiveTimingsIsUnproven) {
  next_reps_ = {5};
  const PerfVerdict v = compare([](bool var, int, int) { return flat(var, 10, 5); }, VAR, true, 3);
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, words::reason::PERF_UNPROVEN);
  EXPECT_EQ(v.samples, 3);
  EXPECT_EQ(bench_.reps_asked.size(), 1u);  // neither escalated nor confirmed
}

TEST_F(PerfOracleTest, IdenticalProgramsAreNotMeasured) {
  const PerfVerdict v = compare([](bool, int, int) { return 1.0; }, ORIG);
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "not faster (p50 +0.0% < 2%)");
  EXPECT_EQ(bench_.runs, 0);
  EXPECT_TRUE(v.vector.empty());
}

TEST_F(PerfOracleTest, MedianGainWithEqualMinimaEscalatesAndIsRejected) {
  // 5% on the median, but the fastest repetitions tie: escalated to the full count, then rejected.
  next_reps_ = {5, 12};
  const PerfVerdict v = compare([](bool var, int, int i) { return i == 0 ? 1.0 : var ? 9.5 : 10.0; });
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "not faster (fastest run +0.0% < 2%)");
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{5, 12}));
  EXPECT_EQ(v.samples, 12);
}

TEST_F(PerfOracleTest, WideMedianGainOnlyStillEscalates) {
  // 30% on the median, far from the threshold, but not on the fastest run.
  next_reps_ = {5, 12};
  const PerfVerdict v = compare([](bool var, int, int i) { return i == 0 ? 1.0 : var ? 7.0 : 10.0; });
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{5, 12}));
}

TEST_F(PerfOracleTest, AGainVetoedByTheTailOfAFewRepetitionsEscalates) {
  // 20% on the median and the fastest run, the spread within bounds, but two slower repetitions of the
  // variant's first five set its p99 above the original's: the full count decides, then the confirmation.
  next_reps_ = {5, 12, 5};
  PerfVerdict v =
      compare([](bool var, int pass, int i) { return var ? (pass == 0 && i >= 3 ? 10.5 : 8.0) : 10.0; });
  EXPECT_TRUE(v.pareto_pass) << v.reason;
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{5, 12, 5}));

  // A tail that stays slow on the full count is still a veto.
  bench_ = {};
  next_reps_ = {5, 12};
  v = compare([](bool var, int, int i) { return var ? (i % 5 >= 3 ? 10.5 : 8.0) : 10.0; });
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason.rfind("p99 regressed", 0), 0u) << v.reason;
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{5, 12}));
}

TEST_F(PerfOracleTest, BorderlineEscalatesAndAdaptiveOffDoesNot) {
  next_reps_ = {5, 12, 5, 12};
  PerfVerdict v = compare([](bool var, int, int) { return flat(var, 100, 95); });  // 5%: within the band
  EXPECT_TRUE(v.pareto_pass);
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{5, 12, 5, 12}));
  EXPECT_EQ(v.samples, 24);

  bench_ = {};
  cfg_.adaptive = false;
  next_reps_ = {12, 12};
  v = compare([](bool var, int, int) { return flat(var, 100, 95); });
  EXPECT_TRUE(v.pareto_pass);
  EXPECT_EQ(bench_.reps_asked, (std::vector<int>{12, 12}));
}

TEST_F(PerfOracleTest, FailedBuildMeasuresNothing) {
  const PerfVerdict v = compare([](bool, int, int) { return 1.0; }, VAR, false);
  EXPECT_FALSE(v.pareto_pass);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.samples, 0);
  EXPECT_TRUE(v.vector.empty());
  EXPECT_EQ(bench_.runs, 0);
}
