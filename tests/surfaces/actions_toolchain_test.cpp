// An exported diff set applied back with the real `patch` tool: applied once, refused the second time with
// the tree untouched, never waiting for an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/capture_streams.hpp"
#include "surfaces/cli/actions.hpp"
#include "surfaces/cli/actions_internal.hpp"
#include "surfaces/surfaces_support.hpp"
#include "util/proc.hpp"
#include "util/udiff.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file under `root` with its bytes, so a comparison sees new, changed and removed files alike.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = testutil::read_file(e.path());
  return files;
}

engine::Verdict accepted(const std::string& file, const std::string& before, const std::string& after) {
  engine::Verdict v{.accepted = true, .candidate = testutil::candidate("reserve_before_pushback")};
  // As the mutator heads it: the path relative to where the run started, two lines of context.
  v.diff = util::unified_diff(before, after, "a/" + file, "b/" + file, 2);
  return v;
}

class ApplyFromTest : public testutil::ScratchHomeTest {
 protected:
  static std::vector<api::CodebaseRow> both() {
    return {{.file = "src/a.cpp", .verdicts = {accepted("src/a.cpp", A_BEFORE, A_AFTER)}},
            {.file = "src/b.cpp", .verdicts = {accepted("src/b.cpp", B_BEFORE, B_AFTER)}}};
  }

  void SetUp() override {
    ScratchHomeTest::SetUp();
    if (!util::find_executable("patch")) GTEST_SKIP() << "the patch tool is not installed";
    fs::create_directories(dir_ / "proj");
    fs::current_path(dir_ / "proj");
    testutil::write_file("src/a.cpp", A_BEFORE);
    testutil::write_file("src/b.cpp", B_BEFORE);
  }

  static constexpr const char* A_BEFORE = "int a() {\n  int s = 0;\n  return s;\n}\n";
  static constexpr const char* A_AFTER = "int a() {\n  int s = 1;\n  return s;\n}\n";
  static constexpr const char* B_BEFORE = "int b() {\n  return 2;\n}\n// end";
  static constexpr const char* B_AFTER = "int b() {\n  return 3;\n}\n// end";
};

TEST_F(ApplyFromTest, AppliesOnceAndRefusesTheSameSetAgainWithTheTreeUntouched) {
  {
    testutil::CaptureStreams cap;
    ASSERT_EQ(export_diffs(both(), "../changes.diff"), 0);
  }
  {
    testutil::CaptureStreams cap;
    EXPECT_EQ(apply_from("../changes.diff", true), 0);
    EXPECT_EQ(testutil::read_file("src/a.cpp"), A_AFTER);
    EXPECT_EQ(testutil::read_file("src/b.cpp"), B_AFTER);  // no line end at the end, as before
    EXPECT_EQ(testutil::read_file("src/a.cpp.bak"),
              A_BEFORE);  // backups asked for, named as --apply names them
    // The tool's report on the copies reaches our own stream, then our line.
    EXPECT_EQ(cap.out(),
              "patching file src/a.cpp\npatching file src/b.cpp\n  applied diffs from ../changes.diff\n");
  }

  const auto applied = tree(dir_ / "proj");
  testutil::CaptureStreams cap;
  // A bounded run: a tool waiting for an answer would be killed, and the message below would say so.
  EXPECT_EQ(detail::apply_from("../changes.diff", 10s), 2);
  EXPECT_EQ(tree(dir_ / "proj"), applied);
  EXPECT_NE(cap.out().find("previously applied"), std::string::npos) << cap.out();
  EXPECT_EQ(cap.out().find("applied diffs from"), std::string::npos);
  EXPECT_EQ(cap.err().find("did not finish"), std::string::npos) << cap.err();
}

TEST_F(ApplyFromTest, ASetThatFailsInItsLastFileChangesNoFileAtAll) {
  {
    testutil::CaptureStreams cap;
    export_diffs(both(), "../changes.diff");
  }
  testutil::write_file("src/b.cpp", "// rewritten meanwhile\nint b() { return 9; }\n");
  const auto before = tree(dir_ / "proj");
  testutil::CaptureStreams cap;
  EXPECT_EQ(detail::apply_from("../changes.diff", 10s), 2);
  EXPECT_EQ(tree(dir_ / "proj"), before);  // a.cpp unpatched, no .bak, no .rej
  EXPECT_NE(cap.out().find("FAILED"), std::string::npos) << cap.out();
  EXPECT_EQ(cap.out().find("saving rejects"), std::string::npos) << cap.out();  // none is left
  EXPECT_EQ(cap.err(),
            "quorvane: error: --apply-from: src/b.cpp: hunk #1 does not fit\n"
            "quorvane: error: --apply-from: no file was changed\n");

  // With backups asked for, the rejected hunks are left beside their file, and nothing else changes.
  testutil::CaptureStreams again;
  EXPECT_EQ(detail::apply_from("../changes.diff", 10s, true), 2);
  EXPECT_TRUE(fs::exists("src/b.cpp.rej"));
  auto now = tree(dir_ / "proj");
  now.erase("src/b.cpp.rej");
  EXPECT_EQ(now, before);
}

