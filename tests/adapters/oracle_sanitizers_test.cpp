// The sanitizer rung's grades: every outcome of the builds and runs, and the words of a failure.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/sanitizers.hpp"
#include "adapters/domain/performance/sanitizers_internal.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_sanitizers_fixture.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
using namespace quorvane::testutil::san;
using perf::SanitizersWanted;

namespace {

// The runs of the time-out tables: the original races; the rewrite races, or reports a fault on its first
// input, when told; every other check passes.
rt::RunResult time_out_table_run(const std::vector<std::string>& cmd, const rt::RunOptions& o,
                                 bool var_faults, bool var_races) {
  // The race shows only in the error text and in 66, ThreadSanitizer's default exit code. Standard
  // output stays empty, so no result line can be taken for a pass.
  const rt::RunResult race{"", "WARNING: ThreadSanitizer: data race (pid=1)\n", 66, false};
  // The original races whenever it is asked, so a racing rewrite would be cleared if this result
  // could be had. That makes a time-out of the original's race build or race run the thing that
  // decides the grade in those rows.
  if (ends_with(cmd[0], "/orig_tsan")) return race;
  if (ends_with(cmd[0], "/var_tsan")) return var_races ? race : rt::RunResult{};
  // The exit code is 0 although a fault is reported, so the text alone has to fail the check. The
  // empty output means that no input was finished, which places the fault on the first one.
  if (ends_with(cmd[0], "/var_san") && var_faults)
    return rt::RunResult{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 0, false};
  // This answers the original's check as well as a rewrite's check that is not told to fault. A
  // fault scripted for the rewrite is therefore one the original does not share.
  return passes_all(o);
}

// The grade of a rewrite of `src` with both sanitizers wanted, on two inputs; its builds are waited for.
perf::SanitizerGrade grade_with_both(const std::shared_ptr<const rt::ProcessRunner>& runner,
                                     const std::string& src) {
  // `src` is not what gets compiled: the builds receive the texts PROGRAM and ORIGINAL. It matters
  // here for whether it holds a static variable, which decides if a race build is wanted, so the
  // tables pass PURE or SHARED.
  perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", src, "f", {}, "PROGRAM",
                                                 "ORIGINAL", nullptr, SanitizersWanted::yes);
  // `sb` is destroyed on return, while the caller's ScopedBuilders and the variables its lambdas
  // refer to are still alive. A build still under way can therefore finish without touching
  // anything that has gone.
  return perf::evaluate(sb, {"0", "1"}, SanitizersWanted::yes);
}

// A rewrite that only mentions the word.
const std::string PURE = "// static in a comment\nint f() { return 1; }\n";

}  // namespace

