// A two-round run on one file: its series, applied in numeric order by patch and by git, rebuilds the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/patches.hpp"
#include "util/proc.hpp"
#include "util/udiff.hpp"

namespace quorvane::surfaces::patches {
namespace {

namespace fs = std::filesystem;

// Rebuilds a file by applying an emitted series with real command-line tools, instead of comparing
// patch text. Two verdicts, each diffed from the text the previous one left, go through
// emit_patches while the disk holds the final version. The patches are then sorted by name and
// applied in turn to a fresh copy of the original, once per tool. Equality with the final text at
// the end shows that numbering, paths and context lines fit together.
engine::Verdict round(const std::string& transform, double delta, const std::string& before,
                      const std::string& after) {
  engine::Verdict v;
  v.accepted = true;
  v.candidate = fakes::make_candidate(std::make_shared<fakes::FakeTransform>(transform));
  engine::PerfVerdict perf;
  perf.vector = engine::Objectives{{"p50_delta_pct", delta}};
  v.performance = perf;
  v.udiff = util::unified_diff(before, after, "a/src/stats.cpp", "b/src/stats.cpp");
  // Marks the change as written to disk by the run, which makes the series keep run order within
  // the file.
  v.applied = true;
  return v;
}

TEST(PatchSeries, AppliedInNumericOrderGivesTheRewrittenFile) {
  const std::string v0 =
      "#include <vector>\n#include <map>\n\nstd::vector<int> f(int n) {\n  std::vector<int> v;\n"
      "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n\nint g(const std::map<int, int>& m) "
      "{\n"
      "  return m.size();\n}\n";
  std::string v1 = v0;
  // A replace of length zero inserts: the reserve line goes in just before the loop.
  v1.replace(v1.find("  for"), 0, "  v.reserve(n);\n");
  std::string v2 = v1;
  // The search uses the whole parameter text to find the signature, but just the length of
  // std::map is replaced, so the template arguments stay.
  v2.replace(v2.find("std::map<int, int>& m"), std::string("std::map").size(), "std::unordered_map");
  v2.replace(v2.find("#include <map>"), std::string("#include <map>").size(), "#include <unordered_map>");
  // The second round measured faster, so it ranks first by speed; the series keeps the run order, since
  // the run wrote the first change before it made the second.
  std::vector<engine::Verdict> verdicts{round("reserve_before_pushback", 5.0, v0, v1),
                                        round("map_to_unordered_map", 20.0, v1, v2)};
  testutil::TempDir tmp;
  testutil::CwdScope cwd(tmp.path());
  testutil::write_file("src/stats.cpp", v2);  // as the run left it
  auto emitted = emit_patches(verdicts, (tmp.path() / "series").string(), "src/stats.cpp");
  ASSERT_EQ(emitted.patch_count, 2);

  std::vector<fs::path> series;
  for (const auto& e : fs::directory_iterator(tmp.path() / "series"))
    if (e.path().extension() == ".patch") series.push_back(e.path());
  // Ranks are zero-padded, so sorting by name gives numeric order here.
  std::sort(series.begin(), series.end());
  ASSERT_EQ(series.size(), 2u);
  // The change with a gain of 5 comes before the one with 20. The other way round, the second diff
  // would be applied to text it was not made from.
  EXPECT_EQ(series[0].filename(), "0001-reserve_before_pushback-stats_cpp.patch");

  struct Tool {
    std::string name;
    std::function<std::vector<std::string>(const fs::path&)> argv;
  } tools[] = {
      {"patch",
       [](const fs::path& p) {
         return std::vector<std::string>{"patch", "-p1", "-i", p.string()};
       }},
      {"git",
       [](const fs::path& p) {
         return std::vector<std::string>{"git", "apply", "-p1", p.string()};
       }},
  };
  for (const auto& tool : tools) {
    if (!util::find_executable(tool.name)) {
      // A missing tool fails the test instead of skipping it, and the loop still tries the other
      // one.
      ADD_FAILURE() << tool.name << " is not on PATH";
      continue;
    }
    fs::path work = tmp.path() / ("work-" + tool.name);
    // Each tool gets its own tree starting from v0, so one tool's result cannot help the other.
    testutil::write_file(work / "src" / "stats.cpp", v0);
    for (const auto& p : series) {
      // Running inside the work folder with -p1 strips the a/ prefix, so the patch finds
      // src/stats.cpp there.
      auto r = util::run_process(tool.argv(p), {.cwd = work.string(), .timeout = std::chrono::seconds(30)});
      EXPECT_EQ(r.returncode, 0) << tool.name << " " << p << ": " << r.out << r.err;
    }
    EXPECT_EQ(testutil::read_file(work / "src" / "stats.cpp"), v2) << tool.name;
  }
}

}  // namespace
}  // namespace quorvane::surfaces::patches
