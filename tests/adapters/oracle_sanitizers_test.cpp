// The sanitizer rung: what is built with which flags, and the grade of every outcome of the builds and runs.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "adapters/language/cpp/analysis/parse.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/sandbox.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
using perf::SanitizersWanted;

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const build::Toolchain CLANG{"clang++", "-std=c++20"};

// A check run that passes every input it is given: per input one result line, the line between the passes,
// the line that says they agree and the end marker.
rt::RunResult passes_all(const rt::RunOptions& o) {
  std::string out;
  for (const auto& line : perf::input_lines(o.input_text.value_or("")))
    out += line + "\n#again\n#same\n#end\n";
  return {out, "", 0, false};
}

// The runs of the time-out tables: the original races; the rewrite races, or reports a fault on its first
// input, when told; every other check passes.
rt::RunResult time_out_table_run(const std::vector<std::string>& cmd, const rt::RunOptions& o,
                                 bool var_faults, bool var_races) {
  const rt::RunResult race{"", "WARNING: ThreadSanitizer: data race (pid=1)\n", 66, false};
  if (ends_with(cmd[0], "/orig_tsan")) return race;
  if (ends_with(cmd[0], "/var_tsan")) return var_races ? race : rt::RunResult{};
  if (ends_with(cmd[0], "/var_san") && var_faults)
    return rt::RunResult{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 0, false};
  return passes_all(o);
}

// The grade of a rewrite of `src` with both sanitizers wanted, on two inputs; its builds are waited for.
perf::SanitizerGrade grade_with_both(const std::string& src) {
  perf::SanitizerBuilds sb =
      perf::submit_builds("/wd", src, "f", {}, "PROGRAM", "ORIGINAL", nullptr, SanitizersWanted::yes);
  return perf::evaluate(sb, {"0", "1"}, SanitizersWanted::yes);
}

// Both toolchains found, and every build made.
perf::detail::Builders every_build_passes() {
  return {
      .compile =
          [](const build::BuildRequest& q) {
            return build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain = [] { return std::optional(CLANG); },
      .tsan_toolchain = [] { return std::optional(CLANG); },
  };
}

// A rewrite whose concurrent calls share a counter, and one that only mentions the word.
const std::string SHARED = "static int n;\nint f() { return ++n; }\n";
const std::string PURE = "// static in a comment\nint f() { return 1; }\n";

// The include directories and the default dialect are asked of the compiler once per process: before a fake
// runner is installed, so that the fake never answers those probes.
void read_includes_first() {
  quorvane::adapters::cpp::analysis::parse_args();
  build::single_file_dialects();
}

}  // namespace

TEST(SanitizerRung, SummaryAndMarkers) {
  struct Row {
    std::string blob;
    bool tripped;
    std::string summary;
  };
  const std::string long_line = "runtime error: " + std::string(200, 'x');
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
    if (r.tripped) {
      EXPECT_EQ(perf::detail::san_summary(r.blob), r.summary) << r.blob;
    }
  }
  EXPECT_TRUE(perf::detail::race_found("WARNING: ThreadSanitizer: data race"));
  EXPECT_FALSE(perf::detail::race_found("threadsanitizer"));
}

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