// The table feeds raw output to san_tripped, which looks for a sanitizer's marks, and to
// san_summary, which picks the words used as the grade's label. The match is on exact case, for
// the sanitizers' marks and for the race mark alike.
TEST(SanitizerRung, SummaryAndMarkers) {
  struct Row {
    std::string blob;
    bool tripped;
    std::string summary;
  };
  // The line has 15 + 200 = 215 characters, well past the 120 that a summary may hold. The
  // expected text is thus the 15 characters of the prefix and 105 of the x's.
  const std::string long_line = "runtime error: " + std::string(200, 'x');
  // A runtime error line wins over an AddressSanitizer line even when it comes second, and what
  // stands before the message, such as "x.cpp:3:5: " or "==1==", is dropped. Output that bears a
  // mark but has no line of either form gets the fixed words "sanitizer tripped".
  const std::vector<Row> rows = {
      {"==1==ERROR: AddressSanitizer: heap-buffer-overflow on address\nx.cpp:3:5: runtime error: load of "
       "null\n",
       true, "runtime error: load of null"},
      {"==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1\n", true,
       "ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1"},
      {long_line + "\n", true, long_line.substr(0, 120)},
      {"SUMMARY: something\n", true, "sanitizer tripped"},
      {"AddressSanitizer\n", true, "sanitizer tripped"},
      {"summary: lower case\nall fine\n", false, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(perf::detail::san_tripped(r.blob), r.tripped) << r.blob;
    // A summary is asked for only where something tripped; for the last row the empty string is a
    // filler and is not compared.
    if (r.tripped) {
      EXPECT_EQ(perf::detail::san_summary(r.blob), r.summary) << r.blob;
    }
  }
  EXPECT_TRUE(perf::detail::race_found("WARNING: ThreadSanitizer: data race"));
  EXPECT_FALSE(perf::detail::race_found("threadsanitizer"));
}
// One row per grade: probes, build results and the two runs are scripted.
TEST(SanitizerRung, Grades) {
  // The probes' answers are kept for the whole process, so this has to come before a fake runner
  // is handed to submit_builds. Each test that submits builds makes the call itself, because it
  // may be the only one selected to run.
  read_includes_first();
  struct Row {
    const char* name;
    SanitizersWanted want;
    // These say whether the two toolchain probes find a compiler. Without the first there is no
    // grade to give ("unavailable"); without the second the race step is left out and the rewrite
    // can still reach rung 3.
    bool san_tc, tsan_tc;
    bool has_static;
    // `san_builds` answers for every output except the rewrite's race build, so it covers both of
    // the original's builds too. `tsan_builds` is for /var_tsan alone.
    bool san_builds, tsan_builds;
    rt::RunResult san_run, race_run;
    int rung;
    std::string label;
    int runs;  // how many runs were made (a failing rewrite also runs the original, which passes here)
  };
  // The standard output is a placeholder that the fake runner swaps for passes_all, since a
  // passing output depends on the inputs of that run. The other results leave standard output
  // empty, so none of them is mistaken for it.
  const rt::RunResult clean{"(every input passes)", "", 0, false};
  const rt::RunResult ubsan{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 0, false};
  const rt::RunResult timeout{"", "timeout", 124, true, true};
  // A negative code stands for the signal that ended the program, here 6, SIGABRT. The text bears
  // no sanitizer mark, so the label has to come from the exit code: "san-exit -6".
  const rt::RunResult aborted{"", "Assertion '__n < this->size()' failed.\n", -6, false};
  const rt::RunResult race{"", "WARNING: ThreadSanitizer: data race (pid=1)\n", 66, false};
  // The text looks like an AddressSanitizer report and would trip the marker test by itself.
  // `limit_reached` must be looked at first, so that the label names the memory cap and not a
  // memory fault.
  rt::RunResult capped{"", "==1==ERROR: AddressSanitizer: hard rss limit exhausted (256Mb vs 290Mb)\n", 1,
                       false};
  capped.limit_reached = "the memory cap of 256 MB";
  // The exit code is the same 66 that a race gives and the text names ThreadSanitizer, yet no race
  // was seen. The expected label is the cap, and the original's race run is not asked for.
  rt::RunResult race_capped{"", "==1==ThreadSanitizer: hard rss limit exhausted (256Mb vs 290Mb)\n", 66,
                            false};
  race_capped.limit_reached = "the memory cap of 256 MB";
  // The counts follow from the order of the steps. "tripped" makes 2 runs, the rewrite's check and
  // the original's; "race" makes 3, the rewrite's check, its race run and the original's race run.
  // The three rows that are clean without a race step script a race all the same, so a race run
  // made by mistake would change both grade and count.
  const std::vector<Row> rows = {
      {"not wanted", SanitizersWanted::no, true, true, true, true, true, clean, clean, 1, "skipped(fast)", 0},
      {"no toolchain", SanitizersWanted::yes, false, true, true, true, true, clean, clean, 1, "unavailable",
       0},
      {"build failed", SanitizersWanted::yes, true, true, true, false, true, clean, clean, 1,
       "san-build-failed", 0},
      {"tripped", SanitizersWanted::yes, true, true, true, true, true, ubsan, clean, 1,
       "runtime error: signed integer overflow", 2},
      {"timed out", SanitizersWanted::yes, true, true, false, true, true, timeout, clean, 1, "san-timeout",
       2},
      {"aborted", SanitizersWanted::yes, true, true, false, true, true, aborted, clean, 1, "san-exit -6", 2},
      {"clean, no static", SanitizersWanted::yes, true, true, false, true, true, clean, race, 3, "clean", 1},
      {"clean, no tsan toolchain", SanitizersWanted::yes, true, false, true, true, true, clean, race, 3,
       "clean", 1},
      {"clean, tsan build failed", SanitizersWanted::yes, true, true, true, true, false, clean, race, 3,
       "clean", 1},
      {"race", SanitizersWanted::yes, true, true, true, true, true, clean, race, 1, "tsan:data race", 3},
      {"race run timed out", SanitizersWanted::yes, true, true, true, true, true, clean, timeout, 1,
       "san-timeout", 2},
      {"no race", SanitizersWanted::yes, true, true, true, true, true, clean, clean, 3, "clean", 2},
      {"stopped at the cap", SanitizersWanted::yes, true, true, false, true, true, capped, clean, 1,
       "stopped at the memory cap of 256 MB", 2},
      {"race run stopped at the cap, no race", SanitizersWanted::yes, true, true, true, true, true, clean,
       race_capped, 1, "stopped at the memory cap of 256 MB", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Builds may be made on other threads and at the same time, so the compile hook takes this
    // lock before it adds to `builds`. Both are declared ahead of the guard and of `sb`, and so
    // outlive every lambda that refers to them.
    std::mutex m;
    std::vector<build::BuildRequest> builds;
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              std::lock_guard lock(m);
              builds.push_back(q);
              // /orig_tsan falls under `san_builds`, so in the "race" row the original's race
              // build exists and can be run for the comparison.
              const bool ok = ends_with(q.out_path, "/var_tsan") ? r.tsan_builds : r.san_builds;
              return build::Artifact{q.out_path, ok, ok ? "" : "error: no"};
            },
        .sanitizer_toolchain = [&] { return r.san_tc ? std::optional(CLANG) : std::nullopt; },
        .tsan_toolchain = [&] { return r.tsan_tc ? std::optional(CLANG) : std::nullopt; },
    });
    std::vector<std::vector<std::string>> cmds;
    std::vector<rt::RunOptions> opts;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          cmds.push_back(cmd);
          opts.push_back(o);
          if (ends_with(cmd[0], "/orig_san")) return passes_all(o);  // the original is clean everywhere
          // A run of /orig_tsan also gets `san_run`. In the "race" row that is the clean result,
          // so the original shows no race and the rewrite is blamed.
          const rt::RunResult& res = ends_with(cmd[0], "/var_tsan") ? r.race_run : r.san_run;
          // The rows hold copies of the results, so a passing one is known by its placeholder
          // text. The real output is then made from the inputs of this very run.
          return &res == &clean || res.stdout == clean.stdout ? passes_all(o) : res;
        });
    const std::string& src = r.has_static ? SHARED : PURE;
    perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", src, "f", {}, "PROGRAM",
                                                   "ORIGINAL", nullptr, r.want);
    const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1"}, r.want);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    // This has to be an ASSERT: the checks below read `cmds[0]` and `opts[0]`, which do not exist
    // if fewer runs were made than the row expects.
    ASSERT_EQ(static_cast<int>(cmds.size()), r.runs);
    if (r.runs >= 1) {
      // The rewrite's check comes first, before any race run or run of the original. Both inputs
      // go to one process, one per line, so {"0", "1"} arrives as "0\n1\n".
      EXPECT_EQ(cmds[0], (std::vector<std::string>{"/wd/var_san", "check"}));
      EXPECT_EQ(opts[0].input_text, "0\n1\n");
      EXPECT_TRUE(opts[0].isolate);
      EXPECT_EQ(opts[0].timeout_sec, rt::BENCH_TIMEOUT_SEC);
    }
    for (const auto& c : cmds) {
      if (c[0] == "/wd/var_tsan") {
        EXPECT_EQ(c, (std::vector<std::string>{"/wd/var_tsan", "race", "4096"}));
      }
      // The original runs only after the rewrite failed.
      if (c[0] == "/wd/orig_san") {
        // This holds because the original passes everything in this table and so cannot excuse a
        // failing rewrite. Where the original faults too, a grade of 3 after running it is
        // possible, as FaultsOfTheOriginalAreNotTheRewrites shows.
        EXPECT_NE(r.rung, 3);
      }
    }
    // An address-space limit would break the shadow memory: every sanitizer run takes the runtime's own.
    for (const auto& o : opts) EXPECT_EQ(o.memory_bound, rt::MemoryBound::sanitizer_options);
    // The loop below reads `builds` without the lock, so no build may still be adding to it. In
    // the "tripped" row, for one, the race build's result is not needed for the grade.
    sb = {};  // waits for a build evaluate left unread
    if (r.want == SanitizersWanted::no) {
      // When sanitizers are not wanted, submit_builds must not start a build at all; leaving its
      // result unread would still cost the compile time.
      EXPECT_TRUE(builds.empty());
    }
    // `rfind` with position 0 tests for a prefix. Outputs named /wd/orig_... must have been given
    // the original's text and the others the rewrite's, or the comparison would set a program
    // against itself.
    for (const auto& b : builds)
      EXPECT_EQ(b.source_code, b.out_path.rfind("/wd/orig_", 0) == 0 ? "ORIGINAL" : "PROGRAM") << b.out_path;
  }
}

