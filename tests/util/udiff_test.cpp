#include "util/udiff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

using namespace quorvane::util;
namespace fs = std::filesystem;

namespace {

std::string numbered(int n, int changed_a = -1, int changed_b = -1) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += (i == changed_a || i == changed_b) ? "X" + std::to_string(i) + "\n" : "l" + std::to_string(i) + "\n";
  return s;
}

// Applies `diff` to a file holding `before` with patch -p1 and returns the patched text.
std::string apply_with_patch(const std::string& before, const std::string& diff) {
  quorvane::testutil::TempDir dir("qv-udiff-");
  quorvane::testutil::write_file(dir.path() / "f.txt", before);
  quorvane::testutil::write_file(dir.path() / "d.patch", diff);
  std::string cmd =
      "cd '" + dir.str() + "' && patch -p1 -s --no-backup-if-mismatch < d.patch >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return rc == 0 ? read_bytes(dir.path() / "f.txt") : "<patch failed>";
}

}  // namespace

TEST(Udiff, WorkedExample) {
  EXPECT_EQ(unified_diff("a\nb\nc\n", "a\nB\nc\n", "a/src/m.cpp", "b/src/m.cpp"),
            "--- a/src/m.cpp\n+++ b/src/m.cpp\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
}

TEST(Udiff, PathsThatCanHeadADiff) {
  EXPECT_TRUE(diff_safe_path("src/a b\u00e9.cpp"));
  for (const char* p : {"a.cpp\n+++ b/evil", "a\rb", "a\tb", "a\x7f"}) EXPECT_FALSE(diff_safe_path(p)) << p;
}

TEST(Udiff, EqualTextsGiveNothing) { EXPECT_EQ(unified_diff("x\n", "x\n", "a/f", "b/f"), ""); }

TEST(Udiff, RangesAtTheEdges) {
  EXPECT_EQ(unified_diff("", "a\nb\nc\n", "a/f", "b/f"), "--- a/f\n+++ b/f\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  EXPECT_EQ(unified_diff("a\n", "", "a/f", "b/f"), "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n");
  EXPECT_EQ(unified_diff("a\n", "a", "a/f", "b/f"),
            "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n");
}

TEST(Udiff, HunkSplitting) {
  // Changes at lines 2 and 9 are six unchanged lines apart: one hunk. At 2 and 10: seven apart, two hunks.
  auto one = unified_diff(numbered(20), numbered(20, 2, 9), "a/f", "b/f");
  auto two = unified_diff(numbered(20), numbered(20, 2, 10), "a/f", "b/f");
  auto count = [](const std::string& d) {
    std::size_t n = 0;
    for (std::size_t p = d.find("@@ -"); p != std::string::npos; p = d.find("@@ -", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(one), 1u);
  EXPECT_EQ(count(two), 2u);
  EXPECT_NE(unified_diff(numbered(20), numbered(20, 1), "a/f", "b/f").find("@@ -1,4 +1,4 @@"),
            std::string::npos);
}

TEST(Udiff, EveryDiffAppliesWithPatch) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "a\nb\nc\n"},
      {"a\nb\n", ""},
      {"a\nb", "a\nc"},
      {"a\nb", "a\nb\n"},
      {"a\nb\n", "a\nb"},
      {"a\r\nb\r\n", "a\nb\r\n"},
      {numbered(30), numbered(30, 3, 9)},
      {numbered(30), numbered(30, 3, 10)},
      {numbered(30), numbered(30, 1, 30)},
      {"x\ny\nz\n", "p\nq\n"},
      {"int f() {\n  return 1;\n}\n", "#include <vector>\nint f() {\n  return 2;\n}\n"},
      {numbered(200), numbered(200, 100) + "tail"},
  };
  for (const auto& c : cases) {
    auto d = unified_diff(c.before, c.after, "a/f.txt", "b/f.txt");
    EXPECT_EQ(apply_with_patch(c.before, d), c.after) << d;
  }
}

TEST(Udiff, RandomEditsApplyWithPatch) {
  // Seeded, so a failure is reproducible: small alphabets make many equal lines and ambiguous alignments.
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  auto random_text = [&] {
    std::string s;
    int lines = static_cast<int>(next() % 25);
    for (int i = 0; i < lines; ++i) s += std::string(1, static_cast<char>('a' + next() % 4)) + "\n";
    if (next() % 3 == 0 && !s.empty()) s.pop_back();
    return s;
  };
  for (int i = 0; i < 40; ++i) {
    std::string before = random_text(), after = random_text();
    auto d = unified_diff(before, after, "a/f.txt", "b/f.txt");
    ASSERT_EQ(apply_with_patch(before, d), after) << "before:\n"
                                                  << before << "\nafter:\n"
                                                  << after << "\n"
                                                  << d;
  }
}

TEST(Udiff, ThousandsOfScatteredEditsApplyWithPatch) {
  // An edit distance in the thousands walks the search trace far back; every other line of 1500 changes.
  std::string before, after;
  for (int i = 0; i < 1500; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i % 2 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  auto d = unified_diff(before, after, "a/f.txt", "b/f.txt");
  EXPECT_EQ(apply_with_patch(before, d), after);
  EXPECT_EQ(d.find("\n@@", d.find("@@") + 2), std::string::npos);  // one hunk: no equal run longer than six
}

TEST(Udiff, LargeScatteredEditIsMinimal) {
  // 20,000 distinct lines with deletions, insertions and replacements at scattered places. With distinct
  // lines a shortest edit removes exactly the deleted and replaced lines and adds exactly the inserted and
  // replaced ones; a diff that gave up on the middle would remove and re-add everything.
  constexpr int LINES = 20000;
  unsigned seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  std::string before, after;
  std::size_t deleted = 0, inserted = 0, replaced = 0;
  for (int i = 0; i < LINES; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    before += line;
    switch (next() % 8) {
      case 0:
        ++deleted;
        break;
      case 1:
        after += line + "new " + std::to_string(i) + "\n", ++inserted;
        break;
      case 2:
        after += "LINE " + std::to_string(i) + "\n", ++replaced;
        break;
      default:
        after += line;
    }
  }
  const std::string d = unified_diff(before, after, "a/f.txt", "b/f.txt");
  std::size_t minus = 0, plus = 0;
  for (std::size_t at = d.find('\n') + 1; at < d.size(); at = d.find('\n', at) + 1) {
    if (d.compare(at, 4, "+++ ") == 0) continue;
    if (d[at] == '-') ++minus;
    if (d[at] == '+') ++plus;
  }
  EXPECT_EQ(minus, deleted + replaced);
  EXPECT_EQ(plus, inserted + replaced);
  EXPECT_EQ(apply_with_patch(before, d), after);

  // The benchmark's case: every other line changed, one hunk of 30,000 lines under the three header lines.
  std::string every_other;
  for (int i = 0; i < LINES; ++i) every_other += (i % 2 ? "LINE " : "line ") + std::to_string(i) + "\n";
  const std::string e = unified_diff(before, every_other, "a/f", "b/f");
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 3 + LINES / 2 * 3);
}

TEST(Udiff, MatchingLinesAreIncreasingAndEqual) {
  std::vector<std::string_view> a = {"x", "a", "b", "x", "c", "a"}, b = {"a", "x", "b", "c", "x", "a", "y"};
  auto m = matching_lines(a, b);
  for (std::size_t k = 0; k < m.size(); ++k) {
    EXPECT_EQ(a[m[k].first], b[m[k].second]);
    if (k > 0) {
      EXPECT_TRUE(m[k].first > m[k - 1].first && m[k].second > m[k - 1].second);
    }
  }
  EXPECT_EQ(m.size(), 4u);  // a longest common subsequence: a b c a, or x b c a ...
}
