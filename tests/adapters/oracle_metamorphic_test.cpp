// The metamorphic oracle's decision table with scripted compiles and runs, and its driver text.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "adapters/domain/performance/metamorphic.hpp"
#include "adapters/domain/performance/metamorphic_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;
namespace rt = quorvane::runtime;
namespace build = quorvane::adapters::cpp::build;
namespace fs = std::filesystem;
using quorvane::engine::MetaVerdict;

namespace {

// A temporary directory of the test's own, so that parallel tests' directories do not show up.
struct OwnTmp {
  // The order of the two members matters: `tmpdir` takes its value from `dir`, so `dir` has to be
  // constructed first, and it is destroyed last.
  quorvane::testutil::TempDir dir{"qv-meta-test-"};
  quorvane::testutil::EnvGuard tmpdir{"TMPDIR", dir.str().c_str()};
};

// Lists the entries with the prefix under the current temporary directory, which on POSIX follows
// TMPDIR. A test must therefore hold its OwnTmp before the first call, or directories of parallel
// tests enter the comparison.
std::vector<std::string> meta_dirs() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("quorvane-meta-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// The size test comes first because the subtraction is unsigned: with a shorter `s` it would wrap
// to a huge position and `compare` would throw.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

TEST(MetamorphicOracle, DriverCallsTheFunctionTwice) {
  const std::string d = perf::detail::meta_driver("f");
  // The leading newline keeps the driver's first line apart from any text put before it, such as a
  // source that ends in a line comment without a newline.
  EXPECT_EQ(d.front(), '\n');
  // The casts make both results match the `%lld` pair, whatever integer type the function returns.
  EXPECT_NE(d.find("(long long)(f(v))"), std::string::npos);
  EXPECT_NE(d.find("(long long)(f(w))"), std::string::npos);
  EXPECT_NE(d.find("\"%lld %lld\\n\""), std::string::npos);
}

// One row per decision: the compile and the run of each side are scripted.
TEST(MetamorphicOracle, Decisions) {
  if (!quorvane::util::find_executable("clang++") && !quorvane::util::find_executable("g++"))
    GTEST_SKIP() << "no compiler on the PATH: the oracle stands down before anything is scripted";
  struct Side {
    // Non-zero makes the scripted compile fail; `run` is then never handed out for that side.
    int compile_rc;
    rt::RunResult run;
    bool slow = false;  // the compile runs out of its compiler CPU
  };
  // `commands` pins where the decision stops in the fixed order: original's compile, original's
  // run, rewrite's compile, rewrite's run. A value of 3 means the rewrite was compiled but not
  // run.
  struct Row {
    const char* name;
    Side mo, mv;
    bool applicable, passed;
    std::string detail;
    int commands;
    bool timed_out = false;
  };
  // The oracle's builds take the configured bound.
  quorvane::engine::Config cfg;
  // The same 90 has to appear in the `cpu` text and in the timeout recorded for the first command.
  cfg.build_timeout_sec = 90;
  const std::string cpu = "used its 90 s of compiler CPU";
  // The driver prints two results per run: an equal pair such as 7 7 counts as invariant, an
  // unequal one such as 0 761 does not.
  const rt::RunResult same{"7 7\n", "", 0, false};
  const rt::RunResult differ{"0 761\n", "", 0, false};
  // A run that used its CPU bound, and one that met its wall ceiling first (a busy machine's doing).
  const rt::RunResult timeout{"", "timeout", 124, true, true};
  // Differs from `timeout` only in the last flag, yet for the rewrite it turns a failed verdict
  // into an unknown one: not applicable, with `timed_out` set.
  const rt::RunResult ceiling{"", "timeout", 124, true};
  const std::string wall = "used its " + std::to_string(60 * rt::WALL_CEILING_FACTOR) + " s of wall time";
  const rt::RunResult words{"hello 7 7\n", "", 0, false};
  const rt::RunResult one{"7\n", "", 0, false};
  const std::vector<Row> rows = {
      {"original does not build",
       {1, same},
       {0, same},
       false,
       false,
       "function is not vector<int>\u2192int, property N/A",
       1},
      {"original prints words",
       {0, words},
       {0, same},
       false,
       false,
       "function is not vector<int>\u2192int, property N/A",
       2},
      {"original prints one number",
       {0, one},
       {0, same},
       false,
       false,
       "function is not vector<int>\u2192int, property N/A",
       2},
      {"original not invariant",
       {0, differ},
       {0, same},
       false,
       false,
       "original is not permutation-invariant",
       2},
      {"variant does not build", {0, same}, {1, same}, true, false, "variant failed to build", 3},
      {"variant times out", {0, same}, {0, timeout}, true, false, "variant failed to build", 4},
      {"original's run meets its wall ceiling",
       {0, ceiling},
       {0, same},
       false,
       false,
       "the metamorphic run of the original " + wall,
       2,
       true},
      {"variant's run meets its wall ceiling",
       {0, same},
       {0, ceiling},
       false,
       false,
       "the metamorphic run of the rewrite " + wall,
       4,
       true},
      {"variant preserved", {0, same}, {0, same}, true, true, "preserved", 4},
      {"variant broke it", {0, same}, {0, differ}, true, false, "variant broke permutation-invariance", 4},
      // A slow compile is no failed one: the property is unknown.
      {"original's build runs out of time",
       {0, same, true},
       {0, same},
       false,
       false,
       "the metamorphic build of the original " + cpu,
       1,
       true},
      {"variant's build runs out of time",
       {0, same},
       {0, same, true},
       false,
       false,
       "the metamorphic build of the rewrite " + cpu,
       3,
       true},
  };
  OwnTmp tmp;
  ASSERT_TRUE((perf::MetamorphicOracle{cfg, quorvane::testutil::real_runner()}.enabled()));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both vectors grow under one lock, so `cmds[i]` and `opts[i]` describe the same call even if
    // the runner is used from several threads.
    std::mutex m;
    std::vector<std::vector<std::string>> cmds;
    std::vector<rt::RunOptions> opts;
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>& cmd, const rt::RunOptions& o) {
          std::lock_guard lock(m);
          cmds.push_back(cmd);
          opts.push_back(o);
          // A built program is started with its path alone, while a compile has the compiler, two
          // flags and then the source at index 3.
          if (cmd.size() > 1) {  // a compile: its source holds the driver
            const Side& s = ends_with(cmd[3], "/mo.cpp") ? r.mo : r.mv;
            // Tested before `compile_rc`, which the slow rows leave at 0: otherwise they would
            // look like successful compiles.
            if (s.slow) {
              rt::RunResult out{"", "timeout", -9, true};
              out.cpu_exhausted = true;
              return out;
            }
            return rt::RunResult{"", s.compile_rc ? "error: x" : "", s.compile_rc, false};
          }
          return ends_with(cmd[0], "/mo") ? r.mo.run : r.mv.run;
        });
    perf::MetamorphicOracle oracle{cfg, runner};
    const auto before = meta_dirs();
    // Bare declarations are enough here, since the fake runner answers each command and nothing is
    // really compiled or linked.
    const MetaVerdict v =
        oracle.check("long f(const std::vector<int>&);", "long f(const std::vector<int>&);", "f");
    // Holds for each row, so the scratch directory must be gone after early stops and timeouts as
    // well as after a full run.
    EXPECT_EQ(meta_dirs(), before);
    EXPECT_EQ(v.applicable, r.applicable);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.detail, r.detail);
    EXPECT_EQ(v.prop, r.applicable ? "permutation-invariance" : "");
    EXPECT_EQ(v.timed_out, r.timed_out);
    // Fatal on a mismatch because the checks below index `cmds[0]`, `opts[0]` and, from two
    // commands on, `opts[1]`.
    ASSERT_EQ(static_cast<int>(cmds.size()), r.commands);
    EXPECT_EQ(std::vector<std::string>(cmds[0].begin() + 1, cmds[0].begin() + 3),
              (std::vector<std::string>{"-O2", "-std=c++20"}));
    EXPECT_FALSE(opts[0].isolate);
    // The compile's bound is compiler CPU, with a wall ceiling well above it.
    EXPECT_EQ(opts[0].timeout_sec, 90);
    // An unset ceiling reads as 0 and fails the comparison, so the compile must carry an explicit
    // one.
    EXPECT_GT(opts[0].wall_ceiling_sec.value_or(0), opts[0].timeout_sec);
    if (r.commands >= 2) {
      EXPECT_TRUE(opts[1].isolate);
      // The run's bound is its CPU too.
      EXPECT_EQ(opts[1].timeout_sec, 60);
      EXPECT_EQ(opts[1].wall_ceiling_sec, 60 * rt::WALL_CEILING_FACTOR);
    }
  }
}

// No skip for a missing compiler is needed: that case and the empty symbol share one detail text,
// so the expectations hold either way.
TEST(MetamorphicOracle, EmptySymbolStandsDownWithoutADirectory) {
  OwnTmp tmp;
  perf::MetamorphicOracle oracle{quorvane::engine::Config{}, quorvane::testutil::real_runner()};
  const auto before = meta_dirs();
  const MetaVerdict v = oracle.check("x", "y", "");
  EXPECT_FALSE(v.applicable);
  EXPECT_EQ(v.detail, "no compiler / no symbol");
  EXPECT_EQ(meta_dirs(), before);
}
