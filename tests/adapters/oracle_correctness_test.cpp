// The correctness oracle's outcomes with scripted builds and runs, and its error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_sources.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
namespace fs = std::filesystem;
using namespace quorvane::engine;

namespace {

const char* ORIG = quorvane::testutil::ORACLE_ORIG;
const char* VAR = quorvane::testutil::ORACLE_VAR;
// A rewrite that needs <algorithm>, which its file does not include.
const char* NTH_VAR =
    "#include <vector>\nlong sum(const std::vector<int>& v) { std::vector<int> w(v); if (!w.empty()) "
    "std::nth_element(w.begin(), w.begin(), w.end()); long s = 0; for (int x : w) s += x; return s; }\n";
const char* NO_HARNESS = "#include <vector>\nlong sum(std::vector<int>& v) { v.push_back(1); return 0; }\n";

class CorrOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "f.cpp";
    quorvane::testutil::write_file(file_, ORIG);
    orig_.file = file_.string();
    orig_.symbol = "sum";
    cfg_.fuzz_inputs = 3;
    // The generator asks the compiler for its include directories once per process: ask before a fake runner
    // is installed, so that the fake never answers that probe.
    ASSERT_TRUE(quorvane::adapters::performance::harness::make_program(ORIG, "sum"));
    // So does the dialect probe of the single-file checks.
    quorvane::adapters::cpp::build::single_file_dialects();
  }
  Variant variant(const std::string& src) { return Variant{.source_after = src}; }

  quorvane::testutil::TempDir dir_;
  // The oracle's own directories go here, apart from those of parallel tests.
  quorvane::testutil::EnvGuard tmpdir_{"TMPDIR", dir_.str().c_str()};
  fs::path file_;
  Target orig_;
  Config cfg_;
};

// A scripted check run as the harness gives it: a passing result is printed for every input, then the line
// between its passes and the one that says they agree, and the marker line; a failed one stops before the
// first marker.
rt::RunResult per_input(const rt::RunResult& r, const rt::RunOptions& o) {
  if (!r.ok() || r.stdout.empty()) return r;
  std::string out;
  for (std::size_t i = 0; i < perf::input_lines(o.input_text.value_or("")).size(); ++i)
    out += r.stdout + "#again\n#same\n#end\n";
  return {out, r.stderr, 0, false};
}

// Every build made and counted in `builds`; no sanitizer toolchain.
perf::detail::Builders counted_builds(int& builds) {
  return {
      .compile =
          [&builds](const build::BuildRequest& q) {
            ++builds;
            return build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
      .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
  };
}

// Every program prints 7 on every input.
rt::RunResult prints_seven(const std::vector<std::string>&, const rt::RunOptions& o) {
  return per_input({"7\n", "", 0, false}, o);
}

// What the note of a single file's verdict says of the dialects it was checked in.
std::string checked_in_both() {
  const auto d = build::single_file_dialects();
  return "checked in " + d[0] + " and " + d[1];
}

std::vector<std::string> corr_dirs() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("quorvane-corr-", 0) == 0) out.push_back(e.path().string());
  return out;
}

}  // namespace

TEST(BuildError, PicksTheFirstErrorLine) {
  struct Row {
    std::vector<std::string> in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"a.cpp:3:7: error: bad a\n", "b.cpp:1:1: error: bad b\n"}, "error: bad a"},
      {{"a.cpp: warning only\n", "  b.cpp:12: error: no line col  \n1 error generated.\n"},
       "error: no line col"},
      {{"note one\n", "last of b\n\n"}, "last of b"},
      {{"only a\n", "  \n"}, "only a"},
      {{"", " \n\t\n"}, ""},
      {{"ld: error: unable to find library\n", ""}, "ld: error: unable to find library"},
      {{"x.o:(.text+0x1b): undefined reference to `f()'\n", ""},
       "x.o:(.text+0x1b): undefined reference to `f()'"},
      {{"x.cpp:4:2: error:  two  inner  blanks \n"}, "error:  two  inner  blanks"},
      // A full TMPDIR fails the build whatever the code; the driver's last word would blame the code.
      {{"", "/usr/bin/ld: final link failed: No space left on device\nclang: error: linker command failed\n"},
       "no space left in TMPDIR /full; free some space or point TMPDIR elsewhere"},
  };
  quorvane::testutil::EnvGuard full("TMPDIR", "/full");
  for (const auto& r : rows) EXPECT_EQ(perf::detail::build_error(r.in), r.want);
}