// A sanitizer build that ran out of time is no failed build: where its result would have decided the grade,
// the grade says which build met which limit and proves nothing; where it would not, it changes nothing.
TEST(SanitizerRung, BuildsThatRunOutOfTimeProveNothing) {
  read_includes_first();
  struct Row {
    const char* name;
    std::string slow;  // the output name whose build runs out of time
    // A reference is enough here, as PURE and SHARED are constants that outlive the table. SHARED
    // brings in the race build; PURE keeps the row to the ASan/UBSan builds.
    const std::string& src;
    bool var_faults;  // the rewrite's ASan/UBSan run reports on its first input
    bool var_races;
    int rung;
    std::string label;
    std::string timed_out;
  };
  const std::string ubsan_label = "runtime error: signed integer overflow";
  // `timed_out` is the build's own message with "the build" made specific: "the build used its 120
  // s of compiler CPU" becomes "the ASan/UBSan build of the rewrite used its 120 s of compiler
  // CPU". In the last two rows the slow build decides nothing: a clean rewrite needs no original,
  // and a rewrite already at fault needs no race run.
  const std::vector<Row> rows = {
      {"the rewrite's ASan/UBSan build", "/var_san", PURE, false, false, 1, "build_timed_out",
       "the ASan/UBSan build of the rewrite used its 120 s of compiler CPU"},
      {"the rewrite's race build", "/var_tsan", SHARED, false, false, 1, "build_timed_out",
       "the ThreadSanitizer build of the rewrite used its 600 s of wall time"},
      {"the original's ASan/UBSan build, the rewrite reported", "/orig_san", PURE, true, false, 1,
       "build_timed_out", "the ASan/UBSan build of the original used its 120 s of compiler CPU"},
      {"the original's race build, the rewrite raced", "/orig_tsan", SHARED, false, true, 1,
       "build_timed_out", "the ThreadSanitizer build of the original used its 600 s of wall time"},
      {"the original's ASan/UBSan build, not needed", "/orig_san", PURE, false, false, 3, "clean", ""},
      {"the race build, after a report of the rewrite's own", "/var_tsan", SHARED, true, false, 1,
       ubsan_label, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              if (!ends_with(q.out_path, r.slow)) return build::Artifact{q.out_path, true, ""};
              const bool tsan = q.out_path.find("tsan") != std::string::npos;
              // The last value, true, is what sets a build out of time apart from one that failed;
              // both carry false for success. A plain failure of /var_san is graded
              // "san-build-failed" in the Grades table.
              return build::Artifact{
                  q.out_path, false,
                  tsan ? "the build used its 600 s of wall time" : "the build used its 120 s of compiler CPU",
                  true};
            },
        .sanitizer_toolchain = [] { return std::optional(CLANG); },
        .tsan_toolchain = [] { return std::optional(CLANG); },
    });
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          return time_out_table_run(cmd, o, r.var_faults, r.var_races);
        });
    const perf::SanitizerGrade g = grade_with_both(runner, r.src);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    EXPECT_EQ(g.timed_out, r.timed_out);
  }
}

