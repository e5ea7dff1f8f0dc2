// Several accepted changes of one file, made each against the unchanged file and two of them adding the same
// include, carried to a tree by every route a peer takes: the export with git apply and patch, --apply-from,
// and the patch series in numeric order. Each route must give what an applying run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/verdict_diff.hpp"
#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/capture_streams.hpp"
#include "surfaces/cli/actions.hpp"
#include "surfaces/patches.hpp"
#include "surfaces/surfaces_support.hpp"
#include "util/newlines.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"
#include "util/udiff.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;

const std::string HOT =
    "#include <map>\n#include <string>\n#include <vector>\n\n"
    "std::vector<int> fill(int n) {\n  std::vector<int> v;\n  for (int i = 0; i < n; ++i) v.push_back(i);\n"
    "  return v;\n}\n\n"
    "int first(const std::map<int, int>& m1) {\n  return m1.count(1);\n}\n\n"
    "std::vector<int> more(int n) {\n  std::vector<int> w;\n  for (int i = 0; i < n; ++i) w.push_back(i);\n"
    "  return w;\n}\n\n"
    "int second(const std::map<int, int>& m2) {\n  return m2.count(2);\n}\n\n"
    "std::string text(int n) {\n  std::string s;\n  for (int i = 0; i < n; ++i) s += 'x';\n  return s;\n}\n";

std::string replaced(std::string t, const std::string& from, const std::string& to) {
  t.replace(t.find(from), from.size(), to);
  return t;
}

std::string with_include(const std::string& t) {
  if (t.find("#include <unordered_map>\n") != std::string::npos) return t;
  return replaced(t, "#include <vector>\n", "#include <unordered_map>\n#include <vector>\n");
}

// The five rewrites, as each transform makes them on whatever text it is given; and their speedups.
const std::vector<std::function<std::string(const std::string&)>> REWRITES{
    [](const std::string& t) {
      return replaced(t, "  std::vector<int> v;\n", "  std::vector<int> v;\n  v.reserve(n);\n");
    },
    [](const std::string& t) {
      return replaced(with_include(t), "std::map<int, int>& m1", "std::unordered_map<int, int>& m1");
    },
    [](const std::string& t) {
      return replaced(t, "  std::vector<int> w;\n", "  std::vector<int> w;\n  w.reserve(n);\n");
    },
    [](const std::string& t) {
      return replaced(with_include(t), "std::map<int, int>& m2", "std::unordered_map<int, int>& m2");
    },
    [](const std::string& t) {
      return replaced(t, "  std::string s;\n", "  std::string s;\n  s.reserve(n);\n");
    },
};
const double DELTAS[] = {90.0, 37.9, 86.7, 52.6, 75.8};
const char* const NAMES[] = {"reserve_before_pushback", "map_to_unordered_map", "reserve_before_pushback",
                             "map_to_unordered_map", "reserve_string"};

std::string crlf(const std::string& t) { return util::replace_all(t, "\n", "\r\n"); }