TEST(CheckInput, HeldOutThenLargeSizesThenFamilies) {
  Config cfg;
  cfg.fuzz_inputs = 2;
  const perf::HeldOutInputs in(cfg);
  const auto ci = perf::detail::check_input(&in);
  const auto family = in.family_values();
  EXPECT_EQ(ci.count, 12 + static_cast<int>(in.large_values().size() + family.size()));
  EXPECT_EQ(ci.text.find("0\n1\n2\n3\n5\n"), 0u);
  // The documented lines keep their places; the family lines follow the benchmark size.
  std::string tail;
  for (long long v : family) tail += std::to_string(v) + "\n";
  EXPECT_EQ(ci.text.rfind("2000000\n" + tail), ci.text.size() - 8 - tail.size());
  HeldOutInputs other;
  EXPECT_EQ(perf::detail::check_input(&other).count, 0);
}

TEST(CorrectnessOracleConfig, NonFiniteToleranceIsAValueError) {
  for (double tol : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Config cfg;
    cfg.fp_tolerance = tol;
    EXPECT_THROW(perf::PerfCorrectnessOracle{cfg}, quorvane::ValueError);
  }
}

// One row per outcome: scripted builds ("orig", "var", sanitizer builds) and scripted check runs.
TEST_F(CorrOracleTest, Outcomes) {
  struct Row {
    const char* name;
    std::string var_src;
    bool orig_builds, var_builds;
    rt::RunResult orig_run, var_run;
    int min_rung;
    double tol;
    int rung;
    bool passed;
    bool build_ok;
    std::string sanitizer;
    std::optional<std::string> divergence;
    std::string build_error;
    bool counted;  // inputs_run holds the count
  };
  const rt::RunResult ok1{"1\n2\n", "", 0, false};
  const rt::RunResult ok1b{"1\n3\n", "", 0, false};
  const rt::RunResult floaty_a{"1.00\n2.0\n", "", 0, false};
  const rt::RunResult floaty_b{"1.01\n2.5\n", "", 0, false};
  const rt::RunResult timeout{"", "timeout", 124, true, true};
  // A busy machine's doing: the run met its wall ceiling before its CPU bound.
  const rt::RunResult ceiling{"", "timeout", 124, true};
  const std::string wall =
      " used its " + std::to_string(rt::DEFAULT_TIMEOUT_SEC * rt::WALL_CEILING_FACTOR) + " s of wall time";
  const rt::RunResult exit3{"1\n2\n", "", 3, false};
  const rt::RunResult silent{"", "", 0, false};
  const std::vector<Row> rows = {
      {"original did not build",
       VAR,
       false,
       false,
       ok1,
       ok1,
       3,
       0,
       0,
       false,
       false,
       "orig_build_failed",
       {},
       "error: orig broke",
       false},
      {"variant did not build",
       VAR,
       true,
       false,
       ok1,
       ok1,
       3,
       0,
       0,
       false,
       false,
       "var_build_failed",
       {},
       "error: var broke",
       false},
      {"variant has no harness",
       NO_HARNESS,
       true,
       true,
       ok1,
       ok1,
       3,
       0,
       0,
       false,
       false,
       "var_build_failed",
       {},
       "parameter 0 type 'std::vector<int>' is written through, its output is not compared",
       false},
      {"original timed out",
       VAR,
       true,
       true,
       timeout,
       ok1,
       3,
       0,
       0,
       false,
       true,
       "orig_run_failed",
       {},
       "original timed out",
       false},
      {"original exited non-zero",
       VAR,
       true,
       true,
       exit3,
       ok1,
       3,
       0,
       0,
       false,
       true,
       "orig_run_failed",
       {},
       "original exited with 3",
       false},
      {"original printed nothing",
       VAR,
       true,
       true,
       silent,
       silent,
       3,
       0,
       0,
       false,
       true,
       "orig_run_failed",
       {},
       "original printed nothing",
       false},
      {"variant timed out", VAR, true, true, ok1, timeout, 3, 0, 0, false, true, "clean", "variant timed out",
       "", false},
      {"the original's check met its wall ceiling",
       VAR,
       true,
       true,
       ceiling,
       ok1,
       3,
       0,
       0,
       false,
       true,
       "run_timed_out",
       {},
       "the check run of the original" + wall,
       false},
      {"the variant's check met its wall ceiling",
       VAR,
       true,
       true,
       ok1,
       ceiling,
       3,
       0,
       0,
       false,
       true,
       "run_timed_out",
       {},
       "the check run of the rewrite" + wall,
       false},
      {"variant exited non-zero with the same output", VAR, true, true, ok1, exit3, 3, 0, 0, false, true,
       "clean", "variant exited with 3", "", false},
      {"outputs differ", VAR, true, true, ok1, ok1b, 3, 0, 0, false, true, "clean", "line 2: '2' != '3'", "",
       false},
      // The line named is the one beyond the tolerance.
      {"within tolerance first, beyond later", VAR, true, true, floaty_a, floaty_b, 3, 0.05, 0, false, true,
       "clean", "line 2: '2.0' != '2.5'", "", false},
      {"negative tolerance is exact", VAR, true, true, floaty_a, floaty_b, 3, -1.0, 0, false, true, "clean",
       "line 1: '1.00' != '1.01'", "", false},
      {"match below rung 3", VAR, true, true, ok1, ok1, 1, 0, 1, true, true, "skipped(fast)", {}, "", true},
      {"match, sanitizers clean", VAR, true, true, ok1, ok1, 3, 0, 3, true, true, "clean", {}, "", true},
      // The harness's prelude includes <algorithm>; the applied file alone does not.
      {"variant misses an include the prelude has",
       NTH_VAR,
       true,
       true,
       ok1,
       ok1,
       3,
       0,
       0,
       false,
       false,
       "var_build_failed",
       {},
       "no member named 'nth_element' in namespace 'std'",
       false},
      {"variant with the include compiles alone",
       "#include <algorithm>\n" + std::string(NTH_VAR),
       true,
       true,
       ok1,
       ok1,
       3,
       0,
       3,
       true,
       true,
       "clean",
       {},
       "",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              const bool is_orig = q.out_path.ends_with("/orig");
              const bool ok = is_orig ? r.orig_builds : q.out_path.ends_with("/var") ? r.var_builds : true;
              return build::Artifact{q.out_path, ok,
                                     ok        ? ""
                                     : is_orig ? "o.cpp:1:1: error: orig broke\n"
                                               : "v.cpp:1:1: error: var broke\n"};
            },
        .sanitizer_toolchain =
            [] {
              return std::optional(build::Toolchain{"clang++", "-std=c++20"});
            },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
    });
    std::mutex m;
    std::vector<std::string> ran;
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      std::lock_guard lock(m);
      ran.push_back(cmd[0]);
      EXPECT_TRUE(o.isolate) << cmd[0];
      if (cmd[0].ends_with("/orig")) return per_input(r.orig_run, o);
      if (cmd[0].ends_with("/var")) return per_input(r.var_run, o);
      return per_input({"0\n", "", 0, false}, o);  // the sanitizer builds' runs: clean
    });
    cfg_.min_rung = r.min_rung;
    cfg_.fp_tolerance = r.tol;
    perf::HeldOutInputs inputs(cfg_);
    perf::PerfCorrectnessOracle oracle(cfg_);
    const auto before = corr_dirs();
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(r.var_src), &inputs);
    EXPECT_EQ(corr_dirs(), before);
    EXPECT_EQ(v.rung, r.rung);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.witness.build_ok, r.build_ok);
    EXPECT_EQ(v.witness.sanitizer, r.sanitizer);
    EXPECT_EQ(v.witness.first_divergence, r.divergence);
    EXPECT_EQ(v.witness.build_error, r.build_error);
    EXPECT_EQ(v.witness.inputs_run,
              r.counted ? perf::detail::check_input(&inputs, ORIG, r.var_src).count : 0);
  }
}

