// The correctness oracle's outcomes with scripted builds and runs, and its error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "oracle_correctness_fixture.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace rt = quorvane::runtime;
namespace fs = std::filesystem;
using namespace quorvane::engine;
using namespace quorvane::testutil::corr;

namespace {

// A rewrite that needs <algorithm>, which its file does not include.
const char* NTH_VAR =
    "#include <vector>\nlong sum(const std::vector<int>& v) { std::vector<int> w(v); if (!w.empty()) "
    "std::nth_element(w.begin(), w.begin(), w.end()); long s = 0; for (int x : w) s += x; return s; }\n";
// A rewrite taking a pointer to a vector, for which no input can be synthesized. Its row scripts a
// variant build that succeeds and still expects var_build_failed, so the refusal has to come from
// making the harness program and not from the compiler.
const char* NO_HARNESS = "#include <vector>\nlong sum(std::vector<int>* v) { v->push_back(1); return 0; }\n";

// Snapshot of the oracle's own directories under the temp directory. Tests take one before and one
// after a check and expect them equal, which shows that a check without a context leaves no
// directory behind.
std::vector<std::string> corr_dirs() {
  std::vector<std::string> out;
  // rfind with start position 0 can match only at the front of the name, so this is a prefix test:
  // a name with the prefix further in is left out.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("quorvane-corr-", 0) == 0) out.push_back(e.path().string());
  return out;
}

}  // namespace

