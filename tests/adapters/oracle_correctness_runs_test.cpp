// The correctness oracle's check runs: inputs the original fails on, the two passes of every input, the
// coverage rule and the dialects a verdict is checked in.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_correctness_fixture.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
namespace fs = std::filesystem;
using namespace quorvane::engine;
using namespace quorvane::testutil::corr;

TEST_F(CorrOracleTest, InputsTheOriginalFailsOnAreDropped) {
  struct Fault {
    std::string size;  // the input line it fails on; "*": every input
    rt::RunResult run;
  };
  struct Row {
    const char* name;
    std::vector<Fault> orig, var;
    bool passed;
    std::string sanitizer;
    std::optional<std::string> divergence;
    std::string build_error;
    std::string note_prefix;
  };
  const rt::RunResult segv{"", "", -11, false};
  const rt::RunResult hang{"", "timeout", 124, true, true};
  const std::vector<Row> rows = {
      {"the original crashes on one size",
       {{"5", segv}},
       {{"5", segv}},
       true,
       "clean",
       {},
       "",
       " inputs dropped: the original fails on them (first: it exited with -11)"},
      {"the original hangs on one size",
       {{"8", hang}},
       {},
       true,
       "clean",
       {},
       "",
       " inputs dropped: the original fails on them (first: it timed out)"},
      {"the rewrite crashes where the original passes",
       {{"5", segv}},
       {{"3", segv}},
       false,
       "clean",
       "variant exited with -11",
       "",
       " inputs dropped"},
      {"the original crashes everywhere",
       {{"*", segv}},
       {},
       false,
       "orig_run_failed",
       {},
       "original exited with -11",
       " inputs dropped"},
  };
  cfg_.min_rung = 3;
  perf::HeldOutInputs inputs(cfg_);
  const std::vector<std::string> lines =
      perf::input_lines(perf::detail::check_input(&inputs, ORIG, variant(VAR).source_after).text);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard(sanitizing_builds());
    const auto runner = quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd,
                                                            const rt::RunOptions& o) {
      const std::vector<Fault>& faults = cmd[0].ends_with("/orig")  ? r.orig
                                         : cmd[0].ends_with("/var") ? r.var
                                                                    : r.orig;
      std::string out;
      for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
        for (const auto& f : faults)
          if (f.size == "*" || f.size == line)
            return rt::RunResult{out, f.run.stderr, f.run.returncode, f.run.timed_out, f.run.cpu_exhausted};
        out += line + "\n#again\n#same\n#end\n";
      }
      return rt::RunResult{out, "", 0, false};
    });
    perf::PerfCorrectnessOracle oracle(cfg_, runner);
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs);
    int dropped = 0;
    for (const auto& f : r.orig)
      dropped += static_cast<int>(std::count_if(
          lines.begin(), lines.end(), [&](const std::string& l) { return f.size == "*" || l == f.size; }));
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.witness.sanitizer, r.sanitizer);
    EXPECT_EQ(v.witness.first_divergence, r.divergence);
    EXPECT_EQ(v.witness.build_error, r.build_error);
    if (r.passed) {
      EXPECT_EQ(v.witness.inputs_dropped, dropped);
      EXPECT_EQ(v.witness.inputs_run, static_cast<int>(lines.size()) - dropped);
      EXPECT_EQ(v.witness.note, std::to_string(dropped) + " of " + std::to_string(lines.size()) +
                                    r.note_prefix + "; " + checked_in_both() +
                                    "; sanitizer builds with clang++");
    }
    if (!r.divergence) {
      EXPECT_GT(v.witness.inputs_dropped, 0);
    }
  }
}