class MergedChangesTest : public testutil::ScratchHomeTest {
 protected:
  void SetUp() override {
    ScratchHomeTest::SetUp();
    for (const char* tool : {"patch", "git"})
      if (!util::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
    fs::create_directories(dir_ / "proj" / "src");
    fs::current_path(dir_ / "proj");
  }

  // The verdicts of a run that did not write: every diff made against the file as it is, by the loop's own
  // diff (which takes the file's line breaks).
  std::vector<api::CodebaseRow> run_on(const std::string& bytes) {
    testutil::write_file("src/hot.cpp", bytes);
    const std::string text = util::universal_newlines(bytes);
    std::vector<engine::Verdict> verdicts;
    for (std::size_t k = 0; k < REWRITES.size(); ++k) {
      engine::Verdict v{.accepted = true,
                        .candidate = testutil::candidate(NAMES[k], "f"),
                        .correctness = testutil::rung(3),
                        .performance = testutil::perf(1.0, DELTAS[k])};
      v.udiff = engine::verdict_diff("src/hot.cpp", text, REWRITES[k](text));
      v.diff = v.udiff;
      verdicts.push_back(std::move(v));
    }
    return {{.file = "src/hot.cpp", .verdicts = std::move(verdicts)}};
  }

  // Runs argv in `dir`; true on exit status 0.
  static bool ran(const std::vector<std::string>& argv, const fs::path& dir) {
    auto r = util::run_process(argv, {.cwd = dir.string(), .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.returncode, 0) << r.out << r.err;
    return r.returncode == 0;
  }
};

TEST_F(MergedChangesTest, EveryRouteGivesWhatAnApplyingRunWrites) {
  std::string applied = HOT;  // an applying run: each rewrite on the file as the one before left it
  for (const auto& r : REWRITES) applied = r(applied);
  ASSERT_EQ(applied.find("#include <unordered_map>"), applied.rfind("#include <unordered_map>"));

  struct Route {
    std::string name;
    // Carries the run's changes into a fresh copy of the unchanged tree at `work`.
    std::function<void(const std::vector<api::CodebaseRow>&, const fs::path& work)> carry;
  } routes[] = {
      {"export, git apply",
       [](const auto& rows, const fs::path& work) {
         testutil::CaptureStreams cap;
         ASSERT_EQ(export_diffs(rows, "../set.diff"), 0);
         ASSERT_TRUE(ran({"git", "apply", "--check", "-p1", "../set.diff"}, work));
         ASSERT_TRUE(ran({"git", "apply", "-p1", "../set.diff"}, work));
       }},
      {"export, patch",
       [](const auto& rows, const fs::path& work) {
         testutil::CaptureStreams cap;
         ASSERT_EQ(export_diffs(rows, "../set.diff"), 0);
         ASSERT_TRUE(ran({"patch", "-p1", "--batch", "-i", "../set.diff"}, work));
       }},
      {"export, --apply-from",
       [](const auto& rows, const fs::path& work) {
         testutil::CaptureStreams cap;
         ASSERT_EQ(export_diffs(rows, "../set.diff"), 0);
         const fs::path back = fs::current_path();
         fs::current_path(work);
         EXPECT_EQ(apply_from("../set.diff"), 0) << cap.err();
         fs::current_path(back);
       }},
      {"series in numeric order, git apply",
       [](const auto& rows, const fs::path& work) {
         testutil::CaptureStreams cap;
         emit_patch_series(rows, "../series");
         std::vector<fs::path> series;
         for (const auto& e : fs::directory_iterator("../series"))
           if (e.path().extension() == ".patch") series.push_back(fs::absolute(e.path()));
         std::sort(series.begin(), series.end());
         ASSERT_EQ(series.size(), 5u);
         for (const auto& p : series) ASSERT_TRUE(ran({"git", "apply", "-p1", p.string()}, work)) << p;
         const std::string report = testutil::read_file("../series/REPORT.md");
         // Ranked as the report says: by measured speedup.
         EXPECT_LT(report.find("+90.0%"), report.find("+86.7%"));
         EXPECT_LT(report.find("+86.7%"), report.find("+75.8%"));
         EXPECT_LT(report.find("+75.8%"), report.find("+52.6%"));
         EXPECT_LT(report.find("+52.6%"), report.find("+37.9%"));
       }},
  };
  for (const bool windows : {false, true}) {
    const std::string before = windows ? crlf(HOT) : HOT, after = windows ? crlf(applied) : applied;
    for (const auto& route : routes) {
      SCOPED_TRACE(route.name + (windows ? " (CR LF)" : " (LF)"));
      const auto rows = run_on(before);
      for (const auto& v : rows[0].verdicts)
        if (windows) {
          EXPECT_NE(v.udiff.find("\r\n"), std::string::npos);
        }
      const fs::path work = dir_ / "work";
      fs::remove_all(work);
      testutil::write_file(work / "src" / "hot.cpp", before);
      route.carry(rows, work);
      EXPECT_EQ(testutil::read_file(work / "src" / "hot.cpp"), after);
      EXPECT_EQ(testutil::read_file("src/hot.cpp"), before);  // the run's own tree is left alone
    }
  }
}

}  // namespace
}  // namespace quorvane::surfaces::cli