// A build that ran out of time, of the pair or of the rewrite's sanitizer program, is never worded as a
// failed build: its verdict names the build and the limit it met, and proves nothing.
TEST_F(CorrOracleTest, BuildsThatRunOutOfTimeAreNoFailedBuilds) {
  struct Row {
    const char* name;
    std::string slow;    // the output name whose build runs out of time
    std::string broken;  // the output name whose build fails
    std::string sanitizer;
    std::string build_error;
  };
  const std::vector<Row> rows = {
      {"the original", "/orig", "", "build_timed_out",
       "the build of the original used its 120 s of compiler CPU"},
      {"the rewrite", "/var", "", "build_timed_out",
       "the build of the rewrite used its 120 s of compiler CPU"},
      {"the original, while the rewrite failed", "/orig", "/var", "build_timed_out",
       "the build of the original used its 120 s of compiler CPU"},
      {"the rewrite, while the original failed", "/var", "/orig", "orig_build_failed", "error: broke"},
      {"the rewrite's ASan/UBSan program", "/var_san", "", "build_timed_out",
       "the ASan/UBSan build of the rewrite used its 120 s of compiler CPU"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              if (q.out_path.ends_with(r.slow))
                return build::Artifact{q.out_path, false, "the build used its 120 s of compiler CPU", true};
              if (!r.broken.empty() && q.out_path.ends_with(r.broken))
                return build::Artifact{q.out_path, false, "x.cpp:1:1: error: broke\n"};
              return build::Artifact{q.out_path, true, ""};
            },
        .sanitizer_toolchain =
            [] {
              return std::optional(build::Toolchain{"clang++", "-std=c++20"});
            },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
    });
    rt::ScopedRunner runner([](const std::vector<std::string>&, const rt::RunOptions& o) {
      return per_input({"1\n", "", 0, false}, o);
    });
    cfg_.min_rung = 3;
    perf::HeldOutInputs inputs(cfg_);
    perf::PerfCorrectnessOracle oracle(cfg_);
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs);
    EXPECT_EQ(v.rung, 0);
    EXPECT_FALSE(v.passed);
    EXPECT_FALSE(v.witness.build_ok);
    EXPECT_EQ(v.witness.sanitizer, r.sanitizer);
    EXPECT_EQ(v.witness.build_error, r.build_error);
    EXPECT_EQ(v.witness.inputs_run, 0);
  }
}