// The rewrite's sanitizer build runs each kept input once and none the original ran to the bound: its early
// run, started before the original's check ends, stops short of the inputs that may meet the bound, and the
// rest runs once the kept ones are known. A sanitizer build is one process, so a bound met there would end
// the run.
TEST_F(CorrOracleTest, TheSanitizerRunsPayNoBoundTheOriginalMet) {
  perf::testing::ScopedBuilders guard(sanitizing_builds());
  cfg_.min_rung = 3;
  perf::HeldOutInputs inputs(cfg_);
  // Every other input that may meet the bound does, in either program.
  auto slow = [](const std::string& line) {
    return perf::may_meet_bound(line) && std::hash<std::string>{}(line) % 2 == 0;
  };
  std::mutex m;
  std::map<std::string, int> sanitized;  // each input the rewrite's sanitizer build ran, how often
  int bounds_met = 0;                    // by the rewrite's sanitizer build
  const auto runner =
      quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
        const bool one_process = cmd[0].ends_with("_san");
        std::string out;
        for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
          if (slow(line) && one_process) {
            std::lock_guard lock(m);
            bounds_met += cmd[0].ends_with("/var_san") ? 1 : 0;
            return rt::RunResult{out, "", 86, false};
          }
          if (cmd[0].ends_with("/var_san")) {
            std::lock_guard lock(m);
            ++sanitized[line];
          }
          out += slow(line) ? "#bound\n#end\n" : "7\n#again\n#same\n#end\n";
        }
        return rt::RunResult{out, "", 0, false};
      });
  const CorrectnessVerdict v =
      perf::PerfCorrectnessOracle(cfg_, runner).equivalent(orig_, variant(VAR), &inputs);
  EXPECT_TRUE(v.passed) << v.witness.build_error;
  EXPECT_EQ(v.witness.sanitizer, "clean");
  EXPECT_EQ(bounds_met, 0);
  std::size_t kept_sanitized = 0;
  for (const auto& line : perf::input_lines(perf::detail::check_input(&inputs, ORIG, VAR).text)) {
    std::uint64_t n = 0;
    std::from_chars(line.data(), line.data() + line.size(), n);
    const bool limit = ((n >> rt::harness_protocol::HELD_LIMIT_BIT) & 1) != 0;
    if (!slow(line) && !limit) ++kept_sanitized;
  }
  EXPECT_EQ(sanitized.size(), kept_sanitized);
  for (const auto& [line, times] : sanitized) EXPECT_EQ(times, 1) << line;
}

// An original that hangs everywhere costs a few time-outs per build, not one per input.
TEST_F(CorrOracleTest, RestartsAfterTimeOutsAreBounded) {
  perf::testing::ScopedBuilders guard({
      .compile =
          [](const build::BuildRequest& q) {
            return build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
      .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
  });
  int runs = 0;
  const auto runner =
      quorvane::testutil::shared_fake([&](const std::vector<std::string>&, const rt::RunOptions&) {
        ++runs;
        return rt::RunResult{"", "timeout", 124, true, true};
      });
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_, runner);
  const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs);
  const int n = perf::detail::check_input(&inputs, ORIG, VAR).count;
  // In each of the single-file builds: the primary's check stops after its time-outs; each other build's
  // starts at once on the inputs that cannot meet the bound, and, as every input is lost, then runs the rest
  // as one run in order would, stopping alike.
  const auto builds = static_cast<int>(build::single_file_builds(*runner).size());
  EXPECT_EQ(runs, perf::MAX_TIMED_OUT_RUNS + (builds - 1) * 2 * perf::MAX_TIMED_OUT_RUNS);
  EXPECT_EQ(v.witness.sanitizer, "orig_run_failed");
  EXPECT_EQ(v.witness.inputs_dropped, n);
  EXPECT_EQ(v.witness.note, std::to_string(n) + " of " + std::to_string(n) +
                                " inputs dropped: the original fails on them (first: it timed out), " +
                                std::to_string(n - perf::MAX_TIMED_OUT_RUNS) +
                                " of them not tried after repeated failures; " + checked_in_both());
}

