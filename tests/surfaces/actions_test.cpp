// The output actions: the diff export, the refusals of --apply-from, the transform listing and the patch
// series with its summary line.
#include "surfaces/cli/actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/capture_streams.hpp"
#include "surfaces/cli/actions_internal.hpp"
#include "surfaces/hosted_client.hpp"
#include "surfaces/patches.hpp"
#include "surfaces/surfaces_support.hpp"
#include "util/errors.hpp"
#include "util/proc.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;
using engine::Verdict;
using help::Color;

Verdict verdict(bool accepted, std::string diff, std::string func = "hot", double delta = 10.0) {
  Verdict v{.accepted = accepted,
            .candidate = testutil::candidate("reserve_before_pushback", func),
            .correctness = testutil::rung(3),
            .performance = testutil::perf(1.0, delta),
            .reason = accepted ? "accepted" : "slower"};
  v.diff = diff;
  v.udiff = std::move(diff);
  return v;
}

using ActionsTest = testutil::ScratchHomeTest;

TEST_F(ActionsTest, ExportWritesTheAcceptedDiffsInOrderAndCountsThem) {
  const std::string d1 = "--- a/x.cpp\n+++ b/x.cpp\n@@ -1 +1 @@\n-a\n+b\n";
  const std::string d2 = "--- a/x.cpp\n+++ b/x.cpp\n@@ -2 +2 @@\n-c\n+d\n";
  struct Case {
    std::string name;
    std::vector<Verdict> verdicts;
    std::string file;
    int count, code;
  } cases[] = {
      {"nothing", {}, "", 0, 1},
      {"rejected only", {verdict(false, d1)}, "", 0, 1},
      {"an empty diff is not counted", {verdict(true, "")}, "", 0, 1},
      {"two in verdict order",
       {verdict(true, d2), verdict(false, "--- rejected\n"), verdict(true, ""), verdict(true, d1)},
       d2 + d1,
       2,
       0},
  };
  for (const auto& c : cases) {
    testutil::write_file(dir_ / "out.diff", "stale content that must go\n");
    testutil::CaptureStreams cap;
    EXPECT_EQ(export_diffs(c.verdicts, "out.diff"), c.code) << c.name;
    EXPECT_EQ(testutil::read_file(dir_ / "out.diff"), c.file) << c.name;
    // On the error stream: the report that follows an export keeps standard output.
    EXPECT_EQ(cap.err(), "  wrote " + std::to_string(c.count) + " accepted diff(s) to out.diff\n") << c.name;
    EXPECT_EQ(cap.out(), "") << c.name;
  }
}

TEST_F(ActionsTest, AnExportThatCannotBeWrittenIsAnErrorNotASummary) {
  testutil::CaptureStreams cap;
  EXPECT_THROW(export_diffs({verdict(true, "d\n")}, "no/such/dir/out.diff"), OSError);
  EXPECT_THROW(export_diffs({}, dir_.string()), OSError);
  EXPECT_EQ(cap.out(), "");
}

TEST_F(ActionsTest, ApplyFromRefusesAMissingFileBeforeLookingForTheTool) {
  testutil::EnvGuard no_tools("PATH", "");
  struct Case {
    std::string path, message;
  } cases[] = {
      {"missing.diff", "quorvane: error: no such file: missing.diff\n"},
      {"./gone/../missing.diff", "quorvane: error: no such file: ./gone/../missing.diff\n"},
      {"dangling.diff", "quorvane: error: no such file: dangling.diff\n"},
      {"present.diff", "quorvane: error: --apply-from needs the `patch` tool on PATH\n"},
  };
  fs::create_symlink(dir_ / "nothing-here", dir_ / "dangling.diff");
  testutil::write_file(dir_ / "present.diff", "--- a/x\n+++ b/x\n");
  for (const auto& c : cases) {
    testutil::CaptureStreams cap;
    EXPECT_EQ(apply_from(c.path), 2) << c.path;
    EXPECT_EQ(cap.err(), c.message);
    EXPECT_EQ(cap.out(), "");
  }
}

TEST(ListTransforms, TheCatalogueInOrderByteForByte) {
  const std::string body =
      "  reserve_before_pushback      vector grown by push_back with no prior reserve()\n"
      "  reserve_string               std::string grown by += with no prior reserve()\n"
      "  reserve_unordered_map        std::unordered_map grown in a loop with no reserve() \u2014 rehashes "
      "~log2(n)\u00d7\n"
      "  map_to_unordered_map         std::map used for lookups \u2014 unordered_map avoids O(log n) tree "
      "overhead (legal iff order not observed)\n"
      "  list_to_vector               std::list built by push_back and iterated \u2014 std::vector is "
      "contiguous (cache-friendly), far faster to traverse (legal iff no push_front/splice)\n"
      "  fuse_map_lookup              if(m.count(k)) \u2026 m.at(k) does two lookups \u2014 one find() does "
      "the job\n"
      "  pass_by_const_ref            heavy parameter passed by value \u2014 a const& avoids the per-call "
      "copy\n";
  struct Case {
    Color color;
    std::string heading;
  } cases[] = {{Color::off, "available transforms:\n"}, {Color::on, "\x1b[1mavailable transforms\x1b[0m:\n"}};
  for (const auto& c : cases) {
    testutil::ColorScope scope(c.color);
    testutil::CaptureStreams cap;
    EXPECT_EQ(list_transforms(), 0);
    EXPECT_EQ(cap.out(), c.heading + body);
    EXPECT_EQ(cap.err(), "");
  }
}

