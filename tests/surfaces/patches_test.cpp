// The patch series: names, ranking, run order within a file and the report's exact text.
#include "surfaces/patches.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/hosted_client.hpp"

namespace quorvane::surfaces::patches {
namespace {

namespace fs = std::filesystem;
using engine::Verdict;

Verdict accepted(const std::string& transform, double delta, const std::string& udiff, int rung = 3,
                 const std::string& via = "harness") {
  Verdict v;
  v.accepted = true;
  v.candidate = fakes::make_candidate(std::make_shared<fakes::FakeTransform>(transform));
  v.correctness = engine::CorrectnessVerdict{rung, true, {}};
  engine::PerfVerdict perf;
  perf.vector = engine::Objectives{{"p50", 1.0}, {"p50_delta_pct", delta}};
  v.performance = perf;
  v.udiff = udiff;
  v.via = via;
  return v;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PatchName, RankTransformAndBaseName) {
  struct Case {
    int rank;
    std::string transform, file, name;
  } cases[] = {
      {1, "reserve_before_pushback", "src/packet_stats.cpp",
       "0001-reserve_before_pushback-packet_stats_cpp.patch"},
      {12, "map_to_unordered_map", "include/util.inl.hpp", "0012-map_to_unordered_map-util_inl_hpp.patch"},
      {10000, "hosted", "Makefile", "10000-hosted-Makefile.patch"},
      {3, "?", "a.b.c", "0003-?-a_b_c.patch"},
  };
  for (const auto& c : cases) {
    Finding f{c.file, "", c.transform, 0.0, 0, "harness", ""};
    EXPECT_EQ(patch_name(c.rank, f), c.name);
  }
}

TEST(Collect, RanksBySpeedupWithStableTiesAndSkipsWhatCannotBeExported) {
  Verdict rejected = accepted("list_to_vector", 50.0, "d");
  rejected.accepted = false;
  Verdict no_diff = accepted("list_to_vector", 40.0, "");
  std::vector<FileVerdicts> rows{
      {"a.cpp", {accepted("t1", 5.0, "a1"), rejected, no_diff}},
      {"failed.cpp", {}},
      {"b.cpp", {accepted("t2", 5.0, "b1")}},
      {"c.cpp", {accepted("t3", -1.5, "c1"), accepted("t4", 9.0, "c2")}},
  };
  auto found = collect(rows);
  ASSERT_EQ(found.size(), 4u);
  // c.cpp's two ranks (1 and 4) are filled in its run order: c1 first.
  std::vector<std::string> diffs;
  for (const auto& f : found) diffs.push_back(f.udiff);
  EXPECT_EQ(diffs, (std::vector<std::string>{"c1", "a1", "b1", "c2"}));
}

TEST(Collect, MissingPartsFallBack) {
  Verdict bare;
  bare.accepted = true;
  bare.udiff = "d";
  Verdict hosted = accepted("x", 1.0, "h");
  hosted.candidate->transform = std::make_shared<hosted::HostedTransform>("hot_fn");
  auto found = collect({{"src/p.cpp", {bare}}, {"src/h.cpp", {hosted}}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].transform, "hosted");
  EXPECT_EQ(found[0].symbol, "hot_fn");
  EXPECT_EQ(found[1].transform, "?");
  EXPECT_EQ(found[1].symbol, "");
  EXPECT_EQ(found[1].delta_pct, 0.0);
  EXPECT_EQ(found[1].rung, 0);
  // A caller that knows its transforms names their functions.
  auto named =
      collect({{"src/p.cpp", {accepted("x", 1.0, "d")}}}, [](const engine::Transform&) { return "f"; });
  EXPECT_EQ(named[0].symbol, "f");
}

TEST(EmitPatches, AnEmptyRunWritesTheThreeLineReport) {
  testutil::TempDir tmp;
  Verdict rejected = accepted("t", 3.0, "d");
  rejected.accepted = false;
  for (const auto& verdicts : {std::vector<Verdict>{}, std::vector<Verdict>{rejected}}) {
    fs::path out = tmp.path() / "deep" / "series";
    auto emitted = emit_patches(verdicts, out.string(), "src/a.cpp");
    EXPECT_EQ(emitted.patch_count, 0);
    EXPECT_EQ(emitted.report_path, (out / "REPORT.md").string());
    EXPECT_EQ(testutil::read_file(out / "REPORT.md"),
              "# QUORVANE \u2014 verified optimizations\n\nNo verified wins in this run.\n");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"REPORT.md"});
  }
}