// The first located error wins and loses its "file:line:col: " or "file:line: " prefix. A linker
// message has no such location and is kept whole. With no error at all, the last line that is not
// blank is used, going back to an earlier output when the later one is blank, and all-blank
// outputs give an empty string.
TEST(BuildError, PicksTheFirstErrorLine) {
  struct Row {
    // Outputs of several builds, in the order they are considered: the first row has an error in
    // both and expects the one from the first.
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
  // The last row's message quotes the value of TMPDIR, so the variable is pinned to the path that
  // row expects whatever the machine has set.
  quorvane::testutil::EnvGuard full("TMPDIR", "/full");
  for (const auto& r : rows) EXPECT_EQ(perf::detail::build_error(r.in), r.want);
}

// Pins both the number of lines and their order: the held-out values first, then the large ones,
// the wide families, the families and last the limit lines. With fuzz_inputs at 2, twelve lines
// are expected beside those four groups, so changing that setting means revisiting the literal.
TEST(CheckInput, HeldOutThenLargeSizesThenFamilies) {
  Config cfg;
  cfg.fuzz_inputs = 2;
  const perf::HeldOutInputs in(cfg);
  const auto ci = perf::detail::check_input(&in);
  const auto wide = in.wide_family_values();
  const auto family = in.family_values();
  const auto limits = in.limit_lines(quorvane::runtime::DEFAULT_BENCH_N, {}, {});
  EXPECT_EQ(ci.count,
            12 + static_cast<int>(in.large_values().size() + wide.size() + family.size() + limits.size()));
  EXPECT_EQ(ci.text.find("0\n1\n2\n3\n5\n"), 0u);
  // The documented lines keep their places; the family lines follow the benchmark size, and the bounded
  // limit lines come last.
  std::string tail;
  // The order of these three loops is the order under test. Swapping two of them would build a
  // tail the text does not end with.
  for (long long v : wide) tail += std::to_string(v) + "\n";
  for (long long v : family) tail += std::to_string(v) + "\n";
  for (const auto& l : limits) tail += l + "\n";
  // "2000000\n" is 8 characters, so a match at size - 8 - tail.size() ends exactly at the end of
  // the text. For a tail of 20 characters in a text of 100, the match must start at 72, with
  // nothing between the benchmark size and the families and nothing after the limits.
  EXPECT_EQ(ci.text.rfind("2000000\n" + tail), ci.text.size() - 8 - tail.size());
  // Inputs of the engine's base type carry no performance values, so they yield zero lines rather
  // than an error.
  HeldOutInputs other;
  EXPECT_EQ(perf::detail::check_input(&other).count, 0);
}

// One row per outcome: scripted builds ("orig", "var", sanitizer builds) and scripted check runs.
TEST_F(CorrOracleTest, Outcomes) {
  // Each row gives the script for the fakes, then the two settings that steer the oracle, then the
  // verdict expected from them.
  struct Row {
    const char* name;
    std::string var_src;
    // These script the compiler alone. A row can set var_builds and still expect var_build_failed,
    // because making the harness and checking the rewrite's file by itself go on without the fake.
    bool orig_builds, var_builds;
    rt::RunResult orig_run, var_run;
    // The rung asked for. At 1 a match ends there with the sanitizers reported as "skipped(fast)";
    // at 3 the sanitizer programs are built and run as well.
    int min_rung;
    // Largest numeric difference accepted between two printed values. Zero and negative values
    // both ask for exact output.
    double tol;
    // The rung reached: 0 in every row that does not pass, otherwise the rung asked for.
    int rung;
    bool passed;
    // Stays true when both sides were built and a run then failed, so it separates a build problem
    // from a run problem.
    bool build_ok;
    // Also carries the reason when a check ends early, such as "orig_run_failed". "clean" is no
    // pass by itself: the rows with differing outputs expect it together with passed == false.
    std::string sanitizer;
    // Set only when the rewrite is what went wrong: it timed out, exited non-zero or printed
    // something else. A failure of the original leaves it empty and is described in build_error.
    std::optional<std::string> divergence;
    // Holds more than compiler errors: a failed run of the original and a run that met its wall
    // ceiling are worded here too.
    std::string build_error;
    bool counted;  // inputs_run holds the count
  };
  const rt::RunResult ok1{"1\n2\n", "", 0, false};
  const rt::RunResult ok1b{"1\n3\n", "", 0, false};
  const rt::RunResult floaty_a{"1.00\n2.0\n", "", 0, false};
  const rt::RunResult floaty_b{"1.01\n2.5\n", "", 0, false};
  // The fifth member marks a run stopped by its CPU bound, which counts as a result of the code:
  // orig_run_failed for the original, a divergence for the rewrite. Without it the same result,
  // exit code 124 included, becomes run_timed_out and blames neither side.
  const rt::RunResult timeout{"", "timeout", 124, true, true};
  // A busy machine's doing: the run met its wall ceiling before its CPU bound.
  const rt::RunResult ceiling{"", "timeout", 124, true};
  // The limit quoted is the product of the two runtime constants, so the expected text follows
  // when either of them changes.
  const std::string wall =
      " used its " + std::to_string(rt::DEFAULT_TIMEOUT_SEC * rt::WALL_CEILING_FACTOR) + " s of wall time";
  // Prints the same text as ok1, so only the exit code can make this run fail. That keeps the row
  // from passing through a mere comparison of outputs.
  const rt::RunResult exit3{"1\n2\n", "", 3, false};
  // A successful exit with no output. Its row gives it to both sides, which then agree, and still
  // expects no pass: two empty outputs prove nothing about the function.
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
       "parameter 0 type 'std::vector<int> *' can't be synthesized as an input",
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
    // The fakes capture the row by reference and replace the builders for this iteration, so the
    // guard is made anew for each row.
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              // The side is known only by the end of the output path. The leading slash and the
              // exact ending matter: "/var_san" does not end with "/var", so a sanitizer build
              // falls through to true and succeeds whatever the row scripts for the pair.
              const bool is_orig = q.out_path.ends_with("/orig");
              const bool ok = is_orig ? r.orig_builds : q.out_path.ends_with("/var") ? r.var_builds : true;
              // The messages carry a file and position on purpose: the verdict is expected to hold
              // "error: orig broke" without the "o.cpp:1:1: " in front.
              return build::Artifact{q.out_path, ok,
                                     ok        ? ""
                                     : is_orig ? "o.cpp:1:1: error: orig broke\n"
                                               : "v.cpp:1:1: error: var broke\n"};
            },
        .sanitizer_toolchain =
            [] {
              // A toolchain has to be offered for a match to reach rung 3. The thread sanitizer's
              // is withheld, and "clean" is still expected without it.
              return std::optional(build::Toolchain{"clang++", "-std=c++20"});
            },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
    });
    std::mutex m;
    std::vector<std::string> ran;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          // Runs may come from more than one thread, and they all append to the same vector.
          std::lock_guard lock(m);
          ran.push_back(cmd[0]);
          // Checked on every run, the sanitizer programs' included, since each one executes code
          // under test.
          EXPECT_TRUE(o.isolate) << cmd[0];
          if (cmd[0].ends_with("/orig")) return per_input(r.orig_run, o);
          if (cmd[0].ends_with("/var")) return per_input(r.var_run, o);
          return per_input({"0\n", "", 0, false}, o);  // the sanitizer builds' runs: clean
        });
    // cfg_ belongs to the fixture, so both settings are written for every row, before the inputs
    // and the oracle are made from it.
    cfg_.min_rung = r.min_rung;
    cfg_.fp_tolerance = r.tol;
    perf::HeldOutInputs inputs(cfg_);
    perf::PerfCorrectnessOracle oracle(cfg_, runner);
    // No context is passed below, so the oracle works in a directory of its own. The comparison
    // after the call covers the early exits as well as the passes.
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
  // The original's outcome is read first. Its timeout outranks a failed rewrite and its failure
  // outranks a rewrite that timed out, so the third row expects build_timed_out and the fourth
  // orig_build_failed.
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
              // The trailing true marks a build that ran out of time; the artifact for a broken
              // build below leaves it out and counts as an ordinary failure. With slow set to
              // "/var", the path ending in "/var_san" does not match and builds normally.
              if (q.out_path.ends_with(r.slow))
                return build::Artifact{q.out_path, false, "the build used its 120 s of compiler CPU", true};
              // The emptiness test is needed because every string ends with the empty string:
              // without it, rows that break nothing would fail all their remaining builds.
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
    const auto runner =
        quorvane::testutil::shared_fake([](const std::vector<std::string>&, const rt::RunOptions& o) {
          return per_input({"1\n", "", 0, false}, o);
        });
    // Rung 3 makes the oracle build the sanitizer program. At rung 1 it would stop earlier and the
    // last row's timeout would never happen.
    cfg_.min_rung = 3;
    perf::HeldOutInputs inputs(cfg_);
    perf::PerfCorrectnessOracle oracle(cfg_, runner);
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs);
    // Expected of the sanitizer row too, although its pair was built and printed equal output: a
    // timeout there takes back the rung already earned, along with build_ok and the input count.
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
  // CONFIGURED is defined nowhere here, so the #error fires in any parse of a text that starts
  // with this.
  const std::string unconfigured = "#ifndef CONFIGURED\n#error not configured\n#endif\n";
  // The oracle reads the original from its file, so the failing prefix has to be written there to
  // count as an error the original already has.
  quorvane::testutil::write_file(file_, unconfigured + ORIG);
  perf::testing::ScopedBuilders guard(sanitizing_builds());
  const auto runner =
      quorvane::testutil::shared_fake([](const std::vector<std::string>&, const rt::RunOptions& o) {
        return per_input({"1\n", "", 0, false}, o);
      });
  struct Row {
    const char* name;
    std::string var;
    bool passed;
    std::string build_error;
  };
  // Both rewrites repeat the original's error. The second adds a missing include, and the message
  // expected is that new error, not "not configured".
  const std::vector<Row> rows = {
      {"the same errors", unconfigured + VAR, true, ""},
      {"one more", unconfigured + NTH_VAR, false, "no member named 'nth_element' in namespace 'std'"},
  };
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_, runner);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CorrectnessVerdict v = oracle.equivalent(orig_, variant(r.var), &inputs);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << v.witness.build_error;
    EXPECT_EQ(v.witness.build_error, r.build_error);
  }
}