// A unit whose parse reports errors the build does not have (a configuration the parse flags miss) is no
// reason to refuse every rewrite of it: only what the rewrite adds counts.
TEST_F(CorrOracleTest, ErrorsTheOriginalHasAlreadyDoNotFailTheRewrite) {
  const std::string unconfigured = "#ifndef CONFIGURED\n#error not configured\n#endif\n";
  quorvane::testutil::write_file(file_, unconfigured + ORIG);
  perf::testing::ScopedBuilders guard({
      .compile =
          [](const build::BuildRequest& q) {
            return build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain =
          [] {
            return std::optional(build::Toolchain{"clang++", "-std=c++20"});
          },
      .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
  });
  rt::ScopedRunner runner([](const std::vector<std::string>&, const rt::RunOptions& o) {
    return per_input({"1\n", "", 0, false}, o);
  });
  struct Row {
    const char* name;
    std::string var;
    bool passed;
    std::string build_error;
  };
  const std::vector<Row> rows = {
      {"the same errors", unconfigured + VAR, true, ""},
      {"one more", unconfigured + NTH_VAR, false, "no member named 'nth_element' in namespace 'std'"},
  };
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(r.var), &inputs);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << v.witness.build_error;
    EXPECT_EQ(v.witness.build_error, r.build_error);
  }
}

TEST_F(CorrOracleTest, InputsOfAnotherKindProveNothing) {
  rt::ScopedRunner runner([](const std::vector<std::string>&, const rt::RunOptions&) -> rt::RunResult {
    ADD_FAILURE() << "nothing should run";
    return {};
  });
  perf::PerfCorrectnessOracle oracle(cfg_);
  HeldOutInputs other;
  const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &other);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.witness.sanitizer, words::sanitizer::ORIG_RUN_FAILED);
  EXPECT_EQ(oracle.equivalent(orig_, variant(VAR), nullptr).witness.sanitizer,
            words::sanitizer::ORIG_RUN_FAILED);
}

