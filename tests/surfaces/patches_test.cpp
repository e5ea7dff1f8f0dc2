// The patch series: names, ranking, run order within a file and the report's exact text.
#include "surfaces/patches.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/hosted_client.hpp"
#include "util/udiff.hpp"

namespace quorvane::surfaces::patches {
namespace {

namespace fs = std::filesystem;
using engine::Verdict;

// Turns hand-built verdicts into ranked findings, a numbered patch series and a Markdown report,
// and compares the results as exact text. Verdicts from this helper go straight to collect when
// order and fallbacks are under test, or to emit_patches when the written folder is, which is then
// read back by name and content. Diffs carry relative paths, so a test that writes patches first
// enters a temporary folder holding the file its diff applies to. The measured gain and the
// applied flag decide the order: the gain ranks, and applied ties changes of one file to the order
// they were made in.
Verdict accepted(const std::string& transform, double delta, const std::string& udiff, int rung = 3,
                 const std::string& via = "harness") {
  Verdict v;
  v.accepted = true;
  v.candidate = fakes::make_candidate(std::make_shared<fakes::FakeTransform>(transform));
  v.correctness = engine::CorrectnessVerdict{rung, true, {}};
  engine::PerfVerdict perf;
  // The median stays at 1.0 in each verdict built here, so the delta is the one measured value
  // that can move a finding in the ranking.
  perf.vector = engine::Objectives{{"p50", 1.0}, {"p50_delta_pct", delta}};
  v.performance = perf;
  v.udiff = udiff;
  v.via = via;
  return v;
}

// A change of a.cpp, and a folder holding that file as the change found it, made the current one.
const std::string A_DIFF = "--- a/a.cpp\n+++ b/a.cpp\n@@ -1 +1 @@\n-a\n+b\n";

struct Project {
  Project() { testutil::write_file(dir.path() / "a.cpp", "a\n"); }
  const fs::path& path() const { return dir.path(); }
  testutil::TempDir dir;
  // Must stay below dir: members are built in declaration order, so dir.path() exists here, and
  // destroyed in reverse, so the scope ends while the folder is still there.
  testutil::CwdScope cwd{dir.path()};
};

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Links and subfolders are listed too, so an unexpected leftover shows up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The rank is zero-padded to four digits and simply grows past that, so 12 gives 0012 and 10000
// stays whole. Folders are dropped from the path and dots in the base name become underscores:
// include/util.inl.hpp ends as util_inl_hpp. The transform goes in as it is, even when it is a
// question mark.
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
    // Finding is filled by position, with the file first and the transform third. The remaining
    // fields are neutral values, and the expected names depend on none of them.
    Finding f{c.file, "", c.transform, 0.0, 0, "harness", ""};
    EXPECT_EQ(patch_name(c.rank, f), c.name);
  }
}

TEST(Collect, RanksBySpeedupWithStableTiesAndSkipsWhatCannotBeExported) {
  // The two verdicts that must be left out have the largest gains, 50 and 40, so a missing filter
  // would put them at the front of the result.
  Verdict rejected = accepted("list_to_vector", 50.0, "d");
  rejected.accepted = false;
  Verdict no_diff = accepted("list_to_vector", 40.0, "");
  std::vector<FileVerdicts> rows{
      {"a.cpp", {accepted("t1", 5.0, "a1"), rejected, no_diff}},
      {"failed.cpp", {}},
      {"b.cpp", {accepted("t2", 5.0, "b1")}},
      {"c.cpp", {accepted("t3", -1.5, "c1"), accepted("t4", 9.0, "c2")}},
  };
  // The diff text serves as a label for each finding, which lets the whole order be compared as
  // one list.
  auto diffs_of = [](const std::vector<Finding>& found) {
    std::vector<std::string> diffs;
    for (const auto& f : found) diffs.push_back(f.udiff);
    return diffs;
  };
  // Each change made against the unchanged file: ranked by speed alone.
  EXPECT_EQ(diffs_of(collect(rows)), (std::vector<std::string>{"c2", "a1", "b1", "c1"}));
  // A run that wrote c1 made c2 against the file c1 left: c.cpp's ranks (1 and 4) go in run order.
  rows[3].verdicts[0].applied = true;
  // By speed c.cpp holds places 1 (c2, 9.0) and 4 (c1, -1.5). Those two places stay with the file
  // but are filled in run order, so c1 moves to 1 and c2 to 4, while a1 and b1 keep 2 and 3.
  EXPECT_EQ(diffs_of(collect(rows)), (std::vector<std::string>{"c1", "a1", "b1", "c2"}));
}

// An accepted verdict may lack its candidate, correctness and performance. It is still exported,
// with a question mark for the transform and zero for gain and rung, so it sorts below the hosted
// change's 1.0 although its row comes first.
TEST(Collect, MissingPartsFallBack) {
  Verdict bare;
  bare.accepted = true;
  bare.udiff = "d";
  Verdict hosted = accepted("x", 1.0, "h");
  // Swapping the transform for a hosted one changes both labels: the finding reads hosted instead
  // of x, and its symbol comes from the name given here.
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
  // Without the callback a plain transform yields no symbol; with it, the callback's answer is
  // used.
  EXPECT_EQ(named[0].symbol, "f");
}

