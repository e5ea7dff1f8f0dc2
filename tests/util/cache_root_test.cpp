// The per-user cache root: created private, refused when another user could write into it.
#include "util/cache_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::util;
namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh directory for one test.
class CacheRootTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_ + "/quorvane-" + std::to_string(::geteuid()); }

  testutil::TempDir dir_{"qv-root-test-"};
  std::string tmp_ = dir_.str();
  testutil::EnvGuard tmpdir_{"TMPDIR", tmp_.c_str()};
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(CacheRootTest, CreatesPrivateRootAndFolders) {
  EXPECT_EQ(temp_root(), tmp_);
  EXPECT_EQ(cache_root("quorvane"), root());
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(cache_dir("quorvane", "quorvane-exe"), root() + "/quorvane-exe");
  EXPECT_EQ(mode_of(root() + "/quorvane-exe"), 0700u);
  EXPECT_EQ(cache_dir("quorvane", "quorvane-exe"), root() + "/quorvane-exe");  // idempotent
  // The prefix names the root; nothing of it is fixed here.
  EXPECT_EQ(cache_dir("other", "x"), tmp_ + "/other-" + std::to_string(::geteuid()) + "/x");
}

TEST_F(CacheRootTest, EmptyTmpdirMeansTmp) {
  testutil::EnvGuard empty("TMPDIR", "");
  EXPECT_EQ(temp_root(), "/tmp");
}

TEST_F(CacheRootTest, RefusesWhatOthersCouldWrite) {
  // A symbolic link, a plain file and a group/world-writable directory are all refused.
  fs::create_directory(tmp_ + "/elsewhere");
  fs::create_directory_symlink(tmp_ + "/elsewhere", root());
  EXPECT_THROW(cache_root("quorvane"), OSError);
  fs::remove(root());

  {
    std::FILE* f = std::fopen(root().c_str(), "w");
    std::fclose(f);
  }
  EXPECT_THROW(cache_root("quorvane"), OSError);
  fs::remove(root());

  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
  EXPECT_THROW(cache_root("quorvane"), OSError);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  EXPECT_EQ(cache_root("quorvane"), root());
}

TEST_F(CacheRootTest, RefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  EXPECT_THROW(cache_root("quorvane"), OSError);
}

TEST_F(CacheRootTest, MissingTemporaryDirectoryIsAnError) {
  testutil::EnvGuard absent("TMPDIR", (tmp_ + "/absent").c_str());
  EXPECT_THROW(cache_root("quorvane"), OSError);
  EXPECT_FALSE(fs::exists(tmp_ + "/absent"));
}

TEST_F(CacheRootTest, ScopedTempDirIsRemoved) {
  std::string path;
  {
    ScopedTempDir d("quorvane-ld-");
    path = d.path();
    EXPECT_EQ(path.rfind(tmp_ + "/quorvane-ld-", 0), 0u);
    std::FILE* f = std::fopen((path + "/p.cpp").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(fs::exists(path));
}

// TMPDIR as users set it: relative, with "..", through a link. Each becomes one absolute folder, so that
// programs started elsewhere (the sandbox, a build in its own folder) find the same one.
TEST_F(CacheRootTest, SettledTmpdirIsAbsoluteAndCanonical) {
  const std::string real = fs::canonical(tmp_).string();
  fs::create_directories(real + "/proj/tmp");
  fs::create_directories(real + "/proj/build");
  fs::create_directory_symlink(real + "/proj/tmp", real + "/proj/link");
  testutil::CwdScope in(real + "/proj/build");
  struct Case {
    std::string set, settled;
  } cases[] = {
      {"../tmp", real + "/proj/tmp"},           {real + "/proj/build/../tmp/", real + "/proj/tmp"},
      {"../link", real + "/proj/tmp"},          {"../not-yet/x", real + "/proj/not-yet/x"},
      {real + "/proj/tmp", real + "/proj/tmp"},
  };
  for (const auto& c : cases) {
    testutil::EnvGuard set("TMPDIR", c.set.c_str());
    settle_temp_root();
    EXPECT_EQ(temp_root(), c.settled) << c.set;
  }
  testutil::EnvGuard empty("TMPDIR", "");
  settle_temp_root();
  EXPECT_EQ(temp_root(), "/tmp");
}

TEST_F(CacheRootTest, ProgramsMayRunOutsideANoexecMount) {
  EXPECT_TRUE(programs_may_run(tmp_));  // the test's own folder runs its programs
  EXPECT_TRUE(programs_may_run(tmp_ + "/missing"));
  // /proc is mounted noexec wherever Linux mounts it as usual.
  struct statvfs st {};
  if (::statvfs("/proc", &st) == 0 && (st.f_flag & ST_NOEXEC) != 0) {
    EXPECT_FALSE(programs_may_run("/proc"));
  }
}

namespace {

// A folder of a scoped temporary made in a child that is then killed, as SIGKILL leaves it.
std::string left_by_a_killed_run(const char* prefix) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto* dir = new util::ScopedTempDir(prefix);  // never destroyed: the kill comes first
    std::ofstream(dir->path() + "/big.pch") << "x";
    const std::string& p = dir->path();
    (void)!::write(fds[1], p.data(), p.size());
    ::close(fds[1]);
    ::raise(SIGKILL);
  }
  ::close(fds[1]);
  std::string path;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return path;
}

}  // namespace

TEST_F(CacheRootTest, TheScopedFoldersOfKilledRunsAreSweptAndNoOthers) {
  std::vector<std::string> dead;
  for (const char* prefix : {"quorvane-heads-", "quorvane-verify-", "quorvane-ld-"}) {
    dead.push_back(left_by_a_killed_run(prefix));
    ASSERT_TRUE(fs::is_directory(dead.back())) << prefix;
  }
  util::ScopedTempDir live("quorvane-verify-");
  const std::string kept = util::make_temp_dir("quorvane-demo-");  // the user's to keep
  fs::create_directory(tmp_ + "/quorvane-ld-plain1");              // not a scoped one
  fs::create_directory_symlink(fs::path(dead[0]).filename(), tmp_ + "/quorvane-link-aaaaaa");
  const std::string cache = util::cache_root("quorvane");  // the per-user cache root stays as well
  const std::string cpu = tmp_ + "/quorvane-cpu";          // sticky too, but shared by every user
  fs::create_directory(cpu);
  ::chmod(cpu.c_str(), 01777);
  util::sweep_dead_temp_dirs();
  for (const std::string& d : dead) EXPECT_FALSE(fs::exists(d)) << d;
  for (const std::string& d : {live.path(), kept, tmp_ + "/quorvane-ld-plain1", cache, cpu})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_TRUE(fs::is_symlink(tmp_ + "/quorvane-link-aaaaaa"));
}
