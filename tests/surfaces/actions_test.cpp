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
#include "util/udiff.hpp"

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
  // Both fields get the same text; the copy has to come first, since the move leaves the parameter
  // without its content.
  v.diff = diff;
  v.udiff = std::move(diff);
  return v;
}

using ActionsTest = testutil::ScratchHomeTest;

// A verdict for one change of `file`, its diff made against `before` as the loop makes it.
Verdict change(const std::string& file, const std::string& before, const std::string& after) {
  return verdict(true, util::unified_diff(before, after, "a/" + file, "b/" + file, 3));
}

api::CodebaseRow row_of(const std::string& file, std::vector<Verdict> verdicts) {
  return {.file = file, .verdicts = std::move(verdicts)};
}

// The return code follows the count: 1 when no change was exported, 0 otherwise. Even with nothing
// to export the file is written, empty, and the summary line still appears.
TEST_F(ActionsTest, ExportWritesOneMergedDiffPerFileAndCountsTheAcceptedChanges) {
  const std::string x0 =
      "int a = 1;\nint b = 2;\nint c = 3;\nint d = 4;\nint e = 5;\nint f = 6;\nint g = 7;\n";
  std::string xa = x0, xg = x0, xag = x0;
  xa.replace(0, 10, "int a = 9;");
  // Offsets found in x0 stay valid in the edited copies because each replacement is as long as the
  // text it replaces, 10 characters.
  xg.replace(x0.find("int g = 7;"), 10, "int g = 0;");
  xag = xa;
  xag.replace(x0.find("int g = 7;"), 10, "int g = 0;");
  const std::string y0 = "int y = 1;\n", y1 = "int y = 2;\n";
  testutil::write_file(dir_ / "x.cpp", x0);
  testutil::write_file(dir_ / "y.cpp", y0);
  const std::string dx = util::unified_diff(x0, xag, "a/x.cpp", "b/x.cpp", 3);
  const std::string dy = util::unified_diff(y0, y1, "a/y.cpp", "b/y.cpp", 3);
  // Carries the same usable diff as an accepted change, so only the accepted flag can keep it out
  // of the export.
  Verdict rejected = change("x.cpp", x0, xa);
  rejected.accepted = false;
  struct Case {
    std::string name;
    std::vector<api::CodebaseRow> rows;
    std::string file;
    int count, code;
  } cases[] = {
      {"nothing", {}, "", 0, 1},
      {"rejected only", {row_of("x.cpp", {rejected})}, "", 0, 1},
      {"an empty diff is not counted", {row_of("x.cpp", {verdict(true, "")})}, "", 0, 1},
      {"two changes of one file, each against the unchanged file, make one diff",
       {row_of("x.cpp", {change("x.cpp", x0, xg), rejected, verdict(true, ""), change("x.cpp", x0, xa)})},
       dx,
       2,
       0},
      {"files in row order",
       {row_of("y.cpp", {change("y.cpp", y0, y1)}),
        row_of("x.cpp", {change("x.cpp", x0, xa), change("x.cpp", x0, xg)})},
       dy + dx,
       3,
       0},
  };
  for (const auto& c : cases) {
    // Refilled before each case, so that the cases expecting an empty file prove the old content
    // was replaced and not just left alone.
    testutil::write_file(dir_ / "out.diff", "stale content that must go\n");
    testutil::CaptureStreams cap;
    EXPECT_EQ(export_diffs(c.rows, "out.diff"), c.code) << c.name;
    EXPECT_EQ(testutil::read_file(dir_ / "out.diff"), c.file) << c.name;
    // On the error stream: the report that follows an export keeps standard output.
    EXPECT_EQ(cap.err(), "  wrote " + std::to_string(c.count) + " accepted diff(s) to out.diff\n") << c.name;
    EXPECT_EQ(cap.out(), "") << c.name;
  }
}

TEST_F(ActionsTest, AnExportThatCannotBeWrittenIsAnErrorNotASummary) {
  testutil::write_file(dir_ / "x.cpp", "a\n");
  const std::vector<api::CodebaseRow> rows{row_of("x.cpp", {change("x.cpp", "a\n", "b\n")})};
  testutil::CaptureStreams cap;
  // The parent directories do not exist, and the export is expected to fail and not create them.
  EXPECT_THROW(export_diffs(rows, "no/such/dir/out.diff"), OSError);
  // With no rows there is nothing to export, yet a target that is a directory must still be
  // reported as an error.
  EXPECT_THROW(export_diffs({}, dir_.string()), OSError);
  EXPECT_EQ(cap.out(), "");
}

TEST_F(ActionsTest, AnExportWhoseChangesDoNotFitTheFileWritesNothing) {
  testutil::write_file(dir_ / "x.cpp", "a\nb\n");
  const std::vector<api::CodebaseRow> overlapping{
      row_of("x.cpp", {change("x.cpp", "a\nb\n", "c\nb\n"), change("x.cpp", "a\nb\n", "d\nb\n")})};
  const std::vector<api::CodebaseRow> stale{row_of("x.cpp", {change("x.cpp", "q\nb\n", "c\nb\n")})};
  for (const auto* rows : {&overlapping, &stale}) {
    testutil::CaptureStreams cap;
    try {
      export_diffs(*rows, "out.diff");
      // Reached only when the call did not throw, which would be the failure this test looks for.
      ADD_FAILURE() << "exported";
    } catch (const ValueError& e) {
      // The message has to open with the name of the file whose changes did not fit.
      EXPECT_TRUE(std::string(e.what()).starts_with("x.cpp: ")) << e.what();
    }
    // Checked on a name that did not exist beforehand, so even an empty or partly written file
    // would show up here.
    EXPECT_FALSE(fs::exists(dir_ / "out.diff"));
    EXPECT_EQ(cap.out(), "");
  }
}

