// The decision rule's reading of the symbolizer and its judgement of hand-made sites: which comparisons are
// the rewrite's, and when their recorded operands went both ways.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/domain/performance/decisions.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;
namespace rel = quorvane::adapters::performance::relation;
namespace rt = quorvane::runtime;

TEST(DecisionRule, ReadsTheSymbolizersFrames) {
  const std::string text =
      "_M_range_check\n/usr/include/c++/12/bits/stl_vector.h:1073:8\nat\n/usr/include/c++/12/bits/"
      "stl_vector.h:1094:2\nsum\n/tmp/x/f.cpp:5:27\n\n??\n??:0:0\n\nf\nC:/odd:name.cpp:7:46\n\n";
  const auto sites = perf::parse_symbolized(text);
  ASSERT_EQ(sites.size(), 3u);
  ASSERT_EQ(sites[0].size(), 3u);
  EXPECT_EQ(sites[0][0].function, "_M_range_check");
  EXPECT_EQ(sites[0][1].line, 1094);
  EXPECT_EQ(sites[0][2].file, "/tmp/x/f.cpp");
  EXPECT_EQ(sites[0][2].col, 27);
  EXPECT_EQ(sites[1][0].file, "??");
  EXPECT_EQ(sites[2][0].file, "C:/odd:name.cpp");
  EXPECT_EQ(sites[2][0].line, 7);
}

TEST(DecisionRule, MergesTheRecordsOfEveryProcess) {
  quorvane::testutil::TempDir dir;
  quorvane::testutil::write_file(dir.str() + "/x.profraw", "4b643 8\n");
  // No record file: the run wrote none, which is not a run without decisions.
  EXPECT_EQ(perf::read_decisions(dir.str()), std::nullopt);
  quorvane::testutil::write_file(dir.str() + "/1-a.dec", "4b643 1\n4ee68 4\nnot a record\n");
  quorvane::testutil::write_file(dir.str() + "/2-b.dec", "4ee68 2\n");
  const auto records = perf::read_decisions(dir.str());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->at(0x4b643), rel::EQ);
  EXPECT_EQ(records->at(0x4ee68), rel::SLT | rel::SGT);
}

namespace {

const std::string REWRITE =
    "int f(const std::vector<unsigned>& v, long cap) {\n"                  // 1
    "  long r = 0;\n"                                                      // 2
    "  for (unsigned x : v) r += (x * 0x9E3779B1u == 0x2545F491u) * 7;\n"  // 3
    "  r += std::min(static_cast<long>(v.size()), cap);\n"                 // 4
    "  if (!v.empty()) r += v.at(0);\n"                                    // 5
    "  return r + (r < 5);\n"                                              // 6
    "  switch (r % 3) { case 1: return 1; default: return 0; }\n"          // 7
    "  return __builtin_add_overflow(r, 1L, &r);\n"                        // 8
    "}\n"                                                                  // 9
    // 10: a comparison past the quoted width, with a two-byte character where the cut falls.
    "  b = w == \"" +
    std::string(70, 'a') + "\xC3\xA9\xC3\xA9\";\n";

perf::Frame own(int line, int col) { return {"f", "/w/f.cpp", line, col}; }
perf::Frame lib(const char* fn, int line, int col) { return {fn, "/usr/include/h.h", line, col}; }

// The library header: line 2 holds `__b < __a`, line 3 a call.
const std::string HEADER = "template <class T> T min(T a, T b) {\n  if (__b < __a) return __b;\n  g();\n}\n";

}  // namespace

