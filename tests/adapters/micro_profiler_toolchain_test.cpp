// The micro-profiler on real sources, built with the machine's compiler and run through the sandbox.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/language/cpp/micro_profiler.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using quorvane::adapters::cpp::profile_functions;
using quorvane::adapters::cpp::Timings;
namespace runtime = quorvane::runtime;
namespace util = quorvane::util;

namespace {

using Words = std::vector<std::string>;

// Both functions return a container and the source has no main of its own. cheap builds at most 7
// elements (n % 7 + 1) whatever n is, while costly refills and sorts n elements 30 times, so the
// gap between them widens as n grows.
const char* const TWO_CANDIDATES = R"(#include <algorithm>
#include <vector>
std::vector<int> cheap(unsigned long n) { return std::vector<int>(n % 7 + 1, 1); }
std::vector<long> costly(unsigned long n) {
  std::vector<long> v(n);
  for (int pass = 0; pass < 30; ++pass) {
    for (unsigned long i = 0; i < n; ++i) v[i] = static_cast<long>((i * 2654435761u + pass) % 1000003);
    std::sort(v.begin(), v.end());
  }
  return v;
}
)";

// A private TMPDIR, so that the executable cache starts empty and leftover work directories can be seen.
class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from here, so the guard is never emplaced. TearDown still runs after a
    // skipped SetUp, and resetting the empty optional then does nothing.
    if (!util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not installed";
    tmpdir_.emplace("TMPDIR", tmp_.c_str());
  }
  // Ends the override here, while the directory it names still exists; dir_ is removed only when
  // the fixture is destroyed.
  void TearDown() override { tmpdir_.reset(); }
  // Work directories the profiler left behind.
  Words leftovers() const {
    Words out;
    // Looks only at direct children of the private directory. rfind with position 0 can match
    // nowhere but at the start, so it serves as a prefix test.
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().rfind("quorvane-prof-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  // Must stay declared before tmp_, which is initialised from it.
  quorvane::testutil::TempDir dir_{"qv-profiler-"};
  std::string tmp_ = dir_.str();
  // Optional because the override starts in SetUp, after the compiler check, and not when the
  // fixture is constructed.
  std::optional<quorvane::testutil::EnvGuard> tmpdir_;
};

TEST_F(ProfilerTest, CandidatesAreRankedByCost) {
  Timings t = profile_functions(quorvane::runtime::sandbox_runner(), TWO_CANDIDATES, {"cheap", "costly"});
  // Checked before the lookups by name, so that a missing function shows up as a wrong size and
  // not as a zero timing.
  ASSERT_EQ(t.size(), 2u);
  // Zero is accepted because so little work may be too short to measure; only the order of the two
  // costs is strict.
  EXPECT_GE(t["cheap"], 0.0);
  EXPECT_GT(t["costly"], t["cheap"]);
  EXPECT_TRUE(leftovers().empty());
}

// One bad function costs the good ones their timings too: cheap is valid in the first two cases,
// yet the whole result has to be empty.
TEST_F(ProfilerTest, AnythingThatStopsTheDriverBuildingEmptiesTheResult) {
  struct Case {
    const char* what;
    std::string source;
    Words funcs;
  } cases[] = {
      {"own main", std::string(TWO_CANDIDATES) + "int main() { return 0; }\n", {"cheap", "costly"}},
      {"no size()",
       std::string(TWO_CANDIDATES) + "int plain(unsigned long n) { return (int)n; }\n",
       {"cheap", "plain"}},
      {"not compilable", "std::vector<int> broken(unsigned long n) { return n; ", {"broken"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(profile_functions(quorvane::runtime::sandbox_runner(), c.source, c.funcs).empty()) << c.what;
    // All cases share one TMPDIR, so a directory left by one case also fails the cases after it.
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(ProfilerTest, RepeatedNamesEmptyListsAndTheSourcesOwnPrints) {
  // A two-word line printed by the source itself reads as a timing too.
  const std::string src =
      std::string(TWO_CANDIDATES) +
      "#include <cstdio>\nstd::vector<int> chatty(unsigned long n) { std::printf(\"debug 12\\n\"); "
      "return std::vector<int>(n % 3); }\n";
  // Three names go in with cheap twice. The repeat collapses into one entry and the printed line
  // adds debug, which makes the 3 entries expected below.
  Timings t = profile_functions(quorvane::runtime::sandbox_runner(), src, {"cheap", "chatty", "cheap"}, 10);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.count("cheap"), 1u);
  EXPECT_EQ(t.count("chatty"), 1u);
  // chatty prints "debug 12", which has the same name and number shape as a timing line and so is
  // read as 12.0.
  EXPECT_EQ(t["debug"], 12.0);
  // The source compiles, but with no function asked for there is nothing to time.
  EXPECT_TRUE(profile_functions(quorvane::runtime::sandbox_runner(), TWO_CANDIDATES, {}).empty());
}

// The compiler runs for real; the driver's run is captured to check how it is started.
TEST_F(ProfilerTest, DriverRunsIsolatedUnderTheSixtySecondLimit) {
  std::vector<runtime::RunOptions> driver_runs;
  std::vector<Words> driver_cmds;
  const quorvane::testutil::FakeRunner fake([&](const Words& cmd, const runtime::RunOptions& o) {
    // The program's file name tells the two kinds of command apart: prof gets a scripted answer,
    // and anything else, such as the compiler, is really run below.
    if (fs::path(cmd[0]).filename() == "prof") {
      driver_cmds.push_back(cmd);
      driver_runs.push_back(o);
      // The one-word line "noise" has no number, so it must be passed over without spoiling the
      // two timings before it.
      return runtime::RunResult{"cheap 0.5\ncostly 7.25\nnoise\n", "", 0, false};
    }
    util::SpawnOptions so;
    // Only the working directory and the time limit are carried over to the real process; the
    // other options are not applied to it.
    so.cwd = o.cwd;
    so.timeout = std::chrono::seconds(o.timeout_sec);
    util::ProcResult r = util::run_process(cmd, so);
    // A time-out is reported as exit code 124 together with the flag, whatever code the process
    // itself gave.
    return runtime::RunResult{r.out, r.err, r.timed_out ? 124 : r.returncode, r.timed_out};
  });
  Timings t = profile_functions(fake, TWO_CANDIDATES, {"cheap", "costly"});
  // Exact comparison works here because 0.5 and 7.25 have exact binary values.
  EXPECT_EQ(t, (Timings{{"cheap", 0.5}, {"costly", 7.25}}));
  // Stops the test before the [0] accesses below if the driver was never started, and also shows
  // that it runs just once for both functions.
  ASSERT_EQ(driver_runs.size(), 1u);
  EXPECT_EQ(driver_cmds[0].size(), 1u);
  EXPECT_TRUE(driver_runs[0].isolate);
  EXPECT_EQ(driver_runs[0].timeout_sec, 60);
  EXPECT_EQ(driver_runs[0].cwd, std::nullopt);
  EXPECT_EQ(driver_runs[0].mem_mb, std::nullopt);
  EXPECT_EQ(driver_runs[0].input_text, std::nullopt);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