TEST_F(ActionsTest, ApplyFromRefusesAMissingFileBeforeLookingForTheTool) {
  // The tool cannot be found during the whole test, so the first three cases get the missing-file
  // message only if the file is checked before the tool.
  testutil::EnvGuard no_tools("PATH", "");
  // Paths are echoed as they were given, "./gone/.." included. Only the last case names a file
  // that exists, so only it gets as far as the complaint about the tool.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"missing.diff", "quorvane: error: no such file: missing.diff\n"},
      {"./gone/../missing.diff", "quorvane: error: no such file: ./gone/../missing.diff\n"},
      {"dangling.diff", "quorvane: error: no such file: dangling.diff\n"},
      {"present.diff", "quorvane: error: --apply-from needs the `patch` tool on PATH\n"},
  };
  // A link whose target does not exist counts as a missing file.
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
  // Colour touches the heading alone: the bold escape is closed before the colon, and the list
  // below it must be the same bytes in both cases.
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
  // Only the transform is filled in on this candidate, so the symbol checked below has to come
  // from the HostedTransform and not from a function recorded beside it.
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
  // One link leads to a file and the other to a directory. Writing through the first would
  // overwrite victim.txt, and treating the second as a folder would leave something inside
  // victim-dir; the checks after the loop cover both.
  fs::create_symlink(dir_ / "victim.txt", dir_ / "to-file.diff");
  fs::create_symlink(dir_ / "victim-dir", dir_ / "to-dir.diff");
  // Written by hand in the form the export must reproduce byte for byte, with the short "@@ -1 +1
  // @@" header for a one-line range.
  const std::string d = "--- a/x.cpp\n+++ b/x.cpp\n@@ -1 +1 @@\n-a\n+b\n";
  testutil::write_file(dir_ / "x.cpp", "a\n");
  const std::vector<api::CodebaseRow> rows{row_of("x.cpp", {verdict(true, d)})};
  for (const char* name : {"to-file.diff", "to-dir.diff"}) {
    testutil::CaptureStreams cap;
    EXPECT_EQ(export_diffs(rows, name), 0) << name;
    // is_symlink() looks at the name itself without following it, so this shows that the link was
    // replaced by a regular entry.
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_EQ(testutil::read_file(dir_ / name), d) << name;
  }
  EXPECT_EQ(testutil::read_file(dir_ / "victim.txt"), "keep me\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "victim-dir"));

  testutil::CaptureStreams cap;
  try {
    // Here the name is a real directory and not a link to one, so it must be refused, with the
    // name in the message.
    export_diffs(rows, "victim-dir");
    ADD_FAILURE() << "a directory at the name was written";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("victim-dir"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cap.out(), "");
}

TEST_F(ActionsTest, ApplyFromAFileWithoutHunksChangesNothingAndSaysSo) {
  // The file exists in every case below, so without the tool the call would stop at its refusal
  // with code 2 and never get to look for hunks.
  if (!util::find_executable("patch")) GTEST_SKIP() << "no patch tool";
  testutil::write_file(dir_ / "x.cpp", "a\n");
  // An empty file, file headers with no hunk, and plain prose are all treated alike: code 1, and a
  // notice on standard output instead of an error.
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
  testutil::write_file(dir_ / "src" / "a.cpp", "a\n");
  testutil::write_file(dir_ / "src" / "h.cpp", "a\n");
  const std::string d = "--- a/src/a.cpp\n+++ b/src/a.cpp\n@@ -1 +1 @@\n-a\n+b\n";
  Verdict from_service = verdict(true, "--- a/src/h.cpp\n+++ b/src/h.cpp\n@@ -1 +1 @@\n-a\n+b\n");
  // verdict() built this candidate with a local transform and the function "hot"; after the swap
  // the report has to show `hosted` and `served_fn` instead.
  from_service.candidate->transform = std::make_shared<hosted::HostedTransform>("served_fn");
  // Four rows but only two patches: the third row has an error and no verdicts, and the fourth has
  // a rejected verdict although its diff is usable.
  const std::vector<api::CodebaseRow> rows{
      {.file = "src/a.cpp", .verdicts = {verdict(true, d, "local_fn", 5.0)}},
      {.file = "src/h.cpp", .verdicts = {from_service}},
      {.file = "src/b.cpp", .verdicts = {}, .error = "ValueError: broken"},
      {.file = "src/c.cpp", .verdicts = {verdict(false, d)}},
  };
  // The directory is printed as given with a slash added, hence the double slash in the second
  // case, whose parent "out" does not exist beforehand either.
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
    EXPECT_NE(report.find("| `hosted` | `served_fn` | `src/h.cpp` |"), std::string::npos) << report;
    EXPECT_NE(report.find("| `reserve_before_pushback` | `local_fn` | `src/a.cpp` |"), std::string::npos);
  }

  // Takes over from the plain scope above for the rest of the test, so the same summary line is
  // now expected in green.
  testutil::ColorScope coloured(Color::on);
  testutil::CaptureStreams cap;
  // The second verdict is accepted but has an empty diff, so it yields no patch and the count
  // stays at 1.
  emit_patch_series({{.file = "src/a.cpp", .verdicts = {verdict(true, d), verdict(true, "")}}}, "single");
  EXPECT_EQ(cap.err(), "\x1b[32m\u2192 wrote 1 verified patch(es) + REPORT.md to single/\x1b[0m\n");
  // The name is made of a four-digit number, the transform and the source file's name without its
  // folder, the dot turned into an underscore: src/a.cpp becomes a_cpp.
  EXPECT_TRUE(fs::exists(dir_ / "single" / "0001-reserve_before_pushback-a_cpp.patch"));
}

}  // namespace
}  // namespace quorvane::surfaces::cli
