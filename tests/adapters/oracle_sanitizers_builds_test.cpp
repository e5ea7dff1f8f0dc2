// The sanitizer rung's builds: which flags each takes, when they start against the probes, and when runs
// started ahead stand in for the grading's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/harness/program.hpp"
#include "adapters/domain/performance/sanitizers.hpp"
#include "adapters/domain/performance/sanitizers_internal.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_sanitizers_fixture.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
using namespace quorvane::testutil::san;
using perf::SanitizersWanted;

TEST(SanitizerRung, FlagsDropTheContextDialectAndAddLibraryAssertions) {
  const std::string program = perf::harness::fill_template(
      {{"PRELUDE", std::string(perf::harness::PRELUDE)}, {"SOURCE", "int f(int x) { return x; }\n"}});
  const std::vector<std::string> tail = {"-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                                         "-fno-omit-frame-pointer", "-pthread", "-D_GLIBCXX_ASSERTIONS"};
  auto flags = [&](const char* opt, bool as_written) {
    std::vector<std::string> f{"-std=c++2a", opt};
    f.insert(f.end(), tail.begin(), tail.end());
    if (as_written) f.insert(f.end(), {"-DQUORVANE_SOURCE_AS_WRITTEN", "-Wno-ignored-attributes"});
    return f;
  };
  auto with = [](std::vector<std::string> f, const std::vector<std::string>& more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  auto in_dialect = [](const char* dialect, std::vector<std::string> f) {
    f.front() = dialect;
    return f;
  };
  const build::Toolchain clang{"clang++", "-std=c++2a"};
  const build::Toolchain gcc{"g++", "-std=c++2a"};
  auto forced = [&](const char* text) {
    std::string p = program;
    p.insert(p.find("int f("), text);
    return p;
  };
  struct Row {
    const char* name;
    build::Toolchain tc;
    std::string program;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      // The check's own dialect, as the plain build reads the code; the toolchain's only where none is named.
      {"clang, the source held as written",
       clang,
       program,
       {"-std=c++17", "-Iinc", "-DX"},
       in_dialect("-std=c++17", with(flags("-O1", true), {"-Iinc", "-DX"}))},
      {"g++ has no such region", gcc, program, {"-Iinc"}, with(flags("-O0", false), {"-Iinc"})},
      {"not a harness program", clang, "int main() {}\n", {}, flags("-O0", false)},
      // The region's attribute holds these unoptimised too.
      {"forced inline or optimised for size",
       clang,
       forced("__attribute__((always_inline)) inline [[gnu::minsize]] "),
       {},
       flags("-O1", true)},
      {"an optimize pragma", clang, forced("#pragma clang optimize on\n"), {}, flags("-O0", false)},
      {"an attribute pragma", clang, forced("#pragma clang attribute pop\n"), {}, flags("-O0", false)},
      {"no program: the build without a region", clang, "", {}, flags("-O0", false)},
      {"a header forced in",
       clang,
       program,
       {"-include", "pre.h"},
       with(flags("-O0", false), {"-include", "pre.h"})},
      {"a module", clang, program, {"-fmodules"}, with(flags("-O0", false), {"-fmodules"})},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(perf::detail::san_flags(r.tc, r.program, r.extra), r.want) << r.name;
  }
  EXPECT_EQ(perf::detail::tsan_flags({"clang++", "-std=c++20"}, program, {"-std=gnu++17", "-Iinc"}),
            (std::vector<std::string>{"-std=gnu++17", "-O0", "-fsanitize=thread", "-fno-omit-frame-pointer",
                                      "-pthread", "-D_GLIBCXX_ASSERTIONS", "-Iinc"}));
}
// The rewrite's runs started ahead stand in for its own only where they ran on the inputs given to the
// grading, up to where the two lists part (the rest then runs on its own), or on a list those begin, to its
// end; otherwise the grading runs again, and the grade is the same either way.
TEST(SanitizerRung, RunsStartedAheadStandInOnlyForTheSameInputs) {
  read_includes_first();
  struct Row {
    const char* name;
    std::vector<std::string> ahead_on;  // the inputs the early runs were started on
    bool stop_ahead;                    // stopped before they could run
    std::string var_fault;              // an input the rewrite trips on, or none
    int rung;
    std::vector<std::string> ran;  // every run, in order (the early ones first)
    std::string last_check_input;  // what the last check of the rewrite was given
  };
  const std::vector<std::string> graded{"0", "1", "2"};
  const std::vector<Row> rows = {
      {"same inputs: no second run", graded, false, "", 3, {"/wd/var_san", "/wd/var_tsan"}, "0\n1\n2\n"},
      {"the grading keeps the first inputs: the run ahead serves for them",
       {"0", "1", "2", "3"},
       false,
       "",
       3,
       {"/wd/var_san", "/wd/var_tsan"},
       "0\n1\n2\n3\n"},
      {"the grading keeps other inputs: the early run stands in up to where they part, the rest runs again",
       {"0", "9", "1", "2"},
       false,
       "",
       3,
       {"/wd/var_san", "/wd/var_tsan", "/wd/var_san"},
       "1\n2\n"},
      {"the grading keeps other inputs from the first on: the check runs again on all of them",
       {"9", "0", "1", "2"},
       false,
       "",
       3,
       {"/wd/var_san", "/wd/var_tsan", "/wd/var_san"},
       "0\n1\n2\n"},
      {"stopped: both run again",
       graded,
       true,
       "",
       3,
       {"/wd/var_san", "/wd/var_tsan", "/wd/var_san", "/wd/var_tsan"},
       "0\n1\n2\n"},
      {"a fault found ahead is graded as one found by the grading",
       graded,
       false,
       "1",
       1,
       {"/wd/var_san", "/wd/var_tsan", "/wd/orig_san"},
       "0\n1\n2\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The builds wait for the test, so that a stop comes before the early runs can start.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    perf::detail::Builders fake = every_build_passes();
    fake.compile = [released](const build::BuildRequest& q) {
      released.wait();
      return build::Artifact{q.out_path, true, ""};
    };
    perf::testing::ScopedBuilders guard(std::move(fake));
    std::mutex m;
    std::vector<std::string> ran;
    std::string last_check_input;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          {
            std::lock_guard lock(m);
            ran.push_back(cmd[0]);
            if (ends_with(cmd[0], "/var_san")) last_check_input = o.input_text.value_or("");
          }
          if (o.stop.stop_requested()) {
            rt::RunResult stopped{"", "stopped", -9, false};
            stopped.stopped = true;
            return stopped;
          }
          if (ends_with(cmd[0], "/var_san") && !r.var_fault.empty()) {
            std::string out;
            for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
              if (line == r.var_fault)
                return rt::RunResult{out, "x.cpp:1:1: runtime error: boom\n", 1, false};
              out += line + "\n#again\n#same\n#end\n";
            }
          }
          return passes_all(o);
        });
    perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", SHARED, "f", {}, "PROGRAM",
                                                   "ORIGINAL", nullptr, SanitizersWanted::yes);
    std::optional<perf::EarlyRuns> early;
    early.emplace(sb, r.ahead_on);
    if (r.stop_ahead) early->stop();
    release.set_value();
    // Both early runs have ended before the grading starts, so the order of the runs is fixed.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m);
        if (ran.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const perf::SanitizerGrade g = perf::evaluate(sb, graded, SanitizersWanted::yes, &*early);
    EXPECT_EQ(g.rung, r.rung);
    if (r.rung == 1) {
      EXPECT_EQ(g.label, "runtime error: boom");
    }
    std::vector<std::string> head(ran.begin(), ran.begin() + std::min<std::size_t>(2, ran.size()));
    std::sort(head.begin(), head.end());
    std::copy(head.begin(), head.end(), ran.begin());
    EXPECT_EQ(ran, r.ran);
    EXPECT_EQ(last_check_input, r.last_check_input);
  }
}

