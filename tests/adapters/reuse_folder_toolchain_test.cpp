// Where the project's test command runs, on a small project of files made here: the file's own folder,
// absolute, however the file was named; the current folder for a file named without one; and no workspace
// left in the user's tree by a run that was not asked for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "adapters/domain/performance/reuse.hpp"
#include "adapters/domain/performance/reuse_internal.hpp"
#include "adapters/domain/performance/swap.hpp"
#include "support/temp_dir.hpp"
#include "util/env.hpp"

namespace perf = quorvane::adapters::performance;
namespace fs = std::filesystem;
using quorvane::testutil::read_file;
using quorvane::testutil::write_file;

namespace {

const std::string REPORT = "int total(int a, int b) {\n  return a + b;\n}\n";
const std::string REWRITE = "int total(int a, int b) { return b + a; }\n";

// Back to the folder the test started in, whatever the case did.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

}  // namespace

TEST(ProjectTestFolder, TheCommandRunsInTheFilesFolderAndLeavesNoWorkspace) {
  struct Row {
    const char* name;
    const char* run_from;  // relative to the project root
    const char* file;      // as the user named it; "@" stands for the project root
    const char* test_dir;  // as configured; empty: none
    const char* ran_in;    // relative to the project root
  };
  const Row rows[] = {
      {"a file with a folder, from the root", ".", "src/report.cpp", "", "src"},
      {"a file without a folder: the current folder", "src", "report.cpp", "", "src"},
      {"a file named with dots", "build", "../src/report.cpp", "", "src"},
      {"an absolute file", "build", "@/src/report.cpp", "", "src"},
      {"a relative test folder", ".", "src/report.cpp", "build", "build"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    quorvane::testutil::TempDir project("qv-folder-");
    quorvane::testutil::TempDir tmp("qv-folder-tmp-");
    const quorvane::util::ScopedEnvironment env({"TMPDIR"}, {{"TMPDIR", tmp.str()}});
    const fs::path root = fs::canonical(project.path());
    fs::create_directories(root / "src");
    fs::create_directories(root / "build");
    fs::create_directories(root / ".git");  // a git repository without a workspace of ours
    write_file(root / "src" / "report.cpp", REPORT);
    perf::testing::reset_baselines();

    std::string file = row.file;
    if (file[0] == '@') file = root.string() + file.substr(1);
    quorvane::engine::Config c;
    // Marks where each run was, and fails on the rewrite: a test that reads the source it tests.
    c.test_command = "pwd >> " + (root / "ran").string() + " && grep -q 'return a + b' " +
                     (root / "src" / "report.cpp").string();
    if (*row.test_dir) c.test_dir = row.test_dir;
    c.test_timeout_sec = 60;

    quorvane::engine::ReuseVerdict v;
    {
      InFolder in(root / row.run_from);
      perf::TestReuseOracle oracle(c);
      v = oracle.confirm({.file = file}, {.source_after = REWRITE});
    }
    EXPECT_TRUE(v.available) << v.detail;
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.detail, "project tests FAIL on the variant");
    const std::string where = (root / row.ran_in).string() + "\n";
    EXPECT_EQ(read_file(root / "ran"), where + where);  // the baseline, then the variant
    EXPECT_EQ(read_file(root / "src" / "report.cpp"), REPORT);
    for (const char* dir : {".", "src", "build"}) EXPECT_FALSE(fs::exists(root / dir / ".quorvane")) << dir;
  }
}

TEST(ProjectTestFolder, AnOriginalLeftByAKilledRunOutsideAWorkspaceIsRestored) {
  quorvane::testutil::TempDir project("qv-folder-");
  quorvane::testutil::TempDir tmp("qv-folder-tmp-");
  const quorvane::util::ScopedEnvironment env({"TMPDIR"}, {{"TMPDIR", tmp.str()}});
  const fs::path file = fs::canonical(project.path()) / "report.cpp";
  write_file(file, REPORT);
  const fs::path ws = perf::swap_workspace(file, project.str());
  EXPECT_EQ(ws.string().rfind(tmp.str(), 0), 0u) << ws;
  {
    // The swap that a killed run would leave: the variant in place, the original saved.
    perf::Swap left(ws, file, REPORT, REWRITE);
    EXPECT_EQ(read_file(file), REWRITE);
  }
  const quorvane::engine::workspace::SwapRecovery r = perf::recover_user_swaps();
  EXPECT_EQ(r.restored, 1);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(read_file(file), REPORT);
  EXPECT_FALSE(fs::exists(project.path() / ".quorvane"));
}
