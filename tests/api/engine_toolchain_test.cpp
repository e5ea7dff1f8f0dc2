/*
 * Runs the engine end to end on real files, with a real C++ compiler and the "rules" model. The
 * fixture makes a temporary directory current for each test, so sources, compile database and
 * ledger are reached by relative paths. The single-file tests ask for the result to be applied and
 * then compare the file with the verdicts; the database test optimizes two units in parallel and
 * expects its source unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/engine.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace quorvane::api {
namespace {

using namespace quorvane::engine;

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

constexpr const char* GROWTH = R"(#include <vector>

std::vector<int> squares(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i * i);
  return v;
}
)";

// The demo sample, byte for byte: ten lines, each ending in a line feed.
constexpr const char* DEMO = R"(// Example target for QUORVANE — the canonical reserve() case.
#include <vector>
#include <cstddef>

std::vector<int> build_histogram(std::size_t n) {
    std::vector<int> out;                       // no reserve() → reallocates ~log2(n)×
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<int>(i * 2));
    return out;
}
)";

class RealAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Either compiler name is enough. The skip returns from SetUp at once, so old_ stays empty and
    // the directory is not changed.
    if (!util::find_executable("c++") && !util::find_executable("g++")) GTEST_SKIP() << "no C++ compiler";
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped, and changing to an empty path would throw.
    // Going back here also leaves dir_ before its destructor runs.
    if (!old_.empty()) fs::current_path(old_);
  }
  Config rules() {
    Config c;
    c.model = "rules";
    return c;
  }
  testutil::TempDir dir_;
  fs::path old_;
};

TEST_F(RealAdapters, RulesModelRunsTheWholeLoopOnOneFile) {
  write_file("squares.cpp", GROWTH);
  Engine engine(rules());
  auto verdicts = engine.optimize("squares.cpp", Apply::yes).verdicts;
  ASSERT_FALSE(verdicts.empty());
  // Acceptance is not required, only agreement: the file must differ if some verdict was accepted
  // and must be untouched if none was.
  const bool accepted =
      std::any_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.accepted; });
  if (accepted)
    EXPECT_NE(read_file("squares.cpp"), GROWTH);
  else
    EXPECT_EQ(read_file("squares.cpp"), GROWTH);
  EXPECT_TRUE(fs::exists("ledger.jsonl"));
}

// Also as a file saved "UTF-8 with signature": the mark is no part of what the harness builds, and the file
// keeps it as its first bytes.
TEST_F(RealAdapters, TheDemoSampleIsAcceptedAndWritten) {
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(mark.empty() ? "plain" : "with a byte-order mark");
    write_file("demo.cpp", mark + DEMO);
    // Each pass rewrites the file and builds a new engine, so the second starts from the
    // unoptimized sample.
    Engine engine(rules());
    const auto verdicts = engine.optimize("demo.cpp", Apply::yes).verdicts;
    const auto hit =
        std::find_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.accepted; });
    // The message tests for an empty list first, because front() on an empty vector is undefined.
    ASSERT_NE(hit, verdicts.end()) << (verdicts.empty() ? "no verdict" : verdicts.front().reason);
    EXPECT_TRUE(hit->applied);
    const std::string now = read_file("demo.cpp");
    EXPECT_NE(now, mark + DEMO);
    EXPECT_NE(now.find(".reserve("), std::string::npos) << now;
    // The rest of the file is kept: the comment with its non-ASCII characters and the final line feed.
    EXPECT_EQ(now.rfind(mark + "// Example target for QUORVANE — the canonical reserve() case.\n", 0), 0u);
    EXPECT_EQ(now.back(), '\n');
  }
}

TEST_F(RealAdapters, TwoUnitDatabase) {
  write_file("a.cpp", GROWTH);
  write_file("b.cpp", "int twice(int x) { return 2 * x; }\n");
  // Both entries name this directory, against which their relative file names resolve.
  const std::string d = dir_.str();
  write_file("compile_commands.json",
             "[{\"directory\": \"" + d +
                 "\", \"file\": \"a.cpp\", \"arguments\": [\"c++\", \"-O2\", \"-c\", "
                 "\"a.cpp\"]},\n {\"directory\": \"" +
                 d +
                 "\", \"file\": \"b.cpp\", \"arguments\": [\"c++\", \"-O2\", \"-c\", "
                 "\"b.cpp\"]}]\n");
  Engine engine(rules());
  std::vector<int> seen;
  auto rows = engine.optimize_codebase(
      d, {.jobs = 2, .on_done = [&](int i, int, const CodebaseRow&) { seen.push_back(i); }});
  ASSERT_EQ(rows.size(), 2u);
  // With two jobs either unit may finish first, so the number passed to on_done must count
  // finished rows, not name a unit.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // The error is dereferenced only when the expectation fails, which is when it holds a value.
  for (const auto& r : rows) EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(read_file("a.cpp"), GROWTH);
}

}  // namespace
}  // namespace quorvane::api
