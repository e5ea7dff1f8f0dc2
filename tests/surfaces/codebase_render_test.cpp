// Codebase rendering: the human report over a mixed run, its breakdown, relative paths, the JSON report and
// the exit codes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "surfaces/cli/render.hpp"
#include "surfaces/cli/targets.hpp"
#include "surfaces_support.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"

using namespace quorvane;
using namespace quorvane::surfaces;
using api::CodebaseRow;
using engine::Skip;
using engine::Verdict;
using help::Color;
using testutil::candidate;
using testutil::ColorScope;
using testutil::perf;
using testutil::rung;

namespace {

// The row files below are built under this folder and human() passes it as the base, so
// "/work/proj/src/skips.cpp" is headed "src/skips.cpp". No such folder has to exist: the rows are
// made by hand.
const std::string BASE = "/work/proj";

// The diff text holds an arrow outside ASCII on purpose, so the JSON test has a character there
// that must be escaped. Callers vary the transform name, the function and the gain; rung, reason
// and diff stay fixed.
Verdict accepted(std::string name, std::string fn, std::optional<double> delta) {
  return Verdict{.accepted = true,
                 .candidate = candidate(std::move(name), std::move(fn), "why"),
                 .correctness = rung(3),
                 .performance = perf(1.5, delta),
                 .reason = "accepted",
                 .diff = "--- a/x.cpp\n+++ b/x.cpp\n@@ -1 +1 @@\n-old\n+new \u2192 faster\n"};
}

// With `with_candidate` false the verdict keeps an empty candidate, so the renderers meet a
// rejection that has neither a transform nor a function to name.
Verdict rejected(std::string reason, bool with_candidate = true) {
  Verdict v{.accepted = false, .reason = std::move(reason)};
  if (with_candidate) v.candidate = candidate("fuse_loops", "walk");
  return v;
}

// One row for each kind the renderers tell apart: error, unsupported, empty, skips alone, internal
// refusal, unverifiable, accepted and rejected. The summary counts, the golden files and the
// indexes in the JSON test depend on the content and order here, so a new row belongs at the end
// and changes all of them.
std::vector<CodebaseRow> mixed_rows() {
  Verdict applied = accepted("reserve_before_pushback", "fill", 26.14);
  applied.applied = true;
  applied.tests_confirmed = true;
  applied.cached = true;
  Verdict flat = accepted("hoist_invariant", "", 0.0);
  flat.candidate->transform =
      std::make_shared<testutil::NamedTransform>("hoist_invariant");  // no target function
  return {
      CodebaseRow{.file = BASE + "/src/broken.cpp",
                  .error = "ValueError: cannot read \u00abbroken.cpp\u00bb"},
      CodebaseRow{.file = BASE + "/src/legacy.c",
                  .error = "ValueError: no language adapter registered for '.c'",
                  .unsupported = true},
      CodebaseRow{.file = BASE + "/src/empty.cpp"},
      CodebaseRow{.file = BASE + "/src/skips.cpp",
                  .skips = {Skip{"parse_cfg", "no_harness", "harness"}, Skip{"lex", "templated", "parse"}}},
      CodebaseRow{.file = BASE + "/src/internal.cpp", .verdicts = {rejected("precondition_failed")}},
      CodebaseRow{.file = BASE + "/src/unverifiable.cpp",
                  .verdicts = {rejected("skipped_unverifiable")},
                  .skips = {Skip{"io", "skipped_unverifiable", "verify"}}},
      CodebaseRow{.file = BASE + "/src/applied.cpp", .verdicts = {applied, flat}},
      CodebaseRow{.file = BASE + "/src/rejected.cpp",
                  .verdicts = {rejected("slower"), rejected("changed_output", false)}},
  };
}

// Colour is not an option of the call: it comes from the ColorScope alive at that moment, so a
// test must open one before it calls this.
std::string human(const std::vector<CodebaseRow>& rows, bool show_diff = false) {
  std::ostringstream out;
  cli::render_codebase(out, rows, {.show_diff = show_diff, .base = BASE});
  return out.str();
}

// Takes no base folder, so the paths in the document are those stored in the rows.
std::string json(const std::vector<CodebaseRow>& rows) {
  std::ostringstream out;
  cli::render_codebase_json(out, rows);
  return out.str();
}

}  // namespace