// Inputs of the base type and a null pointer are handled alike: a failed verdict instead of an
// exception, reached before any program is run.
TEST_F(CorrOracleTest, InputsOfAnotherKindProveNothing) {
  const auto runner = quorvane::testutil::shared_fake(
      [](const std::vector<std::string>&, const rt::RunOptions&) -> rt::RunResult {
        // Fails the test if the runner is ever called; the empty result is there only because the
        // lambda has to return one.
        ADD_FAILURE() << "nothing should run";
        return {};
      });
  perf::PerfCorrectnessOracle oracle(cfg_, runner);
  HeldOutInputs other;
  const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &other);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.witness.sanitizer, words::sanitizer::ORIG_RUN_FAILED);
  EXPECT_EQ(oracle.equivalent(orig_, variant(VAR), nullptr).witness.sanitizer,
            words::sanitizer::ORIG_RUN_FAILED);
}

TEST_F(CorrOracleTest, ContextDirectoryAndCacheStayForTheNextOracle) {
  // Counts compiler calls over both checks, so it must not be reset between them.
  int builds = 0;
  perf::testing::ScopedBuilders guard(counted_builds(builds));
  const auto runner = quorvane::testutil::shared_fake(prints_seven);
  quorvane::testutil::TempDir wd;
  // A unit's own dialect: one check, whose builds the context keeps.
  VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20"}};
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_, runner);
  const CorrectnessVerdict v = oracle.equivalent(orig_, variant(VAR), &inputs, &ctx);
  EXPECT_EQ(v.rung, 1);
  EXPECT_EQ(v.witness.sanitizer, "unavailable");
  // One dialect and two sides make two builds, each leaving one cache entry.
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(ctx.cache.size(), 2u);
  // The directory came from the caller through the context, so the oracle must leave it in place,
  // unlike one it makes for itself.
  EXPECT_TRUE(fs::is_directory(wd.path()));
  oracle.equivalent(orig_, variant(VAR), &inputs, &ctx);
  // The second check makes the same two programs, finds both in the context's cache and calls the
  // compiler no more, so the count stays at 2.
  EXPECT_EQ(builds, 2);
}