// The rewrite's sanitizer builds start with the predicted toolchain while both probes run side by side; a
// build with another toolchain than the probe's answer is made again, and only the answered one's counts. The
// scripted compiler builds only with the toolchain its side's probe finds, as when the first candidate
// cannot link that sanitizer.
TEST(SanitizerRung, BuildsStartBeforeTheProbesAnswer) {
  read_includes_first();
  const build::Toolchain GCC{"g++", "-std=c++2a"};
  using Builds = std::map<std::string, std::vector<std::string>>;  // output path: the drivers, in order
  struct Row {
    const char* name;
    bool tsan_side;  // which probe the row scripts; the other predicts and finds clang++
    std::optional<build::Toolchain> predicted, probed;
    bool trips;  // the rewrite's run trips (ASan side) or races (TSan side)
    int rung;
    std::string label;
    Builds builds;
  };
  const std::vector<Row> rows = {
      {"ASan prediction right",
       false,
       CLANG,
       CLANG,
       false,
       3,
       "clean",
       {{"/wd/var_san", {"clang++"}}, {"/wd/var_tsan", {"clang++"}}}},
      {"ASan prediction wrong: built again with the answer",
       false,
       CLANG,
       GCC,
       false,
       3,
       "clean",
       {{"/wd/var_san", {"clang++", "g++"}}, {"/wd/var_tsan", {"clang++"}}}},
      {"ASan prediction wrong, the rewrite trips: the original builds with the answer",
       false,
       CLANG,
       GCC,
       true,
       1,
       "runtime error: signed integer overflow",
       {{"/wd/var_san", {"clang++", "g++"}}, {"/wd/orig_san", {"g++"}}, {"/wd/var_tsan", {"clang++"}}}},
      {"no ASan toolchain",
       false,
       CLANG,
       std::nullopt,
       false,
       1,
       "unavailable",
       {{"/wd/var_san", {"clang++"}}, {"/wd/var_tsan", {"clang++"}}}},
      {"nothing predicted: built once the probe answers",
       false,
       std::nullopt,
       GCC,
       false,
       3,
       "clean",
       {{"/wd/var_san", {"g++"}}, {"/wd/var_tsan", {"clang++"}}}},
      {"TSan prediction right",
       true,
       CLANG,
       CLANG,
       true,
       1,
       "tsan:data race",
       {{"/wd/var_san", {"clang++"}}, {"/wd/var_tsan", {"clang++"}}, {"/wd/orig_tsan", {"clang++"}}}},
      {"TSan prediction wrong: the race run uses the answered build",
       true,
       CLANG,
       GCC,
       true,
       1,
       "tsan:data race",
       {{"/wd/var_san", {"clang++"}}, {"/wd/var_tsan", {"clang++", "g++"}}, {"/wd/orig_tsan", {"g++"}}}},
      {"no TSan toolchain",
       true,
       CLANG,
       std::nullopt,
       true,
       3,
       "clean",
       {{"/wd/var_san", {"clang++"}}, {"/wd/var_tsan", {"clang++"}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<build::Toolchain> san_predicted = r.tsan_side ? CLANG : r.predicted;
    const std::optional<build::Toolchain> san_probed = r.tsan_side ? CLANG : r.probed;
    const std::optional<build::Toolchain> tsan_predicted = r.tsan_side ? r.predicted : CLANG;
    const std::optional<build::Toolchain> tsan_probed = r.tsan_side ? r.probed : CLANG;
    std::mutex m;
    std::condition_variable cv;
    Builds builds;
    std::set<std::string> probing;
    // A probe answers only once its side's predicted build has started and the other probe is under way.
    std::map<std::string, bool> overlapped;
    auto probe = [&](const std::string& side, const std::string& other, bool predicted,
                     std::optional<build::Toolchain> answer) {
      std::unique_lock lock(m);
      probing.insert(side);
      cv.notify_all();
      overlapped[side] = cv.wait_for(lock, std::chrono::seconds(20), [&] {
        return probing.count(other) && (!predicted || builds.count("/wd/var_" + side));
      });
      return answer;
    };
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              std::lock_guard lock(m);
              builds[q.out_path].push_back(q.cxx);
              cv.notify_all();
              const auto& probed = ends_with(q.out_path, "_tsan") ? tsan_probed : san_probed;
              const bool ok = probed && q.cxx == probed->cxx;
              return build::Artifact{q.out_path, ok, ok ? "" : "error: no"};
            },
        .sanitizer_toolchain = [&] { return probe("san", "tsan", san_predicted.has_value(), san_probed); },
        .tsan_toolchain = [&] { return probe("tsan", "san", tsan_predicted.has_value(), tsan_probed); },
        .sanitizer_prediction = [&] { return san_predicted; },
        .tsan_prediction = [&] { return tsan_predicted; },
    });
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          if (r.trips && !r.tsan_side && cmd[0] == "/wd/var_san")
            return rt::RunResult{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 1, false};
          if (r.trips && r.tsan_side && cmd[0] == "/wd/var_tsan")
            return rt::RunResult{"", "WARNING: ThreadSanitizer: data race\n", 66, false};
          return passes_all(o);
        });
    perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", SHARED, "f", {}, "PROGRAM",
                                                   "ORIGINAL", nullptr, SanitizersWanted::yes);
    const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1"}, SanitizersWanted::yes);
    sb = {};
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    EXPECT_EQ(builds, r.builds);
    EXPECT_TRUE(overlapped["san"]);
    EXPECT_TRUE(overlapped["tsan"]);
  }
}