// Each input is called twice in one process: the input whose passes differ fails, in words, and the run
// goes on after it; a run that ran past the harness's bound for extreme inputs says so.
TEST(CheckRun, BothPassesMustPrintTheSame) {
  const std::map<std::string, std::string> printed = {
      {"1", "1\n#args 5\n#again\n#same\n#end\n"},
      {"2", "2\n#again\n#differs\n#end\n"},               // another result or argument on the second call
      {"3", "4\n#args 5\n#again\nnoise\n#same\n#end\n"},  // the function's own print on the second pass
      {"4", "4\n#end\n"},                                 // no second pass
      {"5", "5\n#again\n#again\n#same\n#end\n"},          // the function printed the line itself
      {"6", "#throw std::out_of_range x\n#again\n#same\n#end\n"},
  };
  int runs = 0;
  const auto runner =
      quorvane::testutil::shared_fake([&](const std::vector<std::string>&, const rt::RunOptions& o) {
        ++runs;
        std::string out;
        for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
          if (line == "7") return rt::RunResult{out, "", 86, false};
          out += printed.at(line);
        }
        return rt::RunResult{out, "", 0, false};
      });
  const std::vector<std::string> lines = {"1", "2", "3", "4", "5", "6", "7", "1"};
  const perf::CheckRun r =
      perf::run_check(*runner, "/bin/h", lines, perf::Sanitized::no, perf::OnFailure::go_on, 5);
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(r.inputs.size(), lines.size());
  const std::string differs(perf::SECOND_CALL_DIFFERS);
  const struct {
    bool ok, unstable;
    std::string output, failure;
  } want[] = {{true, false, "1\n#args 5\n", ""},
              {false, true, "", differs},
              {true, false, "4\n#args 5\n", ""},
              {false, true, "", differs},
              {false, true, "", differs},
              {true, false, "#throw std::out_of_range x\n", ""},
              {false, false, "", "ran past the time limit for one input"},
              {true, false, "1\n#args 5\n", ""}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(r.inputs[i].ran);
    EXPECT_EQ(r.inputs[i].ok, want[i].ok);
    EXPECT_EQ(r.inputs[i].unstable, want[i].unstable);
    EXPECT_EQ(r.inputs[i].output, want[i].output);
    EXPECT_EQ(r.inputs[i].failure, want[i].failure);
  }
  // Stopping at the first failure stops at one that did not end the process too.
  const perf::CheckRun s =
      perf::run_check(*runner, "/bin/h", lines, perf::Sanitized::no, perf::OnFailure::stop, 5);
  EXPECT_EQ(s.first_failure(), std::size_t{1});
  EXPECT_EQ(s.not_tried(), 6);
}

// The original's inputs leave the comparison for a crash, a time-out, a cap or a result it does not repeat
// (a read past what it was given); an original that ends the process cleanly inside the call proves nothing.
TEST(CheckRun, WhatMakesTheOriginalUnfit) {
  perf::CheckRun run;
  run.inputs = {{true, true, "1\n", "", ""}, {true, false, "", "exited with -11", ""}, {}};
  EXPECT_EQ(perf::detail::unfit_original(run), std::nullopt);
  run.inputs[2] = {true, false, "", "printed nothing", ""};
  EXPECT_EQ(perf::detail::unfit_original(run), "original printed nothing (input 3 of 3)");
  run.inputs[2] = {true, false, "", std::string(perf::SECOND_CALL_DIFFERS), ""};
  run.inputs[2].unstable = true;
  EXPECT_EQ(perf::detail::unfit_original(run), std::nullopt);
}

