// The sanitizer rung: what is built with which flags, and the grade of every outcome of the builds and runs.
#include <gtest/gtest.h>

#include <mutex>

#include "adapters/domain/performance/sanitizers.hpp"
#include "adapters/domain/performance/sanitizers_internal.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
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
    if (r.tripped) EXPECT_EQ(perf::detail::san_summary(r.blob), r.summary) << r.blob;
  }
  EXPECT_TRUE(perf::detail::race_found("WARNING: ThreadSanitizer: data race"));
  EXPECT_FALSE(perf::detail::race_found("threadsanitizer"));
}

TEST(SanitizerRung, FlagsDropTheContextDialectAndAddLibraryAssertions) {
  EXPECT_EQ(perf::detail::san_flags("-std=c++2a", {"-std=c++17", "-Iinc", "-DX"}),
            (std::vector<std::string>{"-std=c++2a", "-O1", "-fsanitize=address,undefined",
                                      "-fno-omit-frame-pointer", "-pthread", "-D_GLIBCXX_ASSERTIONS", "-Iinc",
                                      "-DX"}));
  EXPECT_EQ(perf::detail::tsan_flags("-std=c++20", {"-std=gnu++17", "-Iinc"}),
            (std::vector<std::string>{"-std=c++20", "-O1", "-fsanitize=thread", "-pthread", "-Iinc"}));
}

// One row per grade: probes, build results and the two runs are scripted.
TEST(SanitizerRung, Grades) {
  struct Row {
    const char* name;
    SanitizersWanted want;
    bool san_tc, tsan_tc;
    bool has_static;
    bool san_builds, tsan_builds;
    rt::RunResult san_run, race_run;
    int rung;
    std::string label;
    int runs;  // how many runs were made
  };
  const rt::RunResult clean{"1\n2\n", "", 0, false};
  const rt::RunResult ubsan{"", "x.cpp:3:9: runtime error: signed integer overflow\n", 0, false};
  const rt::RunResult timeout{"", "timeout", 124, true};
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
       "runtime error: signed integer overflow", 1},
      {"timed out", SanitizersWanted::yes, true, true, false, true, true, timeout, clean, 1, "san-timeout",
       1},
      {"aborted", SanitizersWanted::yes, true, true, false, true, true, aborted, clean, 1, "san-exit -6", 1},
      {"clean, no static", SanitizersWanted::yes, true, true, false, true, true, clean, race, 3, "clean", 1},
      {"clean, no tsan toolchain", SanitizersWanted::yes, true, false, true, true, true, clean, race, 3,
       "clean", 1},
      {"clean, tsan build failed", SanitizersWanted::yes, true, true, true, true, false, clean, race, 3,
       "clean", 1},
      {"race", SanitizersWanted::yes, true, true, true, true, true, clean, race, 1, "tsan:data race", 2},
      {"race run timed out", SanitizersWanted::yes, true, true, true, true, true, clean, timeout, 1,
       "san-timeout", 2},
      {"no race", SanitizersWanted::yes, true, true, true, true, true, clean, clean, 3, "clean", 2},
      {"stopped at the cap", SanitizersWanted::yes, true, true, false, true, true, capped, clean, 1,
       "stopped at the memory cap of 256 MB", 1},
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
      return ends_with(cmd[0], "/var_tsan") ? r.race_run : r.san_run;
    });
    const std::string src = r.has_static ? "// static in a comment\nint f();" : "int f();";
    perf::SanitizerBuilds sb = perf::submit_builds("/wd", src, "PROGRAM", nullptr, r.want);
    const perf::SanitizerGrade g = perf::evaluate(sb, "0\n1\n", r.want);
    EXPECT_EQ(g.rung, r.rung);
    EXPECT_EQ(g.label, r.label);
    ASSERT_EQ(static_cast<int>(cmds.size()), r.runs);
    if (r.runs >= 1) {
      EXPECT_EQ(cmds[0], (std::vector<std::string>{"/wd/var_san", "check"}));
      EXPECT_EQ(opts[0].input_text, "0\n1\n");
      EXPECT_TRUE(opts[0].isolate);
      EXPECT_EQ(opts[0].timeout_sec, rt::BENCH_TIMEOUT_SEC);
    }
    // An address-space limit would break the shadow memory: every sanitizer run takes the runtime's own.
    for (const auto& o : opts) EXPECT_EQ(o.memory_bound, rt::MemoryBound::sanitizer_options);
    if (r.runs == 2) EXPECT_EQ(cmds[1], (std::vector<std::string>{"/wd/var_tsan", "race", "4096"}));
    sb = {};  // waits for a build evaluate left unread
    if (r.want == SanitizersWanted::no) EXPECT_TRUE(builds.empty());
    for (const auto& b : builds) EXPECT_EQ(b.source_code, "PROGRAM");
  }
}