TEST(EmitPatches, AnEmptyRunWritesTheThreeLineReport) {
  testutil::TempDir tmp;
  Verdict rejected = accepted("t", 3.0, "d");
  rejected.accepted = false;
  for (const auto& verdicts : {std::vector<Verdict>{}, std::vector<Verdict>{rejected}}) {
    // Neither folder exists on the first pass, so emit_patches has to create both levels. The
    // second pass writes over the first report and must leave the same text, which shows that a
    // rejected verdict counts as no win.
    fs::path out = tmp.path() / "deep" / "series";
    auto emitted = emit_patches(verdicts, out.string(), "src/a.cpp");
    EXPECT_EQ(emitted.patch_count, 0);
    EXPECT_EQ(emitted.report_path, (out / "REPORT.md").string());
    EXPECT_EQ(testutil::read_file(out / "REPORT.md"),
              "# QUORVANE \u2014 verified optimizations\n\nNo verified wins in this run.\n");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"REPORT.md"});
  }
}

TEST(EmitPatches, WritesEachChangeAndTheRankedReport) {
  Project tmp;
  // Nine short lines leave room for two edits far apart, one on the first line and one on the
  // last, so that both can apply to the same file in either order.
  const std::string m0 = "a\nb\nc\nd\ne\nf\ng\nh\ni\n";
  std::string m1 = m0, m2 = m0;
  m1.replace(0, 1, "A");
  // m2 also starts from m0, not from m1: the two changes are independent, as in a run that wrote
  // neither to disk.
  m2.replace(m0.find('i'), 1, "I");
  testutil::write_file("lib/m|a`p.cpp", m0);
  testutil::write_file("src/packet_stats.cpp", "x\r\n");
  const std::string stats =
      "--- a/src/packet_stats.cpp\n+++ b/src/packet_stats.cpp\n@@ -1 +1 @@\n-x\r\n+y\r\n";
  std::vector<FileVerdicts> rows{
      {"src/packet_stats.cpp", {accepted("reserve_before_pushback", 12.34, stats, 3)}},
      {"lib/m|a`p.cpp",
       {accepted("map_to_unordered_map", 30.0,
                 util::unified_diff(m0, m1, "a/lib/m|a`p.cpp", "b/lib/m|a`p.cpp"), 1, "tests"),
        accepted("fuse", -1.5, util::unified_diff(m0, m2, "a/lib/m|a`p.cpp", "b/lib/m|a`p.cpp"), 1)}},
  };
  fs::path out = tmp.path() / "out";
  // The folder is passed with a trailing slash, and the report path checked below must still
  // contain a single one.
  auto emitted = emit_patches(rows, out.string() + "/");
  EXPECT_EQ(emitted.patch_count, 3);
  EXPECT_EQ(emitted.report_path, out.string() + "/REPORT.md");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"0001-map_to_unordered_map-m|a`p_cpp.patch",
                                                     "0002-reserve_before_pushback-packet_stats_cpp.patch",
                                                     "0003-fuse-m|a`p_cpp.patch", "REPORT.md"}));
  // The file's CR LF stays in its patch; the third is made against the file as the first left it.
  EXPECT_EQ(testutil::read_file(out / "0002-reserve_before_pushback-packet_stats_cpp.patch"), stats);
  // Both diffs were made against m0, but patch 1 has already put A on the first line when patch 3
  // applies. The expected target therefore holds both edits, A and I, and its starting text is m1.
  EXPECT_EQ(testutil::read_file(out / "0003-fuse-m|a`p_cpp.patch"),
            util::unified_diff(m1, "A\nb\nc\nd\ne\nf\ng\nh\nI\n", "a/lib/m|a`p.cpp", "b/lib/m|a`p.cpp"));
  // Gains are signed and rounded to one decimal, so 12.34 reads +12.3% and a loss keeps its row as
  // -1.5%. A verdict confirmed through tests reads as project tests even though it carries a rung;
  // the harness ones name their rung.
  EXPECT_EQ(
      testutil::read_file(out / "REPORT.md"),
      "# QUORVANE \u2014 verified optimizations\n"
      "\n"
      "3 verified win(s), ranked by measured speedup. Each patch is made against the files as the patches "
      "before it leave them: apply in numeric order with `git apply -p1 <file>`.\n"
      "\n"
      "| # | speedup | transform | function | file | correctness |\n"
      "|---|--------:|-----------|----------|------|-------------|\n"
      "| 1 | +30.0% | `map_to_unordered_map` | `` | `lib/m|a`p.cpp` | project tests |\n"
      "| 2 | +12.3% | `reserve_before_pushback` | `` | `src/packet_stats.cpp` | Rung 3 (sanitizers) |\n"
      "| 3 | -1.5% | `fuse` | `` | `lib/m|a`p.cpp` | Rung 1 (sanitizers) |\n");

  // Changes that build on each other keep their run order, and the report says so.
  rows[1].verdicts[0].applied = true;
  // With the first change marked as applied, the file on disk has to be what the run left, m1, and
  // the second diff has to start from it.
  testutil::write_file("lib/m|a`p.cpp", m1);
  rows[1].verdicts[1].udiff =
      util::unified_diff(m1, "A\nb\nc\nd\ne\nf\ng\nh\nI\n", "a/lib/m|a`p.cpp", "b/lib/m|a`p.cpp");
  emit_patches(rows, out.string());
  // The searched text runs on into the next sentence, which pins where the extra clause stands as
  // well as its wording.
  EXPECT_NE(
      testutil::read_file(out / "REPORT.md")
          .find("ranked by measured speedup; changes to one file that build on each other keep their run "
                "order. Each patch"),
      std::string::npos);
  // The disk already holds m1, yet patch 1 must still lead from m0 to m1: the series starts from
  // the file before the run.
  EXPECT_EQ(testutil::read_file(out / "0001-map_to_unordered_map-m|a`p_cpp.patch"),
            util::unified_diff(m0, m1, "a/lib/m|a`p.cpp", "b/lib/m|a`p.cpp"));
}