// The coverage judgement runs on the inputs the original passed and the lines the rewrite changed, and counts
// once the inputs agree: its refusal leaves the rewrite unproven; a rewrite that changes no line needs none,
// and one the inputs refute is refused for that.
TEST_F(CorrOracleTest, TheCoverageRuleDecidesAfterTheInputsAgree) {
  struct Row {
    const char* name;
    std::string var_src;
    rt::RunResult var_run;
    std::string cov_stderr;  // of a failed coverage build; empty: it builds
    bool cov_timed_out;
    perf::CoverageOutcome outcome;
    bool judged;  // the judgement ran
    bool passed, build_ok;
    std::string sanitizer, build_error;
  };
  const rt::RunResult ok{"7\n", "", 0, false};
  const std::string gap = "the inputs never take the branch at line 2 of the rewrite: not proven";
  const std::vector<Row> rows = {
      {"covered", VAR, ok, "", false, {}, true, true, true, "skipped(fast)", ""},
      {"a branch one way only", VAR, ok, "", false, {"uncovered", gap}, true, false, true, "uncovered", gap},
      {"the coverage build fails",
       VAR,
       ok,
       "x.cpp:1:1: error: no profile runtime\n",
       false,
       {},
       false,
       false,
       true,
       "uncovered",
       "the coverage build of the rewrite failed (error: no profile runtime): not proven"},
      {"the coverage build runs out of time",
       VAR,
       ok,
       "the build used its 120 s of compiler CPU",
       true,
       {},
       false,
       false,
       false,
       "build_timed_out",
       "the coverage build of the rewrite used its 120 s of compiler CPU"},
      // Started beside the rewrite's check, once the kept inputs are known; its refusal does not count.
      {"the outputs differ",
       VAR,
       {"8\n", "", 0, false},
       "",
       false,
       {"uncovered", gap},
       true,
       false,
       true,
       "clean",
       ""},
      {"no line changed", ORIG, ok, "", false, {}, false, true, true, "skipped(fast)", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<perf::CoverageRun> judged;
    std::mutex m;
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              if (!q.out_path.ends_with("/var_cov")) return build::Artifact{q.out_path, true, ""};
              EXPECT_NE(std::find(q.flags.begin(), q.flags.end(), "-fcoverage-mapping"), q.flags.end());
              return build::Artifact{q.out_path, r.cov_stderr.empty(), r.cov_stderr, r.cov_timed_out};
            },
        .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
        .coverage =
            [&](const perf::CoverageRun& run) {
              std::lock_guard lock(m);
              judged.push_back(run);
              return r.outcome;
            },
    });
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          // The original fails on the last input: it is left out of the comparison and of the coverage run.
          if (cmd[0].ends_with("/var")) return per_input(r.var_run, o);
          const auto lines = perf::input_lines(o.input_text.value_or(""));
          std::string out;
          for (std::size_t i = 0; i + 1 < lines.size(); ++i) out += "7\n#again\n#same\n#end\n";
          return rt::RunResult{out, "", 139, false};
        });
    cfg_.min_rung = 1;
    perf::HeldOutInputs inputs(cfg_);
    perf::PerfCorrectnessOracle oracle(cfg_, runner);
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(r.var_src), &inputs);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.witness.build_ok, r.build_ok);
    EXPECT_EQ(v.witness.sanitizer, r.sanitizer);
    EXPECT_EQ(v.witness.build_error, r.build_error);
    ASSERT_EQ(judged.size(), r.judged ? 1u : 0u);
    if (!r.judged) continue;
    const int count = perf::detail::check_input(&inputs, ORIG, r.var_src).count;
    EXPECT_EQ(judged[0].lines.size(), static_cast<std::size_t>(count - 1));
    EXPECT_EQ(judged[0].changed, (std::vector<int>{2}));
    EXPECT_TRUE(judged[0].binary.ends_with("/var_cov"));
  }
}

namespace {

// Verdicts of one check, for the tables that join several into one.
CorrectnessVerdict check_passed(int rung, std::string label) {
  CorrectnessVerdict v;
  v.passed = true;
  v.rung = rung;
  v.witness.sanitizer = std::move(label);
  return v;
}

CorrectnessVerdict check_diverged(std::string what) {
  CorrectnessVerdict v;
  v.witness.first_divergence = std::move(what);
  return v;
}

CorrectnessVerdict check_failed(std::string marker, std::string error) {
  CorrectnessVerdict v;
  v.witness.sanitizer = std::move(marker);
  v.witness.build_error = std::move(error);
  return v;
}

}  // namespace