// The sanitizer and race builds read the code as the plain builds do: the same dialect, target and
// floating-point options, the unit's own where it names them, and no target or floating-point option the
// unit did not choose.
TEST(SanitizerRung, BuildsTakeThePlainBuildsDialectAndTarget) {
  read_includes_first();
  struct Row {
    const char* name;
    std::optional<quorvane::engine::VerifyCtx> ctx;
    std::vector<std::string> want;  // in this order among the flags
  } rows[] = {
      {"a single file", std::nullopt, {build::single_file_dialects(rt::sandbox_runner()).front()}},
      {"a unit",
       quorvane::engine::VerifyCtx{.workdir = "/wd",
                                   .extra_cflags = {"-DX", "-std=gnu++17"},
                                   .opt_flags = {"-O3", "-mavx2", "-ffp-contract=off", "-fno-math-errno"}},
       {"-std=gnu++17", "-DX", "-mavx2", "-ffp-contract=off", "-fno-math-errno"}},
  };
  for (const auto& r : rows) {
    std::mutex m;
    std::vector<build::BuildRequest> builds;
    perf::detail::Builders recorded = every_build_passes();
    recorded.compile = [&, passes = recorded.compile](const build::BuildRequest& q) {
      std::lock_guard lock(m);
      builds.push_back(q);
      return passes(q);
    };
    perf::testing::ScopedBuilders guard(std::move(recorded));
    const auto runner = quorvane::testutil::real_runner();  // nothing runs: the builds are the fake's
    {
      perf::SanitizerBuilds sb =
          perf::submit_builds(runs_through(runner), "/wd", SHARED, "f", {}, "PROGRAM", "ORIGINAL",
                              r.ctx ? &*r.ctx : nullptr, SanitizersWanted::yes);
      sb.san.wait();
      sb.tsan.wait();
    }
    ASSERT_EQ(builds.size(), 2u) << r.name;
    for (const auto& b : builds) {
      EXPECT_EQ(b.flags.front(), r.want.front()) << r.name << " " << b.out_path;
      auto at = b.flags.begin();
      for (const auto& w : r.want) {
        at = std::find(at, b.flags.end(), w);
        EXPECT_NE(at, b.flags.end()) << r.name << " " << b.out_path << ": " << w;
      }
      for (const auto& f : b.flags) {
        const bool chosen = std::find(r.want.begin(), r.want.end(), f) != r.want.end();
        EXPECT_TRUE(chosen || !(f.rfind("-m", 0) == 0 || build::fp_model_flag(f))) << r.name << ": " << f;
      }
      EXPECT_EQ(std::count_if(b.flags.begin(), b.flags.end(),
                              [](const std::string& f) { return f.rfind("-std=", 0) == 0; }),
                1)
          << r.name;
    }
  }
}