TEST(EmitPatches, ARegularFileInTheWayIsAnError) {
  Project tmp;
  // The output path names this file, so no folder can be made there. Any exception type is
  // accepted.
  testutil::write_file(tmp.path() / "f", "x");
  EXPECT_ANY_THROW(
      emit_patches(std::vector<Verdict>{accepted("t", 1.0, A_DIFF)}, (tmp.path() / "f").string(), "a.cpp"));
}

TEST(EmitPatches, PlantedLinksAreReplacedNeverFollowed) {
  Project tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path victim = tmp.path() / "victim.txt";
  const fs::path victim_dir = tmp.path() / "victim-dir";
  testutil::write_file(victim, "keep me\n");
  fs::create_directories(victim_dir);
  fs::create_directories(out);
  const std::string patch = "0001-t-a_cpp.patch";
  // A cloned repository can carry links at the names the series writes.
  fs::create_symlink(victim, out / "REPORT.md");
  // The second link leads to a folder, where a write that followed it could drop a file inside;
  // the emptiness check below would reveal that.
  fs::create_symlink(victim_dir, out / patch);
  emit_patches(std::vector<Verdict>{accepted("t", 1.0, A_DIFF)}, out.string(), "a.cpp");
  EXPECT_EQ(testutil::read_file(victim), "keep me\n");
  EXPECT_TRUE(fs::is_empty(victim_dir));
  for (const char* name : {"REPORT.md", "0001-t-a_cpp.patch"}) {
    // symlink_status looks at the entry itself. A plain is_regular_file on the path would follow a
    // surviving link to victim.txt and pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name))) << name;
  }
  EXPECT_EQ(testutil::read_file(out / patch), A_DIFF);
}

TEST(EmitPatches, ADirectoryAtAnOutputNameIsAnErrorNamingIt) {
  testutil::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out / "REPORT.md");
  // The message is checked as well as the throw, so the exception is caught by hand, and reaching
  // the line after the call is a failure. An empty run is enough, because the report is written
  // even without wins.
  try {
    emit_patches(std::vector<Verdict>{}, out.string(), "a.cpp");
    ADD_FAILURE() << "wrote over a directory";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find((out / "REPORT.md").string()), std::string::npos) << e.what();
  }
}

TEST(EmitPatches, AnEarlierSeriesIsRemovedAndNothingElse) {
  Project tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path victim = tmp.path() / "victim.txt";
  testutil::write_file(victim, "keep me\n");
  testutil::write_file(out / "0001-old-a_cpp.patch", "old 1");
  testutil::write_file(out / "0002-old-b_cpp.patch", "old 2");
  // A link whose name fits the series is removed as an entry, and the file it points to must keep
  // its content.
  fs::create_symlink(victim, out / "0003-old-c_cpp.patch");
  // Each of these misses the pattern of four digits, a dash and a .patch ending in one way: no
  // dash, two digits, a further extension, or letters for digits. The exception below is a folder,
  // which stays although its name fits.
  for (const char* keep : {"notes.txt", "0002.patch", "12-x.patch", "0004-x.patch.orig", "abcd-x.patch"})
    testutil::write_file(out / keep, "mine");
  fs::create_directories(out / "0005-dir.patch");
  emit_patches(std::vector<Verdict>{accepted("t", 1.0, A_DIFF)}, out.string(), "a.cpp");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"0001-t-a_cpp.patch", "0002.patch", "0004-x.patch.orig",
                                                     "0005-dir.patch", "12-x.patch", "REPORT.md",
                                                     "abcd-x.patch", "notes.txt"}));
  EXPECT_EQ(testutil::read_file(victim), "keep me\n");
}

}  // namespace
}  // namespace quorvane::surfaces::patches