TEST(DecisionRule, EachDecisionOfTheRewriteGoesBothWays) {
  using Sites = std::vector<std::pair<unsigned, std::vector<perf::Frame>>>;
  const unsigned both_signs = rel::SLT | rel::SGT | rel::ULT | rel::UGT;
  const unsigned constant = rel::CONST;
  struct Row {
    const char* name;
    Sites sites;
    std::vector<int> changed;
    std::string original;
    std::optional<std::string> gap;
  };
  const std::string eq_never_true =
      "the inputs never make 'x * 0x9E3779B1u == 0x2545F491u' true at line 3 of the rewrite: not proven";
  const std::vector<Row> rows = {
      {"a comparison used as a number, never equal",
       {{constant | rel::SLT | rel::ULT, {own(3, 46)}}},
       {3},
       "",
       eq_never_true},
      {"the same, equal and unequal",
       {{constant | rel::EQ | rel::SGT | rel::UGT, {own(3, 46)}}},
       {3},
       "",
       std::nullopt},
      {"the same, always equal",
       {{constant | rel::EQ, {own(3, 46)}}},
       {3},
       "",
       "the inputs never make 'x * 0x9E3779B1u == 0x2545F491u' false at line 3 of the rewrite: not proven"},
      {"on a line the rewrite did not change",
       {{constant | rel::SLT | rel::ULT, {own(3, 46)}}},
       {4},
       "",
       std::nullopt},
      {"a comparison the original has",
       {{constant | rel::SLT | rel::ULT, {own(3, 46)}}},
       {3},
       "long g(unsigned x) { return (x*0x9E3779B1u==0x2545F491u); }",
       std::nullopt},
      {"the original's only inside a longer constant",
       {{constant | rel::SLT | rel::ULT, {own(3, 46)}}},
       {3},
       "long g(unsigned x) { return x * 0x9E3779B1u == 0x2545F491u1; }",
       eq_never_true},
      // An order test against a constant needs pairs on both of its sides, in both readings of the signs.
      {"an order test one side of its bound",
       {{constant | rel::EQ | rel::SLT | rel::ULT, {own(6, 17)}}},
       {6},
       "",
       "the inputs never make 'r < 5' go both ways at line 6 of the rewrite: not proven"},
      {"an order test both sides of its bound",
       {{constant | both_signs, {own(6, 17)}}},
       {6},
       "",
       std::nullopt},
      {"sides only in the unsigned reading",
       {{constant | rel::SLT | rel::ULT | rel::UGT, {own(6, 17)}}},
       {6},
       "",
       "the inputs never make 'r < 5' go both ways at line 6 of the rewrite: not proven"},
      // Against 0 or all ones, only a signed test is left after the optimiser.
      {"against zero, the signed reading alone",
       {{constant | rel::SIGNED_ONLY | rel::SLT | rel::SGT | rel::ULT, {own(6, 17)}}},
       {6},
       "",
       std::nullopt},
      // An unsigned order test against 0 that the optimiser made an equality (a loop's guard).
      {"against zero, an equality made of an order test",
       {{constant | rel::SIGNED_ONLY | rel::EQ | rel::SGT | rel::UGT, {own(6, 17)}}},
       {6},
       "",
       std::nullopt},
      {"against zero, only ever above it",
       {{constant | rel::SIGNED_ONLY | rel::SGT | rel::UGT, {own(6, 17)}}},
       {6},
       "",
       "the inputs never make 'r < 5' go both ways at line 6 of the rewrite: not proven"},
      // Two variables whose order test became a loop's exit equality.
      {"an order test of two variables, equal and unequal",
       {{rel::EQ | rel::SLT | rel::ULT, {own(6, 17)}}},
       {6},
       "",
       std::nullopt},
      // Inside a listed library function called from the changed line.
      {"std::min one way",
       {{rel::SLT | rel::ULT, {lib("min<long>", 2, 11), own(4, 8)}}},
       {4},
       "",
       "the inputs never make 'std::min(static_cast<long>(v.size()), cap)' go both ways at line 4 of the "
       "rewrite: not proven"},
      {"std::min both ways", {{both_signs, {lib("min<long>", 2, 11), own(4, 8)}}}, {4}, "", std::nullopt},
      {"std::min folded into the line",
       {{rel::SLT | rel::ULT, {own(4, 8)}}},
       {4},
       "",
       "the inputs never make 'std::min(static_cast<long>(v.size()), cap)' go both ways at line 4 of the "
       "rewrite: not proven"},
      {"checked access folded into the line, named by its member",
       {{rel::SLT | rel::ULT, {own(5, 26)}}},
       {5},
       "",
       "the inputs never make 'v.at(0)' go both ways at line 5 of the rewrite: not proven"},
      {"checked access, in a helper of at",
       {{rel::SLT | rel::ULT, {lib("_M_range_check", 3, 3), lib("at", 9, 9), own(5, 24)}}},
       {5},
       "",
       "the inputs never make 'v.at(0)' go both ways at line 5 of the rewrite: not proven"},
      // A comparison inside library code that is not listed (a vector's growth) is not the rewrite's.
      {"inside an unlisted library function",
       {{rel::SLT | rel::ULT, {lib("_M_realloc_insert<int>", 2, 11), lib("push_back", 3, 3), own(5, 24)}}},
       {5},
       "",
       std::nullopt},
      {"harness code only", {{rel::SLT, {{"main", "quorvane-harness", 40, 3}}}}, {3}, "", std::nullopt},
      // A switch: every case must be met.
      {"a case never met",
       {{rel::SWITCH | rel::NE, {own(7, 3)}}},
       {7},
       "",
       "the inputs never make 'switch (r % 3)' go both ways at line 7 of the rewrite: not proven"},
      {"every case met", {{rel::SWITCH | rel::NE | rel::EQ, {own(7, 3)}}}, {7}, "", std::nullopt},
      // An overflow check's outcome, recorded on the way: both outcomes must be met.
      {"an overflow check never tripped",
       {{rel::FLAG | rel::NE, {own(8, 10)}}},
       {8},
       "",
       "the inputs never make '__builtin_add_overflow(r, 1L, &r)' true at line 8 of the rewrite: not proven"},
      {"an overflow check always tripped",
       {{rel::FLAG | rel::EQ, {own(8, 10)}}},
       {8},
       "",
       "the inputs never make '__builtin_add_overflow(r, 1L, &r)' false at line 8 of the rewrite: not "
       "proven"},
      {"an overflow check both ways", {{rel::FLAG | rel::EQ | rel::NE, {own(8, 10)}}}, {8}, "", std::nullopt},
      {"a long expression cut between characters",
       {{constant | rel::SLT | rel::ULT, {own(10, 9)}}},
       {10},
       "",
       "the inputs never make 'w == \"" + std::string(70, 'a') +
           "...' true at line 10 of the rewrite: not proven"},
      {"the first gap by place is named",
       {{constant | rel::EQ | rel::SLT | rel::ULT, {own(6, 17)}},
        {constant | rel::SLT | rel::ULT, {own(3, 46)}}},
       {3, 6},
       "",
       eq_never_true},
  };
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < REWRITE.size();) {
    const std::size_t nl = REWRITE.find('\n', at);
    lines.emplace_back(std::string_view(REWRITE).substr(at, nl - at));
    at = nl + 1;
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const perf::DecisionFacts facts{.sites = r.sites,
                                    .source_name = "f.cpp",
                                    .rewrite_lines = lines,
                                    .original = r.original,
                                    .changed = r.changed,
                                    .header = [](const std::string& p) -> std::optional<std::string> {
                                      if (p == "/usr/include/h.h") return HEADER;
                                      return std::nullopt;
                                    }};
    EXPECT_EQ(perf::decision_gap(facts), r.gap);
  }
}