// A run that meets its wall ceiling was slowed by a busy machine: where its result would have decided the
// grade, the grade names the run and the limit and proves nothing. A run that used its CPU bound is the
// program's own doing and still no clean run.
TEST(SanitizerRung, RunsThatMeetTheirWallCeilingProveNothing) {
  read_includes_first();
  struct Row {
    const char* name;
    std::string slow;  // the program whose run ends at a limit
    // Both limits end the run with the same text and code 124, so this flag is all that tells them
    // apart. It turns "run_timed_out" with an explanation into "san-timeout" with an empty
    // `timed_out`.
    bool cpu;          // that limit is its CPU bound, not the wall ceiling
    const std::string& src;
    bool var_faults, var_races;
    int rung;
    std::string label;
    std::string timed_out;
  };
  // The ceiling is worked out from the same constants as the runs' options, so the expected words
  // follow if either constant changes. The leading space joins it to the name of the run.
  const std::string wall =
      " used its " + std::to_string(rt::BENCH_TIMEOUT_SEC * rt::WALL_CEILING_FACTOR) + " s of wall time";
  const std::vector<Row> rows = {
      {"the rewrite's ASan/UBSan check", "/var_san", false, PURE, false, false, 1, "run_timed_out",
       "the ASan/UBSan check run of the rewrite" + wall},
      {"the original's ASan/UBSan check, the rewrite reported", "/orig_san", false, PURE, true, false, 1,
       "run_timed_out", "the ASan/UBSan check run of the original" + wall},
      {"the rewrite's race run", "/var_tsan", false, SHARED, false, false, 1, "run_timed_out",
       "the ThreadSanitizer race run of the rewrite" + wall},
      {"the original's race run, the rewrite raced", "/orig_tsan", false, SHARED, false, true, 1,
       "run_timed_out", "the ThreadSanitizer race run of the original" + wall},
      {"the rewrite's ASan/UBSan check used its CPU", "/var_san", true, PURE, false, false, 1, "san-timeout",
       ""},
      {"the rewrite's race run used its CPU", "/var_tsan", true, SHARED, false, false, 1, "san-timeout", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard(every_build_passes());
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          // Every run has a CPU bound with a wall ceiling above it.
          EXPECT_EQ(o.wall_ceiling_sec, o.timeout_sec * rt::WALL_CEILING_FACTOR) << cmd[0];
          // The slow program is caught before the shared table is asked, so the limit replaces
          // whatever that table would have said about it. The other programs still give their
          // scripted faults and races, which are what make the original's run necessary.
          if (ends_with(cmd[0], r.slow)) {
            rt::RunResult out{"", "timeout", 124, true};
            out.cpu_exhausted = r.cpu;
            return out;
          }
          return time_out_table_run(cmd, o, r.var_faults, r.var_races);
        });
    const perf::SanitizerGrade g = grade_with_both(runner, r.src);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    EXPECT_EQ(g.timed_out, r.timed_out);
  }
}

