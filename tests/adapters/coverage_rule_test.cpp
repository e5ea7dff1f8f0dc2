// The coverage rule's reading of a diff and of a coverage export, on small hand-made exports in the layout
// llvm-cov export -format=text writes.
#include <gtest/gtest.h>

#include "adapters/domain/performance/coverage.hpp"
#include "adapters/domain/performance/harness/harness.hpp"

namespace perf = quorvane::adapters::performance;
using quorvane::util::Json;

TEST(CoverageRule, ChangedLinesOfTheRewrite) {
  struct Row {
    const char* name;
    std::string before, after;
    std::vector<int> changed;
  };
  const std::vector<Row> rows = {
      {"same text", "a\nb\nc\n", "a\nb\nc\n", {}},
      {"one line added", "a\nb\nc\n", "a\nx\nb\nc\n", {2}},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", {2}},
      {"lines removed only", "a\nb\nc\n", "a\nc\n", {}},
      {"line ends of another convention count as the same", "a\r\nb\r\n", "a\nb\nz\n", {3}},
      {"a line moved counts where it lands", "a\nb\nc\nd\n", "b\nc\nd\na\n", {4}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(perf::changed_lines(r.before, r.after), r.changed);
  }
}

TEST(CoverageRule, SourceLinesOfTheHarnessProgram) {
  const std::string src = "#include <vector>\nlong f(const std::vector<int>& v) { return (long)v.size(); }\n";
  const auto program = perf::harness::make_program(src, "f");
  ASSERT_TRUE(program);
  const auto first = perf::source_first_line(*program);
  ASSERT_TRUE(first);
  // Line 2 of the source is that line of the program.
  std::size_t at = 0;
  for (int i = 1; i < *first + 1; ++i) at = program->find('\n', at) + 1;
  EXPECT_EQ(program->substr(at, program->find('\n', at) - at),
            "long f(const std::vector<int>& v) { return (long)v.size(); }");
  EXPECT_FALSE(perf::source_first_line("int main() {}\n"));
}

namespace {

// A program whose source starts at line 3: two lines of harness before it.
const std::string PROGRAM =
    "#endif\n"
    "QUORVANE_SOURCE_BEGIN\n"
    "#line 1 \"f.cpp\"\n"
    "int f(int x) {\n"       // source 1, program 4
    "  if (x == 1337) {\n"   // source 2, program 5
    "    x = 0;\n"           // source 3, program 6
    "  }\n"                  // source 4, program 7
    "  return x; // done\n"  // source 5, program 8
    "}\n";                   // source 6, program 9

Json file_of(Json segments, Json branches, const std::string& name = "/c/abc.cpp") {
  return Json{
      {"data", Json::array({Json{{"files", Json::array({Json{{"filename", name},
                                                             {"segments", std::move(segments)},
                                                             {"branches", std::move(branches)}}})}}})}};
}

// Segments of the function above: the body ran twice; the block of the `if` (program lines 5 to 7) never.
Json segments(long long block_count) {
  return Json::array({Json::array({4, 14, 2, true, true, false}), Json::array({5, 7, 2, true, true, false}),
                      Json::array({5, 16, 2, true, false, false}), Json::array({5, 17, 0, true, false, true}),
                      Json::array({5, 18, block_count, true, true, false}),
                      Json::array({7, 4, 2, true, false, false}),
                      Json::array({9, 2, 0, false, false, false})});
}

Json branch(long long taken, long long not_taken, int line = 5) {
  return Json::array({Json::array({line, 7, line, 16, taken, not_taken, 0, 0, 4})});
}

}  // namespace

TEST(CoverageRule, WhatTheExportShowsOfTheChangedLines) {
  struct Row {
    const char* name;
    Json exported;
    std::vector<int> changed;  // source lines
    std::optional<std::string> gap;
    std::string original = "";  // the source before the rewrite
  };
  const std::vector<Row> rows = {
      {"all ran, both ways", file_of(segments(1), branch(1, 1)), {2, 3, 4, 5}, std::nullopt},
      {"a branch never taken",
       file_of(segments(0), branch(0, 2)),
       {2},
       "the inputs never take the branch at line 2 of the rewrite: not proven"},
      {"a branch always taken",
       file_of(segments(2), branch(2, 0)),
       {2},
       "the inputs always take the branch at line 2 of the rewrite: not proven"},
      {"code in a block never run",
       file_of(segments(0), branch(0, 2)),
       {3},
       "the inputs never reach the code at line 3 of the rewrite: not proven"},
      // Judged as in the original: the new line ran, the untouched branch is not the rewrite's.
      {"only unchanged lines miss", file_of(segments(0), branch(0, 2)), {5}, std::nullopt},
      // A closing brace of a block never run holds no code of its own.
      {"a brace alone in a block never run", file_of(segments(0), branch(0, 2)), {4}, std::nullopt},
      // A condition the compiler folded counts neither way.
      {"a folded condition", file_of(segments(1), branch(0, 0)), {2}, std::nullopt},
      {"the first missed line is named",
       file_of(segments(0), branch(0, 2)),
       {5, 3, 4},
       "the inputs never reach the code at line 3 of the rewrite: not proven"},
      // Instantiations of one template list the condition each: their counts add up.
      {"instantiations add up",
       file_of(segments(1), Json::array({branch(1, 0)[0], branch(0, 1)[0]})),
       {2},
       std::nullopt},
      // The original's own condition on a changed line: its inputs have the same blind spot.
      {"a condition the original has too",
       file_of(segments(2), branch(2, 0)),
       {2},
       std::nullopt,
       "int g(int y);\nint f(int x) {\n  while (x==1337) x = g(x);\n  return x;\n}\n"},
      {"the original holds it only inside longer names and numbers",
       file_of(segments(2), branch(2, 0)),
       {2},
       "the inputs always take the branch at line 2 of the rewrite: not proven",
       "int f(int x) { if (xx == 13370 || x == 13371) x = 0; return x; }\n"},
      {"an export of other files only",
       file_of(segments(1), branch(1, 1), "/usr/include/x.h"),
       {2},
       "the coverage run of the rewrite counted none of its lines: not proven"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<int> changed = r.changed;
    std::sort(changed.begin(), changed.end());
    const perf::CoverageFacts facts{.exported = &r.exported,
                                    .program = PROGRAM,
                                    .file_names = {"abc.cpp"},
                                    .changed = changed,
                                    .original = r.original};
    EXPECT_EQ(perf::coverage_gap(facts), r.gap);
  }
}
