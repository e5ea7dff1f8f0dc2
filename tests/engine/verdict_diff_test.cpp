// The verdicts' unified diff: its headers, its hunks, and that `patch -p1` turns the before text into the
// after text exactly.
#include "engine/verdict_diff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/proc.hpp"

using quorvane::engine::verdict_diff;
using quorvane::testutil::read_file;
using quorvane::testutil::write_file;
namespace fs = std::filesystem;
namespace util = quorvane::util;

namespace {

int count_hunks(const std::string& diff) {
  int n = 0;
  for (std::size_t at = diff.find("\n@@ "); at != std::string::npos; at = diff.find("\n@@ ", at + 1)) ++n;
  return n;
}

std::string lines(int from, int to, const std::string& tag = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += tag + std::to_string(i) + "\n";
  return out;
}

// Runs in a fresh working directory, since the headers are relative to it.
class VerdictDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "w");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "w");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // Writes `before` at `rel`, applies `diff` with patch -p1 and returns what the file then holds.
  std::string patched(const std::string& rel, const std::string& before, const std::string& diff) {
    write_file(rel, before);
    util::ProcResult r = util::run_process(
        {"patch", "-p1", "--quiet", "--batch"},
        {.cwd = (root_ / "w").string(), .input = diff, .timeout = std::chrono::seconds(30)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.returncode, 0) << r.out << r.err << "\n" << diff;
    return fs::exists(rel) ? read_file(rel) : std::string();
  }

  quorvane::testutil::TempDir tmp_{"quorvane-verdict-diff-test-"};
  fs::path root_ = tmp_.path();
  fs::path old_cwd_;
};

}  // namespace