// The rewrite is blamed only for a report on an input where the original's own sanitizer build is clean.
// Each side's scripted run stops at the first input on its list of faults, as a halting sanitizer does.
TEST(SanitizerRung, FaultsOfTheOriginalAreNotTheRewrites) {
  read_includes_first();
  struct Row {
    const char* name;
    // These hold the input lines on which each side reports a fault. An input in both sets is
    // dropped from the comparison; one that is only in `var_faults` counts against the rewrite.
    std::set<std::string> var_faults, orig_faults;
    bool orig_builds;
    int rung;
    std::string label;
    // `dropped` counts the inputs on which the original itself faults. When that is all of them,
    // nothing is left to judge the rewrite by, and `unverifiable` is set.
    int dropped;
    bool unverifiable;
    std::string original;  // the words about the original
    int runs;
  };
  // The source is compiled under its file's own name and lines.
  const std::string report =
      "/tmp/q/p.cpp:2"
      ":9: runtime error: signed integer overflow: 2147483647 + 1 cannot be "
      "represented in type 'int'\nSUMMARY: UndefinedBehaviorSanitizer\n";
  // In the third row the rewrite stops at 2, the original stops at 3, and the rewrite runs again
  // without input 3 and still stops at 2: three runs, and the blame stays. Where the original
  // faults everywhere it needs a run for each input, as each run ends at its first fault, so 1 + 4
  // = 5. Without a build of the original nothing can excuse the rewrite and its first report
  // stands.
  const std::vector<Row> rows = {
      {"rewrite clean: the original is never run", {}, {"3"}, true, 3, "clean", 0, false, "", 1},
      {"both fault on the same input",
       {"3"},
       {"3"},
       true,
       3,
       "clean",
       1,
       false,
       "the original has undefined behaviour on 1 of 4 inputs: signed integer overflow at line 2",
       3},
      {"the rewrite faults where the original is clean",
       {"2", "3"},
       {"3"},
       true,
       1,
       "runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'",
       1,
       false,
       "the original has undefined behaviour on 1 of 4 inputs: signed integer overflow at line 2",
       3},
      {"the original faults everywhere",
       {"0"},
       {"0", "1", "2", "3"},
       true,
       1,
       "runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'",
       4,
       true,
       "the original has undefined behaviour on 4 of 4 inputs: signed integer overflow at line 2",
       5},
      {"no original build to compare with",
       {"3"},
       {},
       false,
       1,
       "runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'",
       0,
       false,
       "",
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              // Only the original's check build can fail here. No race toolchain is offered
              // either, so every counted run is an ASan/UBSan check.
              const bool ok = !ends_with(q.out_path, "/orig_san") || r.orig_builds;
              return build::Artifact{q.out_path, ok, ok ? "" : "error: no"};
            },
        .sanitizer_toolchain = [] { return std::optional(CLANG); },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
    });
    int runs = 0;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          ++runs;
          const auto& faults = ends_with(cmd[0], "/orig_san") ? r.orig_faults : r.var_faults;
          std::string out;
          for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
            // The blocks finished so far are returned with the report, and their number is what
            // shows which input faulted. With faults {"2", "3"} the output holds the blocks of 0
            // and 1, so the fault belongs to the third input, 2.
            if (faults.count(line)) return rt::RunResult{out, report, 1, false};
            out += line + "\n#again\n#same\n#end\n";
          }
          return rt::RunResult{out, "", 0, false};
        });
    perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", PURE, "f", {}, "PROGRAM",
                                                   "ORIGINAL", nullptr, SanitizersWanted::yes);
    const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1", "2", "3"}, SanitizersWanted::yes);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    EXPECT_EQ(g.dropped, r.dropped);
    EXPECT_EQ(g.unverifiable, r.unverifiable);
    EXPECT_EQ(g.original, r.original);
    EXPECT_EQ(runs, r.runs);
  }
}

