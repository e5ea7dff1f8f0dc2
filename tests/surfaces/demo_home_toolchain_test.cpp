// The README's clean-up line, held against the program's first command: `quorvane demo` run with an empty
// HOME, CCACHE_DIR and the XDG variables unset and a private TMPDIR writes nothing under HOME, leaves only
// the cache root in the temporary directory and only its ledger in the current directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace quorvane::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path under `dir`, relative to it, for the failure message.
std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out += fs::relative(e.path(), dir).string() + "\n";
  return out;
}

TEST(DemoHome, WritesNothingUnderHomeAndLeavesOnlyTheCacheRootAndTheLedger) {
  TempDir scratch("qv-demo-home-");
  const fs::path home = scratch.path() / "home", tmp = scratch.path() / "tmp", cwd = scratch.path() / "cwd";
  for (const auto& d : {home, tmp, cwd}) fs::create_directories(d);
  // The whole environment: nothing of the caller's ccache, configuration or cache directories.
  std::vector<std::string> env = {"HOME=" + home.string(), "TMPDIR=" + tmp.string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);

  const util::ProcResult r =
      util::run_process({QUORVANE_PROGRAM, "demo"}, {.cwd = cwd.string(), .env = env, .timeout = 540s});
  ASSERT_FALSE(r.timed_out);
  // 0 or 1: the pipeline ran to its end (2 would be missing prerequisites, and nothing run).
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 1) << r.returncode << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("(temp copy removed"), std::string::npos) << r.out << r.err;

  EXPECT_TRUE(fs::is_empty(home)) << "written under HOME:\n" << listing(home);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"quorvane-" + std::to_string(::geteuid())}) << listing(tmp);
  const fs::path ccache = tmp / ("quorvane-" + std::to_string(::geteuid())) / "quorvane-ccache";
  if (util::find_executable("ccache")) {
    EXPECT_TRUE(fs::is_directory(ccache) && !fs::is_empty(ccache))
        << "ccache's objects belong under the cache root";
  }
  std::vector<std::string> here;
  for (const auto& e : fs::directory_iterator(cwd)) here.push_back(e.path().filename().string());
  EXPECT_EQ(here, std::vector<std::string>{"ledger.jsonl"}) << listing(cwd);
}

}  // namespace
}  // namespace quorvane::testutil