// A rewrite whose concurrent calls share nothing gets no race build, and so no ThreadSanitizer probe; one
// that shares a counter gets both.
TEST(SanitizerRung, TheRaceProbeOnlyForARaceBuild) {
  read_includes_first();
  const std::pair<std::string, int> rows[] = {{"int f(int x) { return x + 1; }\n", 0}, {SHARED, 1}};
  for (const auto& [src, wanted] : rows) {
    std::atomic<int> probes = 0, race_builds = 0;
    perf::detail::Builders fake = every_build_passes();
    fake.tsan_toolchain = [&] {
      ++probes;
      return std::optional(CLANG);
    };
    fake.compile = [&, passes = fake.compile](const build::BuildRequest& q) {
      if (ends_with(q.out_path, "_tsan")) ++race_builds;
      return passes(q);
    };
    perf::testing::ScopedBuilders guard(std::move(fake));
    const auto runner = quorvane::testutil::real_runner();  // nothing runs: the builds are the fake's
    {
      perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", src, "f", {}, "PROGRAM",
                                                     "ORIGINAL", nullptr, SanitizersWanted::yes);
      sb.san.wait();
      sb.tsan.wait();
    }
    EXPECT_EQ(probes.load(), wanted) << src;
    EXPECT_EQ(race_builds.load(), wanted) << src;
  }
}