TEST_F(VerdictDiffTest, WorkedExample) {
  EXPECT_EQ(verdict_diff((root_ / "w/src/m.cpp").string(), "a\nb\nc\n", "a\nB\nc\n"),
            "--- a/src/m.cpp\n+++ b/src/m.cpp\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
}

TEST_F(VerdictDiffTest, HeadersAndRanges) {
  EXPECT_EQ(verdict_diff("m.cpp", "same\n", "same\n"), "");
  EXPECT_EQ(verdict_diff("m.cpp", "", "x\ny\nz\n"),
            "--- a/m.cpp\n+++ b/m.cpp\n@@ -0,0 +1,3 @@\n+x\n+y\n+z\n");
  EXPECT_EQ(verdict_diff("m.cpp", "x\n", ""), "--- a/m.cpp\n+++ b/m.cpp\n@@ -1 +0,0 @@\n-x\n");
  // Absolute and relative spellings of one file give one header.
  EXPECT_EQ(verdict_diff((root_ / "w/./sub//f.cpp").string(), "a\n", "b\n"),
            verdict_diff("sub/f.cpp", "a\n", "b\n"));
  EXPECT_EQ(verdict_diff("sub/f.cpp", "a\n", "b\n").rfind("--- a/sub/f.cpp\n+++ b/sub/f.cpp\n", 0), 0u);
  // A change on the first line of a long file has no context above it.
  EXPECT_EQ(verdict_diff("m.cpp", lines(1, 20), "first\n" + lines(2, 20)),
            "--- a/m.cpp\n+++ b/m.cpp\n@@ -1,4 +1,4 @@\n-line1\n+first\n line2\n line3\n line4\n");
}

// A name never climbs with "..", which patch will not follow: a file in a sibling folder is named from the
// git work tree holding both, and a file outside every such folder by its absolute path.
TEST_F(VerdictDiffTest, NamesFromTheWorkTreeNeverWithDotDot) {
  using quorvane::engine::diff_name;
  EXPECT_EQ(diff_name("../o.cpp"), (root_ / "o.cpp").string().substr(1));
  fs::create_directories(root_ / "repo" / ".git");
  fs::create_directories(root_ / "repo" / "build");
  fs::current_path(root_ / "repo" / "build");
  struct Case {
    std::string path, name;
  } cases[] = {
      {"../src/x.cpp", "src/x.cpp"},
      {(root_ / "repo/src/x.cpp").string(), "src/x.cpp"},
      {"gen/y.cpp", "build/gen/y.cpp"},
      {"../../o.cpp", (root_ / "o.cpp").string().substr(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diff_name(c.path), c.name) << c.path;
    EXPECT_EQ(verdict_diff(c.path, "a\n", "b\n").rfind("--- a/" + c.name + "\n+++ b/" + c.name + "\n", 0),
              0u);
  }
}

// Outside a git work tree a codebase run names files from the current folder, where --apply-from will look
// for them, and else from its database's folder, when they lie under it.
TEST_F(VerdictDiffTest, OutsideAWorkTreeNamesFromTheDatabasesFolder) {
  using quorvane::engine::diff_name;
  fs::create_directories(root_ / "proj" / "build");
  fs::current_path(root_ / "proj" / "build");
  struct Case {
    std::string root, path, name;
  } cases[] = {
      {"..", "../src/x.cpp", "src/x.cpp"},
      {(root_ / "proj").string(), (root_ / "proj/src/x.cpp").string(), "src/x.cpp"},
      {"..", "gen/y.cpp", "gen/y.cpp"},  // under the current folder: named from there
      {".", "gen/y.cpp", "gen/y.cpp"},   // the database in the build folder: the current folder's name
      {".", "../src/x.cpp", (root_ / "proj/src/x.cpp").string().substr(1)},
      {"..", "../../o.cpp", (root_ / "o.cpp").string().substr(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_name(c.path, c.root), c.name) << c.root << " " << c.path;
  EXPECT_EQ(diff_name("../src/x.cpp"), (root_ / "proj/src/x.cpp").string().substr(1));  // a single file's
}

// The loop's texts have LF line ends; the diff takes the file's own, so that it applies to the file as it is.
TEST_F(VerdictDiffTest, TakesTheLineBreaksOfTheFileOnDisk) {
  write_file("c.cpp", "a\r\nb\r\nc\r\n");
  EXPECT_EQ(verdict_diff("c.cpp", "a\nb\nc\n", "a\nB\nc\n"),
            "--- a/c.cpp\n+++ b/c.cpp\n@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n");
  // A file that no longer holds the text the diff starts from gives the texts as they are.
  EXPECT_EQ(verdict_diff("c.cpp", "x\n", "y\n"), "--- a/c.cpp\n+++ b/c.cpp\n@@ -1 +1 @@\n-x\n+y\n");
  if (!util::find_executable("patch")) return;
  EXPECT_EQ(patched("c.cpp", "a\r\nb\r\nc\r\n", verdict_diff("c.cpp", "a\nb\nc\n", "a\nB\nc\n")),
            "a\r\nB\r\nc\r\n");
}

// Every diff applies with patch -p1 and reproduces the after text byte for byte.
TEST_F(VerdictDiffTest, AppliesWithPatch) {
  if (!util::find_executable("patch")) GTEST_SKIP() << "patch is not installed";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    int hunks;
  };
  const std::string base = lines(1, 30);
  auto change = [&](std::vector<int> at) {
    std::string out;
    for (int i = 1; i <= 30; ++i) {
      bool hit = false;
      for (int a : at) hit = hit || a == i;
      out += (hit ? "CHANGED" : "line") + std::to_string(i) + "\n";
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"empty to text", "", "int f();\nint g();\n", 1},
      {"text to empty", "int f();\nint g();\n", "", 1},
      {"no final line feed before", "a\nb\nc", "a\nb\nc\n", 1},
      {"no final line feed after", "a\nb\nc\n", "a\nb\nc", 1},
      {"no final line feed either side", "a\nb\nc", "a\nB\nc", 1},
      {"one line without line feed to empty", "only", "", 1},
      {"empty to one line without line feed", "", "only", 1},
      {"changes six lines apart", base, change({5, 12}), 1},
      {"changes seven lines apart", base, change({5, 13}), 2},
      {"first and last line", base, change({1, 30}), 2},
      {"carriage returns become line feeds", "a\r\nb\r\nc\r\n", "a\r\nb\nc\r\n", 1},
      {"lone carriage return kept inside a line", "a\rb\nc\n", "a\rB\nc\n", 1},
      {"form feed and vertical tab inside lines", "x\fy\n\v\n", "x\fz\n\v\n", 1},
      {"unicode separators inside lines",
       "a\xe2\x80\xa8"
       "b\nc\n",
       "a\xe2\x80\xa8"
       "B\nc\n",
       1},
      {"insert in the middle", base, lines(1, 15) + "new\n" + lines(16, 30), 1},
      {"delete a block", base, lines(1, 10) + lines(21, 30), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "src/unit.cpp";
    fs::remove(rel);  // the last case's file must lend no line breaks
    std::string diff = verdict_diff(rel, c.before, c.after);
    ASSERT_FALSE(diff.empty());
    EXPECT_EQ(count_hunks(diff), c.hunks) << diff;
    EXPECT_EQ(patched(rel, c.before, diff), c.after) << diff;
  }
}