TEST_F(CorrOracleTest, ContextDirectoryAndCacheStayForTheNextOracle) {
  int builds = 0;
  perf::testing::ScopedBuilders guard(counted_builds(builds));
  rt::ScopedRunner runner(prints_seven);
  quorvane::testutil::TempDir wd;
  // A unit's own dialect: one check, whose builds the context keeps.
  VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20"}};
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_);
  const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs, &ctx);
  EXPECT_EQ(v.rung, 1);
  EXPECT_EQ(v.witness.sanitizer, "unavailable");
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(ctx.cache.size(), 2u);
  EXPECT_TRUE(fs::is_directory(wd.path()));
  oracle.equivalent(orig_, variant(VAR), &inputs, &ctx);
  EXPECT_EQ(builds, 2);
}

// The builds start on the original's reading of the function before the rewrite is parsed; a rewrite that
// reads otherwise is built and checked on its own program, and the guess leaves nothing in the cache.
TEST_F(CorrOracleTest, ARewriteThatReadsOtherwiseIsBuiltOnItsOwnProgram) {
  const std::string var_src =
      "#include <vector>\nlong sum(const std::vector<long>& v) { long s = 0; for (long x : v) s += x; return "
      "s; "
      "}\n";
  // Both compiled under the original's file name, as the oracle names them.
  const std::string own = *perf::harness::make_program(var_src, "sum", {}, orig_.file);
  const std::string guess = *perf::harness::make_program_as(ORIG, var_src, "sum", {}, orig_.file);
  ASSERT_NE(own, guess);
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> built;  // out path, program
  perf::testing::ScopedBuilders guard({
      .compile =
          [&](const build::BuildRequest& q) {
            std::lock_guard lock(m);
            built.emplace_back(fs::path(q.out_path).filename().string(), q.source_code);
            return build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
      .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
  });
  std::vector<std::string> ran;
  rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
    std::lock_guard lock(m);
    ran.push_back(fs::path(cmd[0]).filename().string());
    return per_input({"7\n", "", 0, false}, o);
  });
  quorvane::testutil::TempDir wd;
  VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20"}};
  perf::HeldOutInputs inputs(cfg_);
  const CorrectnessVerdict v =
      perf::PerfCorrectnessOracle(cfg_).equivalent(orig_, variant(var_src), &inputs, &ctx);
  EXPECT_TRUE(v.passed);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.back(), std::make_pair(std::string("var"), own));
  EXPECT_EQ(std::count_if(built.begin(), built.end(), [](const auto& b) { return b.first == "orig"; }), 1);
  EXPECT_EQ(ctx.cache.count(guess), 0u);
  EXPECT_EQ(ctx.cache.count(own), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"orig", "var"}));
}

// The gate may start measuring once both sides are built and the rewrite may run: never before a side failed
// to build or the rewrite's symbols were refused, and once however the checks then end.
TEST_F(CorrOracleTest, TheMeasurementMayStartOnceBothSidesAreBuiltAndCleared) {
  struct Row {
    const char* name;
    bool var_builds;
    std::optional<std::string> refused;  // the symbol check's refusal
    const char* var_out;
    bool passed;
    int calls;
  };
  const std::vector<Row> rows = {
      {"variant did not build", false, std::nullopt, "7\n", false, 0},
      {"new symbol refused", true, "the rewrite calls 'connect', which the original does not", "7\n", false,
       0},
      {"outputs differ", true, std::nullopt, "8\n", false, 1},
      {"outputs agree", true, std::nullopt, "7\n", true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              return build::Artifact{q.out_path, !q.out_path.ends_with("/var") || r.var_builds, ""};
            },
        .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
        .new_symbols = [&](const build::UnitObjects&) { return r.refused; },
    });
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      return per_input({cmd[0].ends_with("/var") ? r.var_out : "7\n", "", 0, false}, o);
    });
    quorvane::testutil::TempDir wd;
    int calls = 0;
    VerifyCtx ctx{.workdir = wd.str(), .ready_to_measure = [&] { ++calls; }};
    perf::HeldOutInputs inputs(cfg_);
    const CorrectnessVerdict v =
        perf::PerfCorrectnessOracle(cfg_).equivalent(orig_, variant(VAR), &inputs, &ctx);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(calls, r.calls);
  }
}