// One row per grade: probes, build results and the two runs are scripted.
TEST(SanitizerRung, Grades) {
  read_includes_first();
  struct Row {
    const char* name;
    SanitizersWanted want;
    bool san_tc, tsan_tc;
    bool has_static;
    bool san_builds, tsan_builds;
    rt::RunResult san_run, race_run;
    int rung;
    std::string label;
    int runs;  // how many runs were made (a failing rewrite also runs the original, which passes here)
  };
  const rt::RunResult clean{"(every input passes)", "", 0, false};
  const rt::RunResult ubsan{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 0, false};
  const rt::RunResult timeout{"", "timeout", 124, true, true};
  const rt::RunResult aborted{"", "Assertion '__n < this->size()' failed.\n", -6, false};
  const rt::RunResult race{"", "WARNING: ThreadSanitizer: data race (pid=1)\n", 66, false};
  rt::RunResult capped{"", "==1==ERROR: AddressSanitizer: hard rss limit exhausted (256Mb vs 290Mb)\n", 1,
                       false};
  capped.limit_reached = "the memory cap of 256 MB";
  rt::RunResult race_capped{"", "==1==ThreadSanitizer: hard rss limit exhausted (256Mb vs 290Mb)\n", 66,
                            false};
  race_capped.limit_reached = "the memory cap of 256 MB";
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
    std::mutex m;
    std::vector<build::BuildRequest> builds;
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              std::lock_guard lock(m);
              builds.push_back(q);
              const bool ok = ends_with(q.out_path, "/var_tsan") ? r.tsan_builds : r.san_builds;
              return build::Artifact{q.out_path, ok, ok ? "" : "error: no"};
            },
        .sanitizer_toolchain = [&] { return r.san_tc ? std::optional(CLANG) : std::nullopt; },
        .tsan_toolchain = [&] { return r.tsan_tc ? std::optional(CLANG) : std::nullopt; },
    });
    std::vector<std::vector<std::string>> cmds;
    std::vector<rt::RunOptions> opts;
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      cmds.push_back(cmd);
      opts.push_back(o);
      if (ends_with(cmd[0], "/orig_san")) return passes_all(o);  // the original is clean everywhere
      const rt::RunResult& res = ends_with(cmd[0], "/var_tsan") ? r.race_run : r.san_run;
      return &res == &clean || res.stdout == clean.stdout ? passes_all(o) : res;
    });
    const std::string& src = r.has_static ? SHARED : PURE;
    perf::SanitizerBuilds sb =
        perf::submit_builds("/wd", src, "f", {}, "PROGRAM", "ORIGINAL", nullptr, r.want);
    const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1"}, r.want);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    ASSERT_EQ(static_cast<int>(cmds.size()), r.runs);
    if (r.runs >= 1) {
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
        EXPECT_NE(r.rung, 3);
      }
    }
    // An address-space limit would break the shadow memory: every sanitizer run takes the runtime's own.
    for (const auto& o : opts) EXPECT_EQ(o.memory_bound, rt::MemoryBound::sanitizer_options);
    sb = {};  // waits for a build evaluate left unread
    if (r.want == SanitizersWanted::no) {
      EXPECT_TRUE(builds.empty());
    }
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
    const std::string& src;
    bool var_faults;  // the rewrite's ASan/UBSan run reports on its first input
    bool var_races;
    int rung;
    std::string label;
    std::string timed_out;
  };
  const std::string ubsan_label = "runtime error: signed integer overflow";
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
              return build::Artifact{
                  q.out_path, false,
                  tsan ? "the build used its 600 s of wall time" : "the build used its 120 s of compiler CPU",
                  true};
            },
        .sanitizer_toolchain = [] { return std::optional(CLANG); },
        .tsan_toolchain = [] { return std::optional(CLANG); },
    });
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      return time_out_table_run(cmd, o, r.var_faults, r.var_races);
    });
    const perf::SanitizerGrade g = grade_with_both(r.src);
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
    bool cpu;          // that limit is its CPU bound, not the wall ceiling
    const std::string& src;
    bool var_faults, var_races;
    int rung;
    std::string label;
    std::string timed_out;
  };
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
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      // Every run has a CPU bound with a wall ceiling above it.
      EXPECT_EQ(o.wall_ceiling_sec, o.timeout_sec * rt::WALL_CEILING_FACTOR) << cmd[0];
      if (ends_with(cmd[0], r.slow)) {
        rt::RunResult out{"", "timeout", 124, true};
        out.cpu_exhausted = r.cpu;
        return out;
      }
      return time_out_table_run(cmd, o, r.var_faults, r.var_races);
    });
    const perf::SanitizerGrade g = grade_with_both(r.src);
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
    std::set<std::string> var_faults, orig_faults;
    bool orig_builds;
    int rung;
    std::string label;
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
              const bool ok = !ends_with(q.out_path, "/orig_san") || r.orig_builds;
              return build::Artifact{q.out_path, ok, ok ? "" : "error: no"};
            },
        .sanitizer_toolchain = [] { return std::optional(CLANG); },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
    });
    int runs = 0;
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      ++runs;
      const auto& faults = ends_with(cmd[0], "/orig_san") ? r.orig_faults : r.var_faults;
      std::string out;
      for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
        if (faults.count(line)) return rt::RunResult{out, report, 1, false};
        out += line + "\n#again\n#same\n#end\n";
      }
      return rt::RunResult{out, "", 0, false};
    });
    perf::SanitizerBuilds sb =
        perf::submit_builds("/wd", PURE, "f", {}, "PROGRAM", "ORIGINAL", nullptr, SanitizersWanted::yes);
    const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1", "2", "3"}, SanitizersWanted::yes);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    EXPECT_EQ(g.dropped, r.dropped);
    EXPECT_EQ(g.unverifiable, r.unverifiable);
    EXPECT_EQ(g.original, r.original);
    EXPECT_EQ(runs, r.runs);
  }
}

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

