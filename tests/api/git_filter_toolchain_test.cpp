/*
 * Checks which paths git_changed reports, using a real repository built anew for each test. The
 * fixture commits a baseline, then leaves one file modified, one staged, one untracked and one
 * ignored beside an unchanged one. The tests vary the starting directory and the ref, and compare
 * the result with absolute paths under root_.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "api/engine_internal.hpp"
#include "api/git_filter.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/proc.hpp"

namespace quorvane::api {
namespace {

using namespace quorvane::engine;

namespace fs = std::filesystem;
using testutil::write_file;

// Returns void because ASSERT_EQ requires it; a failure ends this helper only and prints what git
// wrote to stderr.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  util::SpawnOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = util::run_process(argv, o);
  ASSERT_EQ(r.returncode, 0) << r.err;
}

class GitFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!util::find_executable("git")) GTEST_SKIP() << "git is not installed";
    // Expected names are built from root_ and compared as exact strings, so symbolic links in the
    // temporary path are resolved first.
    root_ = fs::canonical(dir_.path());
    git(root_, {"init", "-q"});
    // A commit needs an identity; setting it in the repository avoids relying on the machine's git
    // configuration.
    git(root_, {"config", "user.email", "t@example.com"});
    git(root_, {"config", "user.name", "t"});
    write_file(root_ / ".gitignore", "ignored.cpp\n");
    write_file(root_ / "mod.cpp", "1");
    write_file(root_ / "staged.cpp", "1");
    write_file(root_ / "same.cpp", "1");
    write_file(root_ / "build/compile_commands.json", "[]");
    git(root_, {"add", "-A"});
    git(root_, {"commit", "-qm", "init"});
    write_file(root_ / "mod.cpp", "2");
    write_file(root_ / "staged.cpp", "2");
    // Once staged, this edit no longer shows in a plain git diff, only in a comparison with HEAD.
    git(root_, {"add", "staged.cpp"});
    // The space and the non-ASCII letter matter: by default git quotes and escapes such a name in
    // its listings.
    write_file(root_ / "new file ü.cpp", "1");
    write_file(root_ / "ignored.cpp", "1");
  }
  std::string at(const std::string& name) { return (root_ / name).string(); }
  testutil::TempDir dir_;
  fs::path root_;
};

TEST_F(GitFilter, WorkingTreeAgainstHead) {
  // The database sits under build/: names are joined to the top level, not to build/.
  auto set = git_changed((root_ / "build").string(), "");
  EXPECT_EQ(set, (std::set<std::string>{at("mod.cpp"), at("staged.cpp"), at("new file ü.cpp")}));
}

TEST_F(GitFilter, UnknownRefKeepsUntrackedOnly) {
  // The failed comparison adds nothing and does not throw, while untracked files need no ref and
  // are still found.
  auto set = git_changed(root_.string(), "no-such-ref");
  EXPECT_EQ(set, (std::set<std::string>{at("new file ü.cpp")}));
}

TEST_F(GitFilter, SymlinkedPathMatchesResolvedName) {
  testutil::TempDir other;
  fs::create_directory_symlink(root_, other.path() / "link");
  EXPECT_TRUE(
      git_changed(root_.string(), "").count(detail::resolved((other.path() / "link/mod.cpp").string())));
}

TEST_F(GitFilter, RefStartingWithDashIsRefusedBeforeGitRuns) {
  const fs::path out = root_ / "X";
  // Git would read this text as an option and could create the named file, so its absence below
  // shows that git never acted on it.
  EXPECT_THROW(git_changed(root_.string(), "--output=" + out.string()), ValueError);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(GitFilter, OutsideARepositoryOrWithoutGit) {
  testutil::TempDir plain;
  EXPECT_TRUE(git_changed(plain.str(), "").empty());
  // PATH now names an empty directory, so git cannot be found although root_ is a valid
  // repository.
  testutil::EnvGuard path("PATH", plain.str().c_str());
  EXPECT_TRUE(git_changed(root_.string(), "").empty());
}

}  // namespace
}  // namespace quorvane::api