// failure_kind turns a grade's label and the raw report into a short phrase for a reader. The kind
// of fault comes from the label, and the line number, if one can be found, from the report.
TEST(SanitizerRung, FailuresInWords) {
  struct Row {
    std::string failure, report, words;
  };
  // The source's own lines, under its own name (any C++ source suffix); the harness's code has a name
  // without one.
  auto at = [&](int source_line) { return "/w/p.cpp:" + std::to_string(source_line) + ":3"; };
  const std::vector<Row> rows = {
      {"runtime error: signed integer overflow: 1 + 2", at(4) + ": runtime error: ...",
       "signed integer overflow at line 4"},
      {"runtime error: load of null pointer of type 'int'", "", "load of null pointer of type 'int'"},
      {"ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1 at pc 0x2",
       "    #0 0x55 in std::vector<int>::operator[] /usr/include/c++/12/bits/stl_vector.h:1125:2\n"
       "    #1 0x56 in sum(std::vector<int> const&) " +
           at(7) + "\n",
       "heap-buffer-overflow at line 7"},
      {"san-timeout", "", "it ran out of time"},
      {"san-exit -6", "stl_vector.h:1123: Assertion '__n < this->size()' failed.",
       "a library assertion failed"},
      {"san-exit 3", "", "it exited with 3"},
      {"sanitizer tripped", "/w/quorvane-harness:2:1: in the prelude", "sanitizer tripped"},
      {"runtime error: division by zero", "src/a b.cc:12:5: runtime error: division by zero",
       "division by zero at line 12"},
      {"ERROR: AddressSanitizer: stack-overflow on address 0x1",
       "    #0 0x1 in main /w/quorvane-harness:310:20\n    #1 0x2 in f(int) /w/k.cxx:9:1\n",
       "stack-overflow at line 9"},
  };
  for (const auto& r : rows) EXPECT_EQ(perf::detail::failure_kind(r.failure, r.report), r.words) << r.failure;
}

// Here the rewrite and the original both race, so the race is no change the rewrite brought in. It
// keeps the top rung, and the race is told as a fact about the original.
TEST(SanitizerRung, ARaceTheOriginalHasTooIsNotTheRewrites) {
  read_includes_first();
  perf::testing::ScopedBuilders guard(every_build_passes());
  std::vector<std::string> ran;
  const auto runner =
      quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
        ran.push_back(cmd[0]);
        // The suffix leaves out "var" and "orig", so it matches the race builds of both sides.
        if (ends_with(cmd[0], "_tsan"))
          return rt::RunResult{"", "WARNING: ThreadSanitizer: data race\n", 66, false};
        return passes_all(o);
      });
  perf::SanitizerBuilds sb = perf::submit_builds(runs_through(runner), "/wd", SHARED, "f", {}, "PROGRAM",
                                                 "ORIGINAL", nullptr, SanitizersWanted::yes);
  const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1"}, SanitizersWanted::yes);
  EXPECT_EQ(g.rung, 3);
  EXPECT_EQ(g.label, "clean");
  EXPECT_EQ(g.original, "the original races under concurrent calls");
  // The order matters as well as the set: the rewrite's check, its race run, then the original's
  // race run to compare with. /wd/orig_san is absent because the rewrite's check was clean and
  // left nothing to compare.
  EXPECT_EQ(ran, (std::vector<std::string>{"/wd/var_san", "/wd/var_tsan", "/wd/orig_tsan"}));
}