// The checks in two dialects give one verdict: the failure of either, named with its dialect unless both
// failed alike; when both pass, the lower rung. The note names both dialects.
TEST(CheckedInTwoDialects, OneVerdict) {
  auto pass = check_passed;
  auto diverge = check_diverged;
  auto unbuilt = [](std::string error) { return check_failed("var_build_failed", std::move(error)); };
  auto out_of_time = [](std::string error) { return check_failed("build_timed_out", std::move(error)); };
  auto orig_unbuilt = [](std::string error) { return check_failed("orig_build_failed", std::move(error)); };
  const std::string both = "checked with g++ -std=gnu++17 and clang++ -std=c++20";
  struct Row {
    const char* name;
    CorrectnessVerdict first, second;
    bool passed;
    int rung;
    std::optional<std::string> divergence;
    std::string build_error;
    const char* note = nullptr;  // none: the note names both dialects
  } rows[] = {
      // The second check runs no sanitizer: the first's rung stands.
      {"both pass: the first's rung", pass(3, "clean"), pass(1, "skipped"), true, 3, {}, ""},
      {"the strict dialect alone diverges", pass(3, "clean"), diverge("15 != 16"), false, 0,
       "15 != 16 (only with clang++ -std=c++20)", ""},
      {"the GNU dialect alone fails to build",
       unbuilt("expected unqualified-id"),
       pass(3, "clean"),
       false,
       0,
       {},
       "expected unqualified-id (only with g++ -std=gnu++17)"},
      {"both fail alike: no dialect to blame", diverge("1 != 2"), diverge("1 != 2"), false, 0, "1 != 2", ""},
      {"both fail, otherwise", diverge("1 != 2"), unbuilt("error"), false, 0,
       "1 != 2 (with g++ -std=gnu++17)", ""},
      {"a sanitizer build out of time: the first check's alone",
       out_of_time("the ASan/UBSan build used 120 s"),
       pass(1, "skipped"),
       false,
       0,
       {},
       "the ASan/UBSan build used 120 s"},
      // The user's build compiles the original: a dialect it does not build in is not theirs.
      {"the original builds in C++20 alone", orig_unbuilt("'unix' declared as a number"), diverge("1 != 2"),
       false, 0, "1 != 2", "",
       "checked with clang++ -std=c++20 only: the original does not build with g++ -std=gnu++17"},
      {"the original builds in the GNU dialect alone",
       pass(3, "clean"),
       orig_unbuilt("error"),
       true,
       3,
       {},
       "",
       "checked with g++ -std=gnu++17 only: the original does not build with clang++ -std=c++20"},
      {"the original builds in neither", orig_unbuilt("error"), orig_unbuilt("error"), false, 0, {}, "error"},
  };
  for (const auto& r : rows) {
    const CorrectnessVerdict v =
        perf::detail::in_all({{r.first, "g++ -std=gnu++17"}, {r.second, "clang++ -std=c++20"}});
    if (r.note != nullptr) {
      EXPECT_EQ(v.witness.note, r.note) << r.name;
    } else {
      EXPECT_EQ(v.witness.note, both) << r.name;
    }
    EXPECT_EQ(v.passed, r.passed) << r.name;
    EXPECT_EQ(v.rung, r.rung) << r.name;
    EXPECT_EQ(v.witness.first_divergence, r.divergence) << r.name;
    EXPECT_EQ(v.witness.build_error, r.build_error) << r.name;
  }
}