TEST(SanitizerRung, ARaceTheOriginalHasTooIsNotTheRewrites) {
  read_includes_first();
  perf::testing::ScopedBuilders guard(every_build_passes());
  std::vector<std::string> ran;
  rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
    ran.push_back(cmd[0]);
    if (ends_with(cmd[0], "_tsan"))
      return rt::RunResult{"", "WARNING: ThreadSanitizer: data race\n", 66, false};
    return passes_all(o);
  });
  perf::SanitizerBuilds sb =
      perf::submit_builds("/wd", SHARED, "f", {}, "PROGRAM", "ORIGINAL", nullptr, SanitizersWanted::yes);
  const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1"}, SanitizersWanted::yes);
  EXPECT_EQ(g.rung, 3);
  EXPECT_EQ(g.label, "clean");
  EXPECT_EQ(g.original, "the original races under concurrent calls");
  EXPECT_EQ(ran, (std::vector<std::string>{"/wd/var_san", "/wd/var_tsan", "/wd/orig_tsan"}));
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
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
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
          if (line == r.var_fault) return rt::RunResult{out, "x.cpp:1:1: runtime error: boom\n", 1, false};
          out += line + "\n#again\n#same\n#end\n";
        }
      }
      return passes_all(o);
    });
    perf::SanitizerBuilds sb =
        perf::submit_builds("/wd", SHARED, "f", {}, "PROGRAM", "ORIGINAL", nullptr, SanitizersWanted::yes);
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
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      if (r.trips && !r.tsan_side && cmd[0] == "/wd/var_san")
        return rt::RunResult{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 1, false};
      if (r.trips && r.tsan_side && cmd[0] == "/wd/var_tsan")
        return rt::RunResult{"", "WARNING: ThreadSanitizer: data race\n", 66, false};
      return passes_all(o);
    });
    perf::SanitizerBuilds sb =
        perf::submit_builds("/wd", SHARED, "f", {}, "PROGRAM", "ORIGINAL", nullptr, SanitizersWanted::yes);
    const perf::SanitizerGrade g = perf::evaluate(sb, {"0", "1"}, SanitizersWanted::yes);
    sb = {};
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    EXPECT_EQ(builds, r.builds);
    EXPECT_TRUE(overlapped["san"]);
    EXPECT_TRUE(overlapped["tsan"]);
  }
}

// The sanitizer and race builds read the code as the plain builds do: the same dialect and target, the
// unit's own where it names them.
TEST(SanitizerRung, BuildsTakeThePlainBuildsDialectAndTarget) {
  read_includes_first();
  struct Row {
    const char* name;
    std::optional<quorvane::engine::VerifyCtx> ctx;
    std::vector<std::string> want;  // in this order among the flags
  } rows[] = {
      {"a single file", std::nullopt, {build::single_file_dialects().front(), "-march=native"}},
      {"a unit",
       quorvane::engine::VerifyCtx{
           .workdir = "/wd", .extra_cflags = {"-DX", "-std=gnu++17"}, .opt_flags = {"-O3", "-mavx2"}},
       {"-std=gnu++17", "-DX", "-march=native", "-mavx2"}},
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
    {
      perf::SanitizerBuilds sb = perf::submit_builds("/wd", SHARED, "f", {}, "PROGRAM", "ORIGINAL",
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
      EXPECT_EQ(std::count_if(b.flags.begin(), b.flags.end(),
                              [](const std::string& f) { return f.rfind("-std=", 0) == 0; }),
                1)
          << r.name;
    }
  }
}
