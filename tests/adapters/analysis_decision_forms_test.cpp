// Which decisions of a rewrite are the original's, read as the compiler reads both sources: renames,
// parentheses, alternative tokens and folded constants keep a decision the original's; another operand,
// operator or constant makes it the rewrite's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/language/cpp/analysis/decision_forms.hpp"

namespace {

// Line and column (1-based) of the first `needle` in `text`.
std::pair<unsigned, unsigned> place_of(const std::string& text, const std::string& needle) {
  // The first match is taken, so a row's needle must not occur earlier in its text: `LESS(n`
  // passes over the macro's definition, which reads `LESS(a`.
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  // The search for the preceding line feed starts one byte before the match, so the match cannot
  // be its own line start. At offset 0 the subtraction would wrap to npos and search from the end
  // of the text.
  const std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t col0 = line_start == std::string::npos ? at : at - line_start - 1;
  return {static_cast<unsigned>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n') + 1),
          static_cast<unsigned>(col0 + 1)};
}

}  // namespace

// Each row pairs an original with its rewrite and asks about one place in the rewrite, given
// either as a point or as an extent.
TEST(KeptDecisions, TheCompilersReadingOfBothSources) {
  struct Row {
    const char* name;
    std::string original, rewrite;
    std::string at;    // where the rewrite's decision stands: its operator, or a call's name
    std::string over;  // instead: the whole condition, by its extent
    // True means the decision is the original's, false that it is the rewrite's, and nullopt that
    // no decision was read there. Comparing whole optionals keeps the last two apart, so false
    // does not pass for nullopt.
    std::optional<bool> kept;
  };
  // Put before both sources of a row that uses std::min or std::vector. Positions are looked up in
  // the full text, so these two lines count towards the line number.
  const std::string min = "#include <algorithm>\n#include <vector>\n";
  // The rows expecting true change spelling or surroundings but not what is compared; those
  // expecting false change an operand, operator, constant or argument. In "the same text on
  // another local" `nd < 9` stands in both sources, yet the rewrite's nd is no longer the local
  // that is added to, so matching text alone is not enough.
  const Row rows[] = {
      {"a guard on a renamed parameter", "int f(int n) {\n  return n < 9 ? 1 : 0;\n}\n",
       "int f(int nd) {\n  return nd < 9 ? 1 : 0;\n}\n", "< 9", "", true},
      {"a loop bound on a renamed local",
       "int f(int n) { int s = 0; for (int i = 0; i < n; ++i) s += i; return s; }\n",
       "int f(int n) { int s = 0;\n  for (int k = 0; k < n; ++k) s += k;\n  return s; }\n", "< n", "", true},
      {"parentheses, an alternative token and a folded constant", "bool f(int n) { return n != 1000000; }\n",
       "bool f(int n) {\n  return (n) not_eq 1000 * 1000;\n}\n", "not_eq", "", true},
      {"an enumerator for its value", "enum { LIMIT = 9 };\nbool f(int n) { return n < LIMIT; }\n",
       "bool f(int n) { return n < 9; }\n", "< 9", "", true},
      {"a kept condition by its extent", "int f(int n) { if (n < 9) return 1; return 0; }\n",
       "int f(int m) {\n  if (m < 9) return 1;\n  return 0;\n}\n", "", "m < 9", true},
      {"a call kept with a renamed argument", min + "long f(long n) { return std::min(n, 100L); }\n",
       min + "long f(long m) {\n  return std::min(m, 100L);\n}\n", "min(", "", true},
      {"a loop's element renamed, with a local added before the guard's",
       min + "int f(const std::vector<int>& v) { int best = 0; for (int x : v) if (x > best) best = x; "
             "return best; }\n",
       min + "int f(const std::vector<int>& v) {\n  const auto n = v.size(); int best = 0;\n"
             "  for (int e : v) if (e > best) best = e;\n  return best + 0 * static_cast<int>(n);\n}\n",
       "> best", "", true},
      {"another parameter", "bool f(int a, int b) { return a < 9 || b > 0; }\n",
       "bool f(int a, int b) {\n  return b < 9 || b > 0;\n}\n", "< 9", "", false},
      {"another operator", "bool f(int n) { return n < 9; }\n", "bool f(int n) {\n  return n <= 9;\n}\n",
       "<= 9", "", false},
      {"another constant", "bool f(int n) { return n < 9; }\n", "bool f(int n) {\n  return n < 10;\n}\n",
       "< 10", "", false},
      {"the same text on another local", "int f(int x) { int nd = 0; if (nd < 9) nd += x; return nd; }\n",
       "int f(int x) {\n  int c = 0; int nd = 0;\n  if (nd < 9) c += x;\n  return c;\n}\n", "< 9", "", false},
      {"another global", "int g, h;\nbool f(int n) { return n < g; }\n",
       "int g, h;\nbool f(int n) {\n  return n < h;\n}\n", "< h", "", false},
      {"a member call on another index", min + "int f(const std::vector<int>& v) { return v.at(0); }\n",
       min + "int f(const std::vector<int>& v) {\n  return v.at(1);\n}\n", "at(1", "", false},
      {"a condition by its extent on another parameter",
       "int f(int n, int k) { if (n < 9) return 1; return k; }\n",
       "int f(int n, int k) {\n  if (k < 9) return 1;\n  return k;\n}\n", "", "k < 9", false},
      // A macro's operator is not read: the caller falls back to the text.
      {"a comparison out of a macro", "bool f(int n) { return n < 9; }\n",
       "#define LESS(a, b) ((a) < (b))\nbool f(int n) {\n  return LESS(n, 9);\n}\n", "LESS(n", "",
       std::nullopt},
      {"no decision there", "int f(int n) { return n; }\n", "int f(int n) {\n  return n + 1;\n}\n", "+ 1", "",
       std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Built afresh for each row, so no answer can carry over from another pair of sources.
    const quorvane::adapters::cpp::analysis::KeptDecisions kept(r.original, r.rewrite, {});
    // A row fills exactly one of `at` and `over`, and that picks the query.
    if (r.over.empty()) {
      const auto [line, col] = place_of(r.rewrite, r.at);
      EXPECT_EQ(kept.kept_at(line, col), r.kept);
    } else {
      const auto [line, col] = place_of(r.rewrite, r.over);
      // The end column is one past the last character: `m < 9` starts at column 7 and has 5
      // characters, so the extent runs from 7 to 12. Start and end share a line because no `over`
      // text contains a line feed.
      EXPECT_EQ(kept.kept_over(line, col, line, col + static_cast<unsigned>(r.over.size())), r.kept);
    }
  }
}