TEST_F(CorrOracleTest, UnreadableOriginalThrowsBeforeAnyDirectory) {
  orig_.file = (dir_.path() / "missing.cpp").string();
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_);
  const auto before = corr_dirs();
  EXPECT_THROW(oracle.equivalent(orig_, variant(VAR), &inputs), quorvane::OSError);
  EXPECT_EQ(corr_dirs(), before);
}

// Inputs the original fails on leave the comparison for both sides and are counted; a rewrite that fails
// where the original passes still diverges. Each side's scripted run stops at the first input it fails on.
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
    perf::testing::ScopedBuilders guard({
        .compile =
            [](const build::BuildRequest& q) {
              return build::Artifact{q.out_path, true, ""};
            },
        .sanitizer_toolchain =
            [] {
              return std::optional(build::Toolchain{"clang++", "-std=c++20"});
            },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
    });
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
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
    perf::PerfCorrectnessOracle oracle(cfg_);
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
                                    r.note_prefix + "; " + checked_in_both());
    }
    if (!r.divergence) {
      EXPECT_GT(v.witness.inputs_dropped, 0);
    }
  }
}

// An original that hangs everywhere costs two time-outs, not one per input.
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
  rt::ScopedRunner runner([&](const std::vector<std::string>&, const rt::RunOptions&) {
    ++runs;
    return rt::RunResult{"", "timeout", 124, true, true};
  });
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_);
  const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs);
  const int n = perf::detail::check_input(&inputs, ORIG, VAR).count;
  // In each of the two dialects.
  EXPECT_EQ(runs, 2 * perf::MAX_TIMED_OUT_RUNS);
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
  rt::ScopedRunner runner([&](const std::vector<std::string>&, const rt::RunOptions& o) {
    ++runs;
    std::string out;
    for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
      if (line == "7") return rt::RunResult{out, "", 86, false};
      out += printed.at(line);
    }
    return rt::RunResult{out, "", 0, false};
  });
  const std::vector<std::string> lines = {"1", "2", "3", "4", "5", "6", "7", "1"};
  const perf::CheckRun r = perf::run_check("/bin/h", lines, perf::Sanitized::no, perf::OnFailure::go_on, 5);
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
              {false, false, "", "ran past the per-input bound"},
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
  const perf::CheckRun s = perf::run_check("/bin/h", lines, perf::Sanitized::no, perf::OnFailure::stop, 5);
  EXPECT_EQ(s.first_failure(), std::size_t{1});
  EXPECT_EQ(s.not_tried(), 6);
}

// The original's inputs leave the comparison only for a crash, a time-out or a cap; an original that ends
// the process cleanly inside the call, or answers otherwise on a second call, proves nothing.
TEST(CheckRun, WhatMakesTheOriginalUnfit) {
  perf::CheckRun run;
  run.inputs = {{true, true, "1\n", "", ""}, {true, false, "", "exited with -11", ""}, {}};
  EXPECT_EQ(perf::detail::unfit_original(run), std::nullopt);
  run.inputs[2] = {true, false, "", "printed nothing", ""};
  EXPECT_EQ(perf::detail::unfit_original(run), "original printed nothing (input 3 of 3)");
  run.inputs[2] = {true, false, "", std::string(perf::SECOND_CALL_DIFFERS), ""};
  run.inputs[2].unstable = true;
  EXPECT_EQ(perf::detail::unfit_original(run),
            "original gave a different result on a second call with the same input (input 3 of 3)");
}

// The coverage judgement comes after the inputs agree, on the inputs both sides passed and the lines the
// rewrite changed, and its refusal leaves the rewrite unproven; a rewrite that changes no line, or one the
// inputs already refute, needs none.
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
      {"the outputs differ", VAR, {"8\n", "", 0, false}, "", false, {}, false, false, true, "clean", ""},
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
    rt::ScopedRunner runner([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
      // The original fails on the last input: it is left out of the comparison and of the coverage run.
      if (cmd[0].ends_with("/var")) return per_input(r.var_run, o);
      const auto lines = perf::input_lines(o.input_text.value_or(""));
      std::string out;
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) out += "7\n#again\n#same\n#end\n";
      return rt::RunResult{out, "", 139, false};
    });
    cfg_.min_rung = 1;
    perf::HeldOutInputs inputs(cfg_);
    perf::PerfCorrectnessOracle oracle(cfg_);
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