TEST_F(ApplyFromTest, NamesOutsideTheFolderAreRefusedBeforeAnythingRuns) {
  testutil::write_file(dir_ / "outside.cpp", "x\n");
  for (const char* name : {"a/../outside.cpp", "a//etc/passwd", "a/src/../../outside.cpp"}) {
    testutil::write_file("set.diff",
                         std::string("--- ") + name + "\n+++ " + name + "\n@@ -1 +1 @@\n-x\n+y\n");
    const auto before = tree(dir_);
    testutil::CaptureStreams cap;
    EXPECT_EQ(detail::apply_from("set.diff", 10s), 2) << name;
    EXPECT_EQ(cap.err(), std::string("quorvane: error: --apply-from: ") + name +
                             " names a file outside the current folder\n");
    EXPECT_EQ(tree(dir_), before);
  }
}

TEST_F(ApplyFromTest, ALinkOnTheWayOrAtTheNameRefusesTheWholeSetWithNothingWritten) {
  // Outside the project: what a checkout's links point at.
  fs::create_directories(dir_ / "outside" / ".ssh");
  testutil::write_file(dir_ / "outside" / "v.txt", "x\n");
  testutil::write_file(dir_ / "outside" / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA mine\n");
  fs::create_directory_symlink("../outside", "l");
  fs::create_directory_symlink("../../outside/.ssh", "src/keys");
  fs::create_symlink("../outside/v.txt", "v.txt");
  const std::string a_change =
      "--- a/src/a.cpp\n+++ b/src/a.cpp\n@@ -2 +2 @@\n-  int s = 0;\n+  int s = 1;\n";
  struct Case {
    std::string set, message;
  } cases[] = {
      {"--- a/l/v.txt\n+++ b/l/v.txt\n@@ -1 +1 @@\n-x\n+y\n", "l/v.txt is beyond a symbolic link"},
      {"--- a/v.txt\n+++ b/v.txt\n@@ -1 +1 @@\n-x\n+y\n", "v.txt is a symbolic link"},
      // A zero-context hunk that adds a key, after a change that fits: the first file is not written either.
      {a_change + "--- a/src/keys/authorized_keys\n+++ b/src/keys/authorized_keys\n@@ -1,0 +2 "
                  "@@\n+ssh-ed25519 BBBB them\n",
       "src/keys/authorized_keys is beyond a symbolic link"},
      // The old name counts as well as the new one.
      {"--- a/l/v.txt\n+++ b/src/a.cpp\n@@ -2 +2 @@\n-  int s = 0;\n+  int s = 1;\n",
       "l/v.txt is beyond a symbolic link"},
  };
  for (const Case& c : cases) {
    for (bool backup : {false, true}) {
      testutil::write_file(dir_ / "set.diff", c.set);
      const auto before = tree(dir_);
      testutil::CaptureStreams cap;
      EXPECT_EQ(detail::apply_from("../set.diff", 10s, backup), 2) << c.set;
      EXPECT_EQ(cap.err(), "quorvane: error: --apply-from: " + c.message + "\n") << c.set;
      EXPECT_EQ(cap.out(), "");
      EXPECT_EQ(tree(dir_), before) << c.set;  // inside and outside alike, no backup or reject anywhere
    }
  }
}

TEST_F(ApplyFromTest, ADirectoryPassesTheExistenceTestAndTheToolRefusesIt) {
  fs::create_directories("diffs");
  const auto before = tree(dir_ / "proj");
  testutil::CaptureStreams cap;
  EXPECT_EQ(detail::apply_from("diffs", 10s), 2);
  EXPECT_EQ(tree(dir_ / "proj"), before);
  EXPECT_EQ(cap.err().find("no such file"), std::string::npos) << cap.err();
  EXPECT_EQ(cap.out().find("applied diffs from"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::surfaces::cli