// A single file is checked with every compiler found and in strict C++20: a failure in some builds names
// them, one in every build names none; a missing compiler is said.
TEST(CheckedWithEveryCompiler, OneVerdictNamesTheBuilds) {
  auto pass = [] { return check_passed(3, "clean"); };
  auto diverge = check_diverged;
  auto orig_unbuilt = [] { return check_failed("orig_build_failed", "error"); };
  auto var_unbuilt = [](std::string error) { return check_failed("var_build_failed", std::move(error)); };
  const std::string all = "checked with clang++ -std=gnu++17, g++ -std=gnu++17 and clang++ -std=c++20";
  struct Row {
    const char* name;
    CorrectnessVerdict clang, gcc, strict;
    bool passed;
    std::optional<std::string> divergence;
    std::string note;
    std::string build_error = {};
  } rows[] = {
      {"all pass", pass(), pass(), pass(), true, {}, all},
      // Unspecified evaluation order: clang's order is the original's, g++'s is not.
      {"g++ alone diverges", pass(), diverge("33 != 63"), pass(), false,
       "33 != 63 (only with g++ -std=gnu++17)", all},
      {"two builds diverge alike", pass(), diverge("1 != 2"), diverge("1 != 2"), false,
       "1 != 2 (only with g++ -std=gnu++17 and clang++ -std=c++20)", all},
      {"two diverge otherwise", diverge("1 != 2"), pass(), diverge("1 != 3"), false,
       "1 != 2 (with clang++ -std=gnu++17)", all},
      {"every build diverges alike", diverge("1 != 2"), diverge("1 != 2"), diverge("1 != 2"), false, "1 != 2",
       all},
      // Each compiler words its error its own way.
      {"the rewrite builds in none",
       var_unbuilt("expected ';'"),
       var_unbuilt("expected ';' before '}'"),
       var_unbuilt("expected ';'"),
       false,
       {},
       all,
       "expected ';'"},
      {"the rewrite builds in one",
       var_unbuilt("x"),
       var_unbuilt("y"),
       pass(),
       false,
       {},
       all,
       "x (only with clang++ -std=gnu++17 and g++ -std=gnu++17)"},
      {"a build the original does not build in is left out", pass(), diverge("1 != 2"), orig_unbuilt(), false,
       "1 != 2 (only with g++ -std=gnu++17)",
       "checked with clang++ -std=gnu++17 and g++ -std=gnu++17 only: the original does not build with "
       "clang++ -std=c++20"},
  };
  for (const auto& r : rows) {
    const CorrectnessVerdict v = perf::detail::in_all(
        {{r.clang, "clang++ -std=gnu++17"}, {r.gcc, "g++ -std=gnu++17"}, {r.strict, "clang++ -std=c++20"}});
    EXPECT_EQ(v.passed, r.passed) << r.name;
    EXPECT_EQ(v.witness.first_divergence, r.divergence) << r.name;
    EXPECT_EQ(v.witness.note, r.note) << r.name;
    EXPECT_EQ(v.witness.build_error, r.build_error) << r.name;
  }
  const CorrectnessVerdict one =
      perf::detail::in_all({{pass(), "clang++ -std=gnu++17"}, {pass(), "clang++ -std=c++20"}}, "clang++");
  EXPECT_EQ(
      one.witness.note,
      "checked with clang++ -std=gnu++17 and clang++ -std=c++20 (clang++ is the only C++ compiler found)");
  EXPECT_EQ(perf::detail::listed({"a", "b", "c", "d"}), "a, b, c and d");
}

// A unit whose own dialect is older than the harness needs is said to be so, never checked in another.
TEST_F(CorrOracleTest, AUnitsDialectTheHarnessCannotBeBuiltInIsNamed) {
  int builds = 0;
  perf::testing::ScopedBuilders guard(counted_builds(builds));
  const auto runner = quorvane::testutil::shared_fake(prints_seven);
  perf::HeldOutInputs inputs(cfg_);
  for (const char* dialect : {"-std=c++11", "-std=gnu++98", "-std=c++03"}) {
    quorvane::testutil::TempDir wd;
    VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-Iinc", dialect}};
    const CorrectnessVerdict v =
        perf::PerfCorrectnessOracle(cfg_, runner).equivalent(orig_, variant(VAR), &inputs, &ctx);
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.witness.sanitizer, "orig_build_failed");
    EXPECT_EQ(v.witness.build_error, std::string("the check harness cannot be built in the unit's dialect ") +
                                         dialect + ": it needs C++14 or later");
  }
  EXPECT_EQ(builds, 0);
  // C++14 and later are checked in that dialect alone.
  quorvane::testutil::TempDir wd;
  VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20", "-std=gnu++14"}};
  EXPECT_TRUE(
      perf::PerfCorrectnessOracle(cfg_, runner).equivalent(orig_, variant(VAR), &inputs, &ctx).passed);
  EXPECT_EQ(builds, 2);
}