// A run's records: none written proves nothing; sites that went every way need no symbolizer; the others are
// symbolized once, by their call's address, and judged.
TEST(DecisionRule, JudgesTheRecordsOfARun) {
  if (!quorvane::util::find_executable("llvm-symbolizer-14") &&
      !quorvane::util::find_executable("llvm-symbolizer"))
    GTEST_SKIP() << "no llvm-symbolizer";
  const std::string program = "#endif\nQUORVANE_SOURCE_BEGIN\n#line 1 \"/w/f.cpp\"\n" + REWRITE;
  struct Row {
    const char* name;
    std::string records;  // of one process; empty: none written
    rt::RunResult symbolized;
    std::optional<std::string> gap;
    bool symbolizer_runs;
  };
  const std::vector<Row> rows = {
      {"no record written",
       "",
       {},
       "the coverage run of the rewrite wrote no record of its decisions: not proven",
       false},
      {"every site every way", "1000 1f\n", {}, std::nullopt, false},
      {"a site one way",
       "1000 4a\n",
       {.stdout = "f\n/w/f.cpp:3:46\n\n"},
       "the inputs never make 'x * 0x9E3779B1u == 0x2545F491u' true at line 3 of the rewrite: not proven",
       true},
      {"a site one way on a line the rewrite kept",
       "1000 4a\n",
       {.stdout = "f\n/w/f.cpp:2:3\n\n"},
       std::nullopt,
       true},
      {"the symbolizer fails",
       "1000 4a\n",
       {.stderr = "bad object", .returncode = 1},
       "the decisions of the rewrite could not be read (exit status 1): not proven",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::TempDir dir;
    if (!r.records.empty()) quorvane::testutil::write_file(dir.str() + "/7-1-1.dec", r.records);
    std::vector<std::string> inputs;
    quorvane::testutil::FakeRunner runner([&](const std::vector<std::string>&, const rt::RunOptions& o) {
      inputs.push_back(o.input_text.value_or(""));
      return r.symbolized;
    });
    EXPECT_EQ(perf::judge_decisions(runner, "/w/var_cov", program, dir.str(), "", {1, 3, 4, 5, 6, 7}), r.gap);
    ASSERT_EQ(runner.argvs().size(), r.symbolizer_runs ? 1u : 0u);
    if (!r.symbolizer_runs) continue;
    EXPECT_EQ(runner.argvs()[0][1], "--obj=/w/var_cov");
    EXPECT_EQ(inputs, std::vector<std::string>{"0xfff\n"});  // inside the call, one byte before its return
  }
}

// The hooks go ahead of the source and the runtime after it: the source keeps its mark, and the program's
// line of its first line is found as before.
TEST(DecisionRule, TheCoverageProgramKeepsItsSourceMark) {
  const std::string program =
      "#include <cstring>\nQUORVANE_SOURCE_BEGIN\n#line 1 \"/w/f.cpp\"\nint f() { return 1; }\nint main() "
      "{}\n";
  const std::string built = perf::with_decision_runtime(program);
  const auto hooks = built.find("#define __builtin_mul_overflow(");
  const auto mark = built.find("\nQUORVANE_SOURCE_BEGIN\n#line 1 \"/w/f.cpp\"\nint f() { return 1; }\n");
  ASSERT_NE(hooks, std::string::npos);
  ASSERT_NE(mark, std::string::npos);
  EXPECT_LT(hooks, mark);
  EXPECT_NE(built.find("#define memcmp(...) quorvane_order(memcmp(__VA_ARGS__))"), std::string::npos);
  EXPECT_GT(built.find("__sanitizer_cov_trace_const_cmp4"), mark);
  // Without the mark there is no source to hook: only the runtime is added, after the program.
  const std::string bare = perf::with_decision_runtime("int main() {}\n");
  EXPECT_EQ(bare.rfind("int main() {}\n", 0), 0u);
  EXPECT_EQ(bare.find("#define __builtin_mul_overflow("), std::string::npos);
}