// The checks in two dialects give one verdict: the failure of either, named with its dialect unless both
// failed alike; when both pass, the lower rung. The note names both dialects.
TEST(CheckedInTwoDialects, OneVerdict) {
  auto pass = [](int rung, std::string label) {
    CorrectnessVerdict v;
    v.passed = true;
    v.rung = rung;
    v.witness.sanitizer = std::move(label);
    return v;
  };
  auto diverge = [](std::string what) {
    CorrectnessVerdict v;
    v.witness.first_divergence = std::move(what);
    return v;
  };
  auto unbuilt = [](std::string error) {
    CorrectnessVerdict v;
    v.witness.sanitizer = "var_build_failed";
    v.witness.build_error = std::move(error);
    return v;
  };
  auto out_of_time = [](std::string error) {
    CorrectnessVerdict v;
    v.witness.sanitizer = "build_timed_out";
    v.witness.build_error = std::move(error);
    return v;
  };
  auto orig_unbuilt = [](std::string error) {
    CorrectnessVerdict v;
    v.witness.sanitizer = "orig_build_failed";
    v.witness.build_error = std::move(error);
    return v;
  };
  const std::string both = "checked in -std=gnu++17 and -std=c++20";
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
       "15 != 16 (only in -std=c++20)", ""},
      {"the GNU dialect alone fails to build",
       unbuilt("expected unqualified-id"),
       pass(3, "clean"),
       false,
       0,
       {},
       "expected unqualified-id (only in -std=gnu++17)"},
      {"both fail alike: no dialect to blame", diverge("1 != 2"), diverge("1 != 2"), false, 0, "1 != 2", ""},
      {"both fail, otherwise", diverge("1 != 2"), unbuilt("error"), false, 0, "1 != 2 (in -std=gnu++17)", ""},
      {"a sanitizer build out of time: the first check's alone",
       out_of_time("the ASan/UBSan build used 120 s"),
       pass(1, "skipped"),
       false,
       0,
       {},
       "the ASan/UBSan build used 120 s"},
      // The user's build compiles the original: a dialect it does not build in is not theirs.
      {"the original builds in C++20 alone", orig_unbuilt("'unix' declared as a number"), diverge("1 != 2"),
       false, 0, "1 != 2", "", "checked in -std=c++20 only: the original does not build in -std=gnu++17"},
      {"the original builds in the GNU dialect alone",
       pass(3, "clean"),
       orig_unbuilt("error"),
       true,
       3,
       {},
       "",
       "checked in -std=gnu++17 only: the original does not build in -std=c++20"},
      {"the original builds in neither", orig_unbuilt("error"), orig_unbuilt("error"), false, 0, {}, "error"},
  };
  for (const auto& r : rows) {
    const CorrectnessVerdict v = perf::detail::in_both(r.first, r.second, "-std=gnu++17", "-std=c++20");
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

// A unit whose own dialect is older than the harness needs is said to be so, never checked in another.
TEST_F(CorrOracleTest, AUnitsDialectTheHarnessCannotBeBuiltInIsNamed) {
  int builds = 0;
  perf::testing::ScopedBuilders guard(counted_builds(builds));
  rt::ScopedRunner runner(prints_seven);
  perf::HeldOutInputs inputs(cfg_);
  for (const char* dialect : {"-std=c++11", "-std=gnu++98", "-std=c++03"}) {
    quorvane::testutil::TempDir wd;
    VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-Iinc", dialect}};
    const CorrectnessVerdict v =
        perf::PerfCorrectnessOracle(cfg_).equivalent(orig_, variant(VAR), &inputs, &ctx);
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.witness.sanitizer, "orig_build_failed");
    EXPECT_EQ(v.witness.build_error, std::string("the check harness cannot be built in the unit's dialect ") +
                                         dialect + ": it needs C++14 or later");
  }
  EXPECT_EQ(builds, 0);
  // C++14 and later are checked in that dialect alone.
  quorvane::testutil::TempDir wd;
  VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20", "-std=gnu++14"}};
  EXPECT_TRUE(perf::PerfCorrectnessOracle(cfg_).equivalent(orig_, variant(VAR), &inputs, &ctx).passed);
  EXPECT_EQ(builds, 2);
}