TEST(FunctionOf, TheHostedTransformNamesTheReportedFunctionInTheSeries) {
  engine::Verdict v;
  v.accepted = true;
  v.candidate = engine::Candidate{.transform = std::make_shared<hosted::HostedTransform>("hot_loop")};
  v.correctness = testutil::rung(3);
  v.performance = testutil::perf(1.0, 5.0);
  v.udiff = "--- a/a.cpp\n+++ b/a.cpp\n@@ -1 +1 @@\n-a\n+b\n";
  const auto found = surfaces::patches::collect({{.file = "a.cpp", .verdicts = {v}}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].symbol, "hot_loop");
}

TEST_F(ActionsTest, ExportReplacesALinkAtItsNameAndRefusesADirectory) {
  testutil::write_file(dir_ / "victim.txt", "keep me\n");
  fs::create_directory(dir_ / "victim-dir");
  fs::create_symlink(dir_ / "victim.txt", dir_ / "to-file.diff");
  fs::create_symlink(dir_ / "victim-dir", dir_ / "to-dir.diff");
  const std::string d = "--- a/x.cpp\n+++ b/x.cpp\n@@ -1 +1 @@\n-a\n+b\n";
  for (const char* name : {"to-file.diff", "to-dir.diff"}) {
    testutil::CaptureStreams cap;
    EXPECT_EQ(export_diffs({verdict(true, d)}, name), 0) << name;
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_EQ(testutil::read_file(dir_ / name), d) << name;
  }
  EXPECT_EQ(testutil::read_file(dir_ / "victim.txt"), "keep me\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "victim-dir"));

  testutil::CaptureStreams cap;
  try {
    export_diffs({verdict(true, d)}, "victim-dir");
    ADD_FAILURE() << "a directory at the name was written";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("victim-dir"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cap.out(), "");
}

TEST_F(ActionsTest, ApplyFromAFileWithoutHunksChangesNothingAndSaysSo) {
  if (!util::find_executable("patch")) GTEST_SKIP() << "no patch tool";
  testutil::write_file(dir_ / "x.cpp", "a\n");
  for (const char* text : {"", "--- a/x.cpp\n+++ b/x.cpp\n", "just words\n"}) {
    testutil::write_file(dir_ / "set.diff", text);
    testutil::CaptureStreams cap;
    EXPECT_EQ(apply_from("set.diff"), 1) << text;
    EXPECT_EQ(cap.out(), "  no diffs in set.diff\n");
    EXPECT_EQ(cap.err(), "");
  }
  EXPECT_EQ(testutil::read_file(dir_ / "x.cpp"), "a\n");
}

TEST_F(ActionsTest, PatchSeriesSummaryLineAndReport) {
  testutil::ColorScope plain(Color::off);
  const std::string d = "--- a/src/a.cpp\n+++ b/src/a.cpp\n@@ -1 +1 @@\n-a\n+b\n";
  Verdict from_service = verdict(true, d);
  from_service.candidate->transform = std::make_shared<hosted::HostedTransform>("served_fn");
  const std::vector<api::CodebaseRow> rows{
      {.file = "src/a.cpp", .verdicts = {verdict(true, d, "local_fn", 5.0), from_service}},
      {.file = "src/b.cpp", .verdicts = {}, .error = "ValueError: broken"},
      {.file = "src/c.cpp", .verdicts = {verdict(false, d)}},
  };
  struct Case {
    std::string dir, line;
  } cases[] = {
      {"series", "\u2192 wrote 2 verified patch(es) + REPORT.md to series/\n"},
      {"out/series/", "\u2192 wrote 2 verified patch(es) + REPORT.md to out/series//\n"},
  };
  for (const auto& c : cases) {
    testutil::CaptureStreams cap;
    emit_patch_series(rows, c.dir);
    EXPECT_EQ(cap.err(), c.line);
    EXPECT_EQ(cap.out(), "");
    const std::string report = testutil::read_file(dir_ / c.dir / "REPORT.md");
    EXPECT_NE(report.find("| `hosted` | `served_fn` | `src/a.cpp` |"), std::string::npos) << report;
    EXPECT_NE(report.find("| `reserve_before_pushback` | `local_fn` | `src/a.cpp` |"), std::string::npos);
  }

  testutil::ColorScope coloured(Color::on);
  testutil::CaptureStreams cap;
  emit_patch_series({{.file = "src/a.cpp", .verdicts = {verdict(true, d), verdict(true, "")}}}, "single");
  EXPECT_EQ(cap.err(), "\x1b[32m\u2192 wrote 1 verified patch(es) + REPORT.md to single/\x1b[0m\n");
  EXPECT_TRUE(fs::exists(dir_ / "single" / "0001-reserve_before_pushback-a_cpp.patch"));
}

}  // namespace
}  // namespace quorvane::surfaces::cli