// The original's builds tell whose failure a failure of the rewrite is: they start as soon as a run of the
// rewrite's started ahead has failed, before the grading asks, and are never made when none fails.
TEST(SanitizerRung, TheOriginalsBuildsStartOnceARunAheadFails) {
  read_includes_first();
  const struct {
    const char* name;
    bool var_faults, var_races;
    std::set<std::string> before_grading;  // the original's builds made while the runs ahead ran
    std::set<std::string> in_all;
  } rows[] = {
      {"nothing fails", false, false, {}, {}},
      {"the check ahead fails", true, false, {"/wd/orig_san"}, {"/wd/orig_san"}},
      {"the race run ahead races", false, true, {"/wd/orig_tsan"}, {"/wd/orig_tsan"}},
  };
  const std::vector<std::string> graded{"0", "1", "2"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::mutex m;
    std::set<std::string> built;
    perf::detail::Builders fake = every_build_passes();
    fake.compile = [&](const build::BuildRequest& q) {
      {
        std::lock_guard lock(m);
        if (ends_with(q.out_path, "/orig_san") || ends_with(q.out_path, "/orig_tsan"))
          built.insert(q.out_path);
      }
      return build::Artifact{q.out_path, true, ""};
    };
    perf::testing::ScopedBuilders guard(std::move(fake));
    std::atomic<int> runs_ahead = 0;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          if (ends_with(cmd[0], "/var_tsan")) {
            ++runs_ahead;
            if (r.var_races)
              return rt::RunResult{"", "WARNING: ThreadSanitizer: data race (pid=1)\n", 66, false};
            return rt::RunResult{};
          }
          if (ends_with(cmd[0], "/var_san")) {
            ++runs_ahead;
            if (r.var_faults) return rt::RunResult{"", "x.cpp:1:1: runtime error: boom\n", 1, false};
          }
          return passes_all(o);
        });
    perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", SHARED, "f", {}, "PROGRAM",
                                                   "ORIGINAL", nullptr, SanitizersWanted::yes);
    perf::EarlyRuns early(sb, graded);
    // Bounded: the runs ahead end, then what they start has time to be asked for.
    for (int i = 0; i < 500 && runs_ahead < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        if (built.size() >= r.before_grading.size() && !r.before_grading.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(r.before_grading.empty() ? 1 : 10));
    }
    {
      std::lock_guard lock(m);
      EXPECT_EQ(built, r.before_grading);
    }
    perf::evaluate(sb, graded, SanitizersWanted::yes, &early);
    std::lock_guard lock(m);
    EXPECT_EQ(built, r.in_all);
  }
}
