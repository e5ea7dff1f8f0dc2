// Unique temporary names, existence checks, regular-file opens and the removal of orphaned temporaries.
#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::util;
namespace fs = std::filesystem;

// The name is path, process id, thread id and suffix, joined by dots. It holds no counter, so a
// second call for the same path on the same thread gives the same name again.
TEST(UniqueTmp, PerThreadNames) {
  std::string a = unique_tmp("/src/a.cpp");
  EXPECT_EQ(a, unique_tmp("/src/a.cpp"));
  EXPECT_EQ(a, "/src/a.cpp." + std::to_string(::getpid()) + "." + std::to_string(current_tid()) + ".tmp");
  std::string named = unique_tmp("x.y.z", "quorvane-tmp");
  EXPECT_EQ(named.rfind("x.y.z.", 0), 0u);
  // 13 is the length of ".quorvane-tmp": the dot and twelve characters.
  EXPECT_EQ(named.substr(named.size() - 13), ".quorvane-tmp");
  std::string other;
  std::thread t([&] { other = unique_tmp("/src/a.cpp"); });
  t.join();
  EXPECT_NE(a, other);
  // Cuts the thread id and suffix off both names. ".tmp" takes four characters, so size - 5 is the
  // last digit of the thread id, and rfind from there lands on the dot before that id. What is
  // left, "/src/a.cpp.<pid>", must agree, so the names differ in the thread id alone.
  EXPECT_EQ(a.substr(0, a.rfind('.', a.size() - 5)), other.substr(0, other.rfind('.', other.size() - 5)));
}

TEST(Fs, ExistsWithAndWithoutFollowingLinks) {
  testutil::TempDir dir("qv-fs-");
  testutil::write_file(dir.path() / "file", "x");
  fs::create_symlink("file", dir.path() / "good");
  fs::create_symlink("missing", dir.path() / "dangling");
  struct Case {
    const char* name;
    // The expected answers of exists by default and with FollowLinks::yes. They differ just for
    // the dangling link, which is there itself while its target is not.
    bool no_follow, follow;
  } cases[] = {
      {"file", true, true}, {"good", true, true}, {"dangling", true, false}, {"absent", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::exists(dir.path() / c.name), c.no_follow) << c.name;
    EXPECT_EQ(util::exists(dir.path() / c.name, FollowLinks::yes), c.follow) << c.name;
  }
}

TEST(Fs, OrphanedTemporariesOfDeadProcessesOnly) {
  testutil::TempDir dir("qv-orphans-");
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  // Reaping comes before the cleanup: until then the ended child is a zombie that still holds its
  // pid and could pass for a running process.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead), me = std::to_string(::getpid());
  struct Case {
    std::string name;
    // Whether the cleanup must delete the file. That takes a dead pid, a numeric thread id and the
    // requested suffix together; the rows that are kept each break one of these or lack the shape
    // altogether.
    bool removed;
  } cases[] = {
      {"a.cpp." + d + ".12.quorvane-tmp", true},
      {"a.b.cpp." + d + ".1.quorvane-tmp", true},
      {"a.cpp." + me + ".12.quorvane-tmp", false},  // this process's: perhaps a write in progress
      {"a.cpp.1.12.quorvane-tmp", false},           // pid 1 is alive
      {"a.cpp." + d + ".12.tmp", false},            // another suffix
      {"a.cpp." + d + ".quorvane-tmp", false},      // no thread id
      {"a.cpp.x" + d + ".12.quorvane-tmp", false},
      {"quorvane-tmp", false},
      {"a.cpp", false},
  };
  for (const auto& c : cases) testutil::write_file(dir.path() / c.name, "half");
  fs::create_directory(dir.path() / ("d.cpp." + d + ".3.quorvane-tmp"));  // not a regular file: kept
  remove_orphan_temporaries(dir.path(), "quorvane-tmp");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir.path() / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ("d.cpp." + d + ".3.quorvane-tmp")));
  remove_orphan_temporaries(dir.path() / "missing", "quorvane-tmp");  // nothing to do, no error
}

// The answer is nullopt for a name that stays in the root, otherwise the words for the reason. A
// link as the last part and a link on the way there get different words, and ".." is judged by
// where it leads: "src/../../outside/v" goes down one level and up two, so it is outside.
TEST(Fs, LeavesRootNamesEveryWayOutOfTheFolder) {
  testutil::TempDir tmp("qv-root-");
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "src" / "deep");
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(root / "src" / "a.cpp") << "x";
  std::ofstream(tmp.path() / "outside" / "v") << "x";
  fs::create_directory_symlink("../outside", root / "l");
  fs::create_directory_symlink("../../outside", root / "src" / "deep" / "up");
  fs::create_symlink("../outside/v", root / "v");
  fs::create_symlink("a.cpp", root / "src" / "inside-link");
  const struct {
    const char* name;
    std::optional<std::string> why;
  } cases[] = {
      {"src/a.cpp", std::nullopt},
      {"./src//a.cpp", std::nullopt},
      {"src/new.cpp", std::nullopt},          // not there yet: nothing beyond it can be a link
      {"src/missing/new.cpp", std::nullopt},  // the same for a folder
      {"src/a.cpp/x", std::nullopt},          // a file on the way: the caller's own open fails
      {"l/v", "is beyond a symbolic link"},
      {"l", "is a symbolic link"},
      {"v", "is a symbolic link"},
      {"src/deep/up/v", "is beyond a symbolic link"},
      {"src/inside-link", "is a symbolic link"},  // even one that stays inside
      {"../outside/v", "is outside the project"},
      {"src/../../outside/v", "is outside the project"},
      {"/etc/passwd", "is outside the project"},
      {"", "is outside the project"},
  };
  for (const auto& c : cases) EXPECT_EQ(leaves_root(root.string(), c.name), c.why) << c.name;
}