// Rendered twice: with diffs for the golden file, then without them for the line checks. The
// heading counts all eight rows, the broken and the unsupported unit included.
TEST(RenderCodebase, GoldenOverAMixedRun) {
  ColorScope off(Color::off);
  testutil::expect_golden("codebase.txt", human(mixed_rows(), true));
  const std::string text = human(mixed_rows());
  EXPECT_NE(text.find("\n  codebase scan \u2014 8 translation unit(s)\n"), std::string::npos);
  // The four candidates are the two accepted verdicts plus "slower" and "changed_output";
  // "precondition_failed" is left out. The four skipped are the three Skip entries plus the
  // "skipped_unverifiable" verdict, which counts as a skip and not as a candidate.
  EXPECT_NE(
      text.find(
          "\n  2 accepted / 4 candidate(s) across 4 file(s) with opportunities \u00b7 4 skipped \u00b7 1 "
          "applied\n"),
      std::string::npos)
      << text;
  // With colour off not one escape byte may remain, wherever in the report it would come from.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The whole text is compared, which also pins what is absent: at zero there is no "applied" part
// in the summary and no breakdown below it.
TEST(RenderCodebase, NoRows) {
  ColorScope off(Color::off);
  EXPECT_EQ(human({}),
            "\n  codebase scan \u2014 0 translation unit(s)\n\n  " + std::string(60, '-') +
                "\n  0 accepted / 0 candidate(s) across 0 file(s) with opportunities \u00b7 0 skipped\n");
}

// "skipped_C" reaches 3 from two sources: the verdict's reason in a.cpp and the Skip entries h and
// k, across both files and whatever their stage. A and B tie at 1 and keep the order in which they
// were met.
TEST(RenderCodebase, BreakdownByCountThenFirstSeen) {
  ColorScope off(Color::off);
  std::vector<CodebaseRow> rows = {
      CodebaseRow{
          .file = BASE + "/a.cpp",
          .verdicts = {rejected("skipped_C")},
          .skips = {Skip{"f", "A", "parse"}, Skip{"g", "B", "harness"}, Skip{"h", "skipped_C", "verify"}}},
      CodebaseRow{.file = BASE + "/b.cpp", .skips = {Skip{"k", "skipped_C", "parse"}}},
  };
  const std::string text = human(rows);
  EXPECT_TRUE(
      text.ends_with("  skipped breakdown:\n      3 \u00d7 skipped_C\n      1 \u00d7 A\n      1 \u00d7 B\n"))
      << text;
}

// The reason and its detail are joined as "(reason: detail)". The detail is copied unchanged, with
// its own colon and brackets, so the line ends in two closing brackets.
TEST(RenderCodebase, ARefusalThatNamesItsCheckIsListed) {
  ColorScope off(Color::off);
  Verdict refused = rejected("mutation_failed");
  refused.detail = "side effect: performs I/O (getenv)";
  const std::string out = human({CodebaseRow{.file = BASE + "/a.cpp", .verdicts = {refused}}});
  EXPECT_NE(out.find("REJECT  fuse_loops [walk]  (mutation_failed: side effect: performs I/O (getenv))"),
            std::string::npos)
      << out;
}

// From /work/proj to /work/other/lib.cpp the path climbs one level, which gives "../other/lib.cpp"
// instead of the absolute name.
TEST(RenderCodebase, PathOutsideTheBaseGetsDotDot) {
  ColorScope off(Color::off);
  const std::string text =
      human({CodebaseRow{.file = "/work/other/lib.cpp"}, CodebaseRow{.file = "rel/x.cpp"}});
  EXPECT_NE(text.find("\n  ../other/lib.cpp\n    no opportunity found\n"), std::string::npos) << text;
  // A relative file is taken against the current directory, as the database reader gave it.
  const std::string cwd_rel = util::relpath("rel/x.cpp", BASE);
  // The expected heading is computed rather than written out, because it changes with the
  // directory the test is started in.
  EXPECT_NE(text.find("\n  " + cwd_rel + "\n"), std::string::npos) << text;
}

TEST(RenderCodebase, ColourOnCoversLeadingSpacesOfMarks) {
  ColorScope on(Color::on);
  const std::string text = human(mixed_rows());
  EXPECT_NE(text.find("    \x1b[32m\u2713 applied\x1b[0m  reserve_before_pushback [fill]  (\x1b[32m26.1% "
                      "faster\x1b[0m)\x1b[32m  \u2713 tests\x1b[0m\x1b[36m  (cached)\x1b[0m\n"),
            std::string::npos)
      << text;
  // The terminal says what failed, not which class of error: the JSON keeps the kind word.
  EXPECT_NE(text.find("    \x1b[31merror\x1b[0m: cannot read \u00abbroken.cpp\u00bb\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("ValueError"), std::string::npos) << text;
  EXPECT_NE(text.find("    \x1b[33mSKIP\x1b[0m    [parse_cfg]  (harness: no_harness)"), std::string::npos);
  EXPECT_NE(text.find("    \x1b[2mno opportunity found\x1b[0m"), std::string::npos);
  EXPECT_NE(text.find("  \x1b[2mskipped breakdown\x1b[0m:"), std::string::npos);
}

// Colour is on here, and the golden document must come out the same regardless: escape codes in it
// would break its readers.
TEST(RenderCodebaseJson, GoldenAndShape) {
  ColorScope on(Color::on);
  const std::string text = json(mixed_rows());
  testutil::expect_golden("codebase.json", text);
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  const auto doc = util::parse_json(text);
  ASSERT_EQ(doc.size(), 8u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc[0].items()) keys.push_back(k);
  // Compared as a sequence, so the order of the keys is part of the format, not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "error", "verdicts", "skips"}));
  EXPECT_EQ(doc[0]["file"], BASE + "/src/broken.cpp");  // never made relative
  // A row without an error still has the key, with null as its value, so readers need not test
  // whether it is there.
  EXPECT_TRUE(doc[2]["error"].is_null());
  EXPECT_EQ(doc[3]["skips"][0],
            (util::Json{{"func", "parse_cfg"}, {"reason", "no_harness"}, {"stage", "harness"}}));
  EXPECT_EQ(doc[4]["verdicts"][0]["reason"], "precondition_failed");  // hidden by the human report, kept here
  // Searched in the raw text, since parsing turns the escapes back into the characters and would
  // hide how they were written.
  EXPECT_NE(text.find("cannot read \\u00abbroken.cpp\\u00bb"), std::string::npos);
  EXPECT_EQ(json({}), "[]\n");
}

// A unit that does not compile shows the compiler's first error as the compiler says it, said once.
TEST(RenderCodebase, ACompileErrorIsShownAsTheCompilerSaysIt) {
  ColorScope off(Color::off);
  const CodebaseRow broken{.file = BASE + "/src/bad.cpp",
                           .error = BASE + "/src/bad.cpp:2:13: error: expected expression"};
  const std::string text = human({broken});
  EXPECT_NE(text.find("\n  src/bad.cpp\n    " + BASE + "/src/bad.cpp:2:13: error: expected expression\n"),
            std::string::npos)
      << text;
  // The message already holds the word "error" after its position. Finding "error: " directly
  // before the path would mean that the report had put its own mark in front as well.
  EXPECT_EQ(text.find("error: " + BASE), std::string::npos) << text;
}

// A unit no adapter handles is a plain row and a plain progress status, never a red error; another
// language's suffix stands where "C" does.
TEST(RenderCodebase, AUnitOfAnotherLanguageIsNotHandledInPlainWords) {
  ColorScope on(Color::on);
  const CodebaseRow c_unit{.file = BASE + "/src/x.c",
                           .error = "ValueError: no language adapter registered for '.c'",
                           .unsupported = true};
  const std::string text = human({c_unit});
  EXPECT_NE(text.find("\n  src/x.c\n    not handled: C units are not examined\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
  EXPECT_EQ(text.find("ValueError"), std::string::npos) << text;
  // The progress line shows the bare file name. "x.c" has 3 characters and 29 spaces follow, which
  // makes a column of 32, then one space before the status.
  EXPECT_EQ(cli::progress_line(1, 1, c_unit),
            "  [1/1] x.c" + std::string(29, ' ') + " \x1b[2mnot handled\x1b[0m");
  struct Case {
    std::string file, words;
  } cases[] = {
      {"a.c", "not handled: C units are not examined"},
      {"A.C.c", "not handled: C units are not examined"},
      {"k.m", "not handled: .m units are not examined"},
      {"f.f90", "not handled: .f90 units are not examined"},
  };
  // The last suffix decides: "A.C.c" is a C unit although ".C" stands inside its name. ".c" is
  // worded as "C", other suffixes as they are written.
  for (const auto& c : cases) EXPECT_EQ(cli::not_handled_words(c.file), c.words) << c.file;
}

// By default an accepted verdict gives 0, even beside a failed row. Without one, a failed row
// gives 2, then a rejected verdict 3, and otherwise the code is 1. Refusals that the human report
// hides still count as rejected here, hence 3 for the internal and unverifiable pair.
TEST(CodebaseExit, RulesOverRowKinds) {
  const CodebaseRow failed{.file = "f.cpp", .error = "OSError: gone"};
  const CodebaseRow empty{.file = "e.cpp"};
  const CodebaseRow skips{.file = "s.cpp", .skips = {Skip{"f", "r", "parse"}}};
  const CodebaseRow internal{.file = "i.cpp", .verdicts = {rejected("mutation_failed")}};
  const CodebaseRow unverifiable{.file = "u.cpp", .verdicts = {rejected("skipped_unverifiable")}};
  const CodebaseRow slower{.file = "r.cpp", .verdicts = {rejected("slower")}};
  const CodebaseRow found{.file = "a.cpp", .verdicts = {accepted("t", "f", 5.0)}};
  const CodebaseRow c_unit{
      .file = "x.c", .error = "ValueError: no language adapter registered for '.c'", .unsupported = true};
  struct Case {
    std::vector<CodebaseRow> rows;
    int code, any, none;  // the default code, then under --fail-on any and none
  };
  const std::vector<Case> cases = {
      {{}, 1, 0, 0},
      {{empty, skips}, 1, 0, 0},
      {{internal, unverifiable}, 3, 0, 0},
      {{slower, empty}, 3, 0, 0},
      {{found, failed, slower}, 0, 1, 0},  // an accepted verdict elsewhere: the usual codes
      {{failed}, 2, 2, 2},                 // a broken run is not a clean one, also under --fail-on
      {{failed, failed}, 2, 2, 2},
      {{failed, slower}, 2, 2, 2},
      {{empty, failed, skips}, 2, 2, 2},
      {{c_unit, empty}, 1, 0, 0},  // a C unit is listed, and fails nothing
      {{c_unit, slower}, 3, 0, 0},
      {{c_unit, failed}, 2, 2, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The three codes are checked on the same rows, and the index names the case because the rows
    // themselves are not printed.
    EXPECT_EQ(cli::codebase_exit(c.rows), c.code) << "case " << i;
    EXPECT_EQ(cli::codebase_fail_on_exit("any", c.rows), c.any) << "case " << i;
    EXPECT_EQ(cli::codebase_fail_on_exit("none", c.rows), c.none) << "case " << i;
  }
}