// A single file is built with each compiler found and in strict C++20, each build with that compiler and
// dialect and no target option; a unit with its own compiler alone, in strict C++20 too when its dialect is
// not known. The benchmark size and the limit lines' size are chosen once.
TEST_F(CorrOracleTest, EachBuildWithItsCompilerAndTheSizeOnce) {
  const auto runner = quorvane::testutil::shared_fake(prints_seven);
  struct Row {
    const char* name;
    // Not const, since the test fills in the work directory and the oracle stores the chosen
    // benchmark size in it.
    std::optional<VerifyCtx> ctx;
    std::vector<build::CheckBuild> want;
  } rows[] = {
      {"a single file", VerifyCtx{}, build::single_file_builds(rt::sandbox_runner())},
      {"a unit built with g++-12",
       VerifyCtx{.extra_cflags = {"-std=gnu++17"}, .cxx = "g++-12"},
       {{"g++-12", "-std=gnu++17"}}},
      {"a unit built with g++-12 in a dialect not known",
       VerifyCtx{.cxx = "g++-12"},
       {{"g++-12", build::raised_gnu_dialect(*runner, "g++-12")}, {"g++-12", "-std=c++20"}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::mutex m;
    // A set, so repeating a build changes nothing: the test pins which compiler, dialect and side
    // are built, not how often.
    std::set<std::pair<std::string, std::string>> built;  // compiler, the output's name
    std::vector<std::string> flags_seen;
    int sizes = 0, limits = 0;
    perf::testing::ScopedBuilders guard({
        .compile =
            [&](const build::BuildRequest& q) {
              std::lock_guard lock(m);
              std::string std_flag;
              // A later -std= flag overwrites an earlier one, as it does on a real command line,
              // so the dialect recorded is the one in effect.
              for (const auto& f : q.flags)
                if (f.rfind("-std=", 0) == 0) std_flag = f;
              // Joined with a space to match CheckBuild::name(), as in "g++-12 -std=gnu++17"
              // paired with "orig".
              built.insert({q.cxx + " " + std_flag, fs::path(q.out_path).filename().string()});
              flags_seen.insert(flags_seen.end(), q.flags.begin(), q.flags.end());
              return build::Artifact{q.out_path, true, ""};
            },
        .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
        .bench_size =
            [&](const std::string&) {
              std::lock_guard lock(m);
              ++sizes;
              return rt::DEFAULT_BENCH_N;
            },
        .limit_size =
            [&](const std::string&) {
              std::lock_guard lock(m);
              ++limits;
              // Twice the benchmark size, so that the two cannot be mixed up: if the limit size
              // landed in bench_n, the check on it below would fail.
              return 2 * rt::DEFAULT_BENCH_N;
            },
    });
    quorvane::testutil::TempDir wd;
    r.ctx->workdir = wd.str();
    perf::HeldOutInputs inputs(cfg_);
    const CorrectnessVerdict v =
        perf::PerfCorrectnessOracle(cfg_, runner).equivalent(orig_, variant(VAR), &inputs, &*r.ctx);
    EXPECT_TRUE(v.passed) << v.witness.build_error;
    std::set<std::pair<std::string, std::string>> want;
    // Every expected build is needed for both sides, so a row with two builds wants four entries.
    for (const auto& b : r.want)
      for (const char* side : {"orig", "var"}) want.insert({b.name(), side});
    EXPECT_EQ(built, want);
    // One call even in the rows with several builds: all of them have to share the sizes, or their
    // checks would run on different inputs.
    EXPECT_EQ(sizes, 1);
    EXPECT_EQ(limits, 1);
    EXPECT_EQ(r.ctx->bench_n, rt::DEFAULT_BENCH_N);
    // Looks over the flags of all builds for the "-m" prefix of target options and for flags that
    // change the floating-point model, and prints the offending one.
    for (const auto& f : flags_seen) EXPECT_FALSE(f.rfind("-m", 0) == 0 || build::fp_model_flag(f)) << f;
  }
}

// The builds start on the original's reading of the function before the rewrite is parsed; a rewrite that
// reads otherwise is built and checked on its own program, and the guess leaves nothing in the cache.
TEST_F(CorrOracleTest, ARewriteThatReadsOtherwiseIsBuiltOnItsOwnProgram) {
  // The parameter is a vector of long where the original takes int, so a harness made from the
  // original's signature is a different program from the rewrite's own.
  const std::string var_src =
      "#include <vector>\nlong sum(const std::vector<long>& v) { long s = 0; for (long x : v) s += x; return "
      "s; "
      "}\n";
  // Both compiled under the original's file name, as the oracle names them.
  const std::string own = *perf::harness::make_program(var_src, "sum", {}, orig_.file);
  const std::string guess = *perf::harness::make_program_as(ORIG, var_src, "sum", {}, orig_.file);
  // If both programs were equal, the cache and build checks below could not tell the guess from
  // the right one.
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
  // Guarded by the same mutex as the list of builds. It records names in order, so a run of the
  // guessed program would show up as an extra entry.
  std::vector<std::string> ran;
  const auto runner =
      quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
        std::lock_guard lock(m);
        ran.push_back(fs::path(cmd[0]).filename().string());
        return per_input({"7\n", "", 0, false}, o);
      });
  quorvane::testutil::TempDir wd;
  VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20"}};
  perf::HeldOutInputs inputs(cfg_);
  const CorrectnessVerdict v =
      perf::PerfCorrectnessOracle(cfg_, runner).equivalent(orig_, variant(var_src), &inputs, &ctx);
  EXPECT_TRUE(v.passed);
  ASSERT_FALSE(built.empty());
  // The build that counts comes last and must be the rewrite's own program. Giving up the guess
  // costs no second build of the original, hence the count of one on the next line.
  EXPECT_EQ(built.back(), std::make_pair(std::string("var"), own));
  EXPECT_EQ(std::count_if(built.begin(), built.end(), [](const auto& b) { return b.first == "orig"; }), 1);
  // A guess left here could be taken up by a later check that shares the context, so only the
  // program that was really checked may stay.
  EXPECT_EQ(ctx.cache.count(guess), 0u);
  EXPECT_EQ(ctx.cache.count(own), 1u);
  // Exactly one run for each side, the original first: nothing built from the guess is ever
  // executed.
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
  // The callback depends on the builds and the symbol check alone. The third row fails on its
  // output, "8" against "7", and still expects one call, because measuring may begin before the
  // outputs are compared.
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
              // Only the rewrite's build can fail here; the original and everything else succeed.
              return build::Artifact{q.out_path, !q.out_path.ends_with("/var") || r.var_builds, ""};
            },
        .sanitizer_toolchain = [] { return std::optional<build::Toolchain>(); },
        .tsan_toolchain = [] { return std::optional<build::Toolchain>(); },
        .new_symbols = [&](const build::UnitObjects&) { return r.refused; },
    });
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          return per_input({cmd[0].ends_with("/var") ? r.var_out : "7\n", "", 0, false}, o);
        });
    quorvane::testutil::TempDir wd;
    int calls = 0;
    // The context names no compiler or dialect, so a side may be built more than once, yet the
    // count must not exceed one.
    VerifyCtx ctx{.workdir = wd.str(), .ready_to_measure = [&] { ++calls; }};
    perf::HeldOutInputs inputs(cfg_);
    const CorrectnessVerdict v =
        perf::PerfCorrectnessOracle(cfg_, runner).equivalent(orig_, variant(VAR), &inputs, &ctx);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(calls, r.calls);
  }
}

TEST_F(CorrOracleTest, UnreadableOriginalThrowsBeforeAnyDirectory) {
  // Points the original at a file that does not exist in the fixture's directory, so reading it
  // fails before there is anything to build or run.
  orig_.file = (dir_.path() / "missing.cpp").string();
  perf::HeldOutInputs inputs(cfg_);
  perf::PerfCorrectnessOracle oracle(cfg_, quorvane::testutil::real_runner());
  const auto before = corr_dirs();
  // A missing original is an error of the call and not a verdict on the rewrite, so it is thrown
  // rather than reported as orig_build_failed.
  EXPECT_THROW(oracle.equivalent(orig_, variant(VAR), &inputs), quorvane::OSError);
  EXPECT_EQ(corr_dirs(), before);
}

// Inputs the original fails on leave the comparison for both sides and are counted; a rewrite that fails