TEST(EmitPatches, WritesEachDiffVerbatimAndTheRankedReport) {
  testutil::TempDir tmp;
  std::vector<FileVerdicts> rows{
      {"src/packet_stats.cpp", {accepted("reserve_before_pushback", 12.34, "--- a/x\r\n+++ b/x\n", 3)}},
      {"lib/m|a`p.cpp",
       {accepted("map_to_unordered_map", 30.0, "m", 1, "tests"), accepted("fuse", -1.5, "f", 1)}},
  };
  fs::path out = tmp.path() / "out";
  auto emitted = emit_patches(rows, out.string() + "/");
  EXPECT_EQ(emitted.patch_count, 3);
  EXPECT_EQ(emitted.report_path, out.string() + "/REPORT.md");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"0001-map_to_unordered_map-m|a`p_cpp.patch",
                                                     "0002-reserve_before_pushback-packet_stats_cpp.patch",
                                                     "0003-fuse-m|a`p_cpp.patch", "REPORT.md"}));
  EXPECT_EQ(testutil::read_file(out / "0002-reserve_before_pushback-packet_stats_cpp.patch"),
            "--- a/x\r\n+++ b/x\n");
  EXPECT_EQ(
      testutil::read_file(out / "REPORT.md"),
      "# QUORVANE \u2014 verified optimizations\n"
      "\n"
      "3 verified win(s), ranked by measured speedup; changes to one file keep their run order, since each "
      "builds on the one before. Apply in numeric order with `git apply -p1 <file>`.\n"
      "\n"
      "| # | speedup | transform | function | file | correctness |\n"
      "|---|--------:|-----------|----------|------|-------------|\n"
      "| 1 | +30.0% | `map_to_unordered_map` | `` | `lib/m|a`p.cpp` | project tests |\n"
      "| 2 | +12.3% | `reserve_before_pushback` | `` | `src/packet_stats.cpp` | Rung 3 (sanitizers) |\n"
      "| 3 | -1.5% | `fuse` | `` | `lib/m|a`p.cpp` | Rung 1 (sanitizers) |\n");
}

TEST(EmitPatches, ARegularFileInTheWayIsAnError) {
  testutil::TempDir tmp;
  testutil::write_file(tmp.path() / "f", "x");
  EXPECT_ANY_THROW(
      emit_patches(std::vector<Verdict>{accepted("t", 1.0, "d")}, (tmp.path() / "f").string(), "a.cpp"));
}

TEST(EmitPatches, PlantedLinksAreReplacedNeverFollowed) {
  testutil::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path victim = tmp.path() / "victim.txt";
  const fs::path victim_dir = tmp.path() / "victim-dir";
  testutil::write_file(victim, "keep me\n");
  fs::create_directories(victim_dir);
  fs::create_directories(out);
  const std::string patch = "0001-t-a_cpp.patch";
  // A cloned repository can carry links at the names the series writes.
  fs::create_symlink(victim, out / "REPORT.md");
  fs::create_symlink(victim_dir, out / patch);
  emit_patches(std::vector<Verdict>{accepted("t", 1.0, "d")}, out.string(), "a.cpp");
  EXPECT_EQ(testutil::read_file(victim), "keep me\n");
  EXPECT_TRUE(fs::is_empty(victim_dir));
  for (const char* name : {"REPORT.md", "0001-t-a_cpp.patch"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name))) << name;
  }
  EXPECT_EQ(testutil::read_file(out / patch), "d");
}

TEST(EmitPatches, ADirectoryAtAnOutputNameIsAnErrorNamingIt) {
  testutil::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out / "REPORT.md");
  try {
    emit_patches(std::vector<Verdict>{}, out.string(), "a.cpp");
    ADD_FAILURE() << "wrote over a directory";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find((out / "REPORT.md").string()), std::string::npos) << e.what();
  }
}

TEST(EmitPatches, AnEarlierSeriesIsRemovedAndNothingElse) {
  testutil::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path victim = tmp.path() / "victim.txt";
  testutil::write_file(victim, "keep me\n");
  testutil::write_file(out / "0001-old-a_cpp.patch", "old 1");
  testutil::write_file(out / "0002-old-b_cpp.patch", "old 2");
  fs::create_symlink(victim, out / "0003-old-c_cpp.patch");
  for (const char* keep : {"notes.txt", "0002.patch", "12-x.patch", "0004-x.patch.orig", "abcd-x.patch"})
    testutil::write_file(out / keep, "mine");
  fs::create_directories(out / "0005-dir.patch");
  emit_patches(std::vector<Verdict>{accepted("t", 1.0, "d")}, out.string(), "a.cpp");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"0001-t-a_cpp.patch", "0002.patch", "0004-x.patch.orig",
                                                     "0005-dir.patch", "12-x.patch", "REPORT.md",
                                                     "abcd-x.patch", "notes.txt"}));
  EXPECT_EQ(testutil::read_file(victim), "keep me\n");
}

}  // namespace
}  // namespace quorvane::surfaces::patches
