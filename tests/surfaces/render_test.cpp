// Single-file rendering: the shared helpers, the human report, the JSON report and the exit codes.
#include "surfaces/cli/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "surfaces/cli/render_internal.hpp"
#include "surfaces_support.hpp"
#include "util/json_text.hpp"

using namespace quorvane;
using namespace quorvane::surfaces;
using engine::Verdict;
using help::Color;
using testutil::candidate;
using testutil::ColorScope;
using testutil::perf;
using testutil::rung;

namespace {

// Holds the command line's output to exact text: small formatting helpers, the human report, the
// JSON document and the exit codes. A few builder functions make typical verdicts (accepted,
// slower, refused internally), and tests change single fields before rendering into a string.
// Colour is a scoped setting, so a test that compares plain or coloured text opens a ColorScope
// before it renders. The same verdicts go through both renderers, which differ in what they hide:
// the human report passes over internal refusals without a detail, and the JSON document lists
// them.
const std::string DIFF_TEXT =
    "--- a/src/hot.cpp\n+++ b/src/hot.cpp\n@@ -1,3 +1,4 @@\n int f() {\n-  std::vector<int> v;\n+  "
    "std::vector<int> v;\n+  v.reserve(n);\n }\n";

// A measured pair: the variant's median, the original's, and the gain.
engine::PerfVerdict perf_was(double p50, double before, double delta, bool pareto = true) {
  engine::PerfVerdict p = perf(p50, delta, pareto);
  // The earlier median is a separate entry in the vector. A verdict built with perf alone lacks
  // it, and its row then shows neither a "was" time nor a percentage.
  p.vector["p50_before"] = before;
  return p;
}

// Medians are in milliseconds. The gain is stored, not computed here, and agrees with the pair:
// (16.24 - 12.0) / 16.24 is about 26.1 %.
Verdict accepted_verdict() {
  return Verdict{
      .accepted = true,
      .candidate = candidate("reserve_before_pushback", "fill", "reserve capacity before the loop"),
      .correctness = rung(3),
      .performance = perf_was(12.0, 16.24, 26.14),
      .reason = "accepted",
      .diff = DIFF_TEXT,
      .file = "src/hot.cpp",
      .function = "fill",
      .line = 16};
}

Verdict slower_verdict() {
  return Verdict{.accepted = false,
                 .candidate = candidate("hoist_invariant", "sum", "hoist the size() call"),
                 .correctness = rung(3),
                 .performance = perf_was(0.4375, 0.3468, -26.14, false),
                 .reason = "slower",
                 .file = "src/hot.cpp",
                 .function = "sum",
                 .line = 4};
}

// Has a reason but no detail, correctness or performance, which is the form the human report
// leaves out. Setting detail on it makes it visible.
Verdict internal_verdict(const char* reason = "mutation_failed") {
  return Verdict{.accepted = false, .candidate = candidate("pass_by_const_ref"), .reason = reason};
}

std::string human(const std::vector<Verdict>& vs, cli::HumanOptions opts = {}) {
  std::ostringstream out;
  cli::render_human(out, vs, opts);
  return out.str();
}

// The file renderer takes a whole row, so the verdicts are wrapped in one that has no file name
// and no skips.
std::string json(const std::vector<Verdict>& vs) {
  std::ostringstream out;
  cli::render_file_json(out, {.verdicts = vs});
  return out.str();
}

// Which dialects the check ran in is information, not a warning: its own plain line.
TEST(RenderHuman, TheDialectsCheckedAreAPlainLine) {
  ColorScope off(Color::off);
  struct Row {
    std::string note;
    // The note is split where its "checked" part begins. What comes before gets a warning sign,
    // the rest a plain line, and a later semicolon, as before "sanitizer builds", does not split
    // again. A note with one kind of content gives one line.
    std::string shown;  // the lines after the correctness line, up to the performance line
  } rows[] = {
      {"the original has undefined behaviour on 3 of 10 inputs: x; checked in -std=gnu++17 and -std=c++20",
       "    \u26a0 the original has undefined behaviour on 3 of 10 inputs: x\n"
       "    checked in -std=gnu++17 and -std=c++20\n"},
      {"checked in -std=c++17 only: the original does not build in -std=c++20",
       "    checked in -std=c++17 only: the original does not build in -std=c++20\n"},
      {"2 of 9 inputs dropped: x; checked with clang++ -std=gnu++17, g++ -std=gnu++17 and clang++ "
       "-std=c++20; "
       "sanitizer builds with clang++",
       "    \u26a0 2 of 9 inputs dropped: x\n"
       "    checked with clang++ -std=gnu++17, g++ -std=gnu++17 and clang++ -std=c++20; sanitizer builds "
       "with "
       "clang++\n"},
      {"21 of 1,619 generated inputs were too slow for the time limit and were left out",
       "    \u26a0 21 of 1,619 generated inputs were too slow for the time limit and were left out\n"},
  };
  for (const Row& row : rows) {
    Verdict v = accepted_verdict();
    v.correctness->witness.note = row.note;
    const std::string text = human({v});
    // Starts just after the line break that ends the correctness line, so the slice holds whole
    // lines.
    const std::size_t from = text.find('\n', text.find("correctness: ")) + 1;
    const std::size_t to = text.find("    performance: ");
    // Stops here when the performance line is absent, since the length computed below would
    // otherwise be meaningless.
    ASSERT_NE(to, std::string::npos) << text;
    EXPECT_EQ(text.substr(from, to - from), row.shown) << text;
  }
}

}  // namespace

// The sign chooses the word and is then dropped from the number. The choice uses the value before
// rounding, so 0.04 reads 0.0% faster and -0.04 reads 0.0% slower, while an exact zero counts as
// no measurement, like an absent value.
TEST(RenderHelpers, Speed) {
  ColorScope off(Color::off);
  EXPECT_EQ(cli::speed(std::nullopt), "n/a");
  EXPECT_EQ(cli::speed(0.0), "n/a");
  EXPECT_EQ(cli::speed(26.14), "26.1% faster");
  EXPECT_EQ(cli::speed(-26.14), "26.1% slower");
  EXPECT_EQ(cli::speed(0.04), "0.0% faster");
  EXPECT_EQ(cli::speed(-0.04), "0.0% slower");
  // This scope opens inside the first one and governs the rest of the test. The n/a text stays
  // without escapes even with colour on.
  ColorScope on(Color::on);
  EXPECT_EQ(cli::speed(26.14), "\x1b[32m26.1% faster\x1b[0m");
  EXPECT_EQ(cli::speed(-26.14), "\x1b[31m26.1% slower\x1b[0m");
  EXPECT_EQ(cli::speed(0.0), "n/a");
}

// Blank lines inside the text get the pad too, trailing breaks vanish, and CR LF counts as one
// break. Besides LF and CR, the vertical tab, form feed, the separators 0x1c to 0x1e and the
// Unicode breaks U+0085, U+2028 and U+2029 all split.
TEST(RenderHelpers, IndentSplitsAtEveryLineBreak) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\n\nb\n\n", "..a\n..\n..b"},
      {"", ""},
      {"\n\n", ""},
      {"a\r\nb", "..a\n..b"},
      {"a\rb", "..a\n..b"},
      {"a\vb\fc", "..a\n..b\n..c"},
      {"a\x1c"
       "b\x1d"
       "c\x1e"
       "d",
       "..a\n..b\n..c\n..d"},
      {"a\u0085b", "..a\n..b"},
      {"a\u2028b\u2029c", "..a\n..b\n..c"},
      {"a\r", "..a"},
      {"x\u00b7y", "..x\u00b7y"},  // U+00B7 shares the lead byte of U+0085 and is no break
  };
  // PrintToString escapes control characters, so a failing case can be told apart in the log.
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::indent(in, ".."), want) << testing::PrintToString(in);
  EXPECT_EQ(cli::indent("a\nb"), "    a\n    b");
}

// Colour depends on how a line begins, with the three-character headers tested before the single
// signs. That is why a line starting with four dashes comes out bold like a file header and not
// red. Context lines get no escapes, and trailing line breaks are dropped.
TEST(RenderHelpers, DiffColoursByFirstCharacters) {
  ColorScope on(Color::on);
  EXPECT_EQ(
      cli::diff("--- a/x\n+++ b/x\n@@ -1 +1 @@\n ctx\n-old\n+new\n---- removed comment\n\n"),
      "\x1b[1m--- a/x\x1b[0m\n\x1b[1m+++ b/x\x1b[0m\n\x1b[36m@@ -1 +1 @@\x1b[0m\n ctx\n\x1b[31m-old\x1b[0m\n"
      "\x1b[32m+new\x1b[0m\n\x1b[1m---- removed comment\x1b[0m");
  // The pad stays outside the escapes.
  EXPECT_EQ(cli::indent(cli::diff("+x")), "    \x1b[32m+x\x1b[0m");
  ColorScope off(Color::off);
  EXPECT_EQ(cli::diff("+x\n-y\n"), "+x\n-y");
  EXPECT_EQ(cli::col("text", "31"), "text");
}

// Values come in as milliseconds and are shown with three significant digits in the unit that
// fits: 0.4375 is 437.5 microseconds and reads 438. Seconds are the largest unit, so 1320000 ms is
// 1320 s, and nanoseconds the smallest, so 2.5e-7 ms is 0.25 ns. Zero keeps ms, and non-finite
// values carry no unit.
TEST(RenderHelpers, DurationsInAUnitThatFits) {
  const std::pair<double, std::string_view> cases[] = {
      {6.3727944999999995, "6.37 ms"},
      {28.112174000000003, "28.1 ms"},
      {48.9, "48.9 ms"},
      {9e-05, "90.0 ns"},
      {3e-05, "30.0 ns"},
      {0.0004, "400 ns"},
      {0.4375, "438 \u00b5s"},
      {0.9996, "1.00 ms"},  // rounding up to 1000 moves to the next unit
      {999.6, "1.00 s"},
      {1320000.0, "1320 s"},
      {0.0, "0 ms"},
      {2.5e-7, "0.25 ns"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(cli::detail::duration_text(ms), text) << ms;
}

// Removes a first word that ends in Error, with its colon and space. The bare word Error is kept,
// and so is one that stands later in the message.
TEST(RenderHelpers, ErrorsWithoutTheirKindWord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"OSError: cannot read a.cpp: No such file", "cannot read a.cpp: No such file"},
      {"NotImplementedError: no rewrite", "no rewrite"},
      {"ValueError: no language adapter registered for '.c'", "no language adapter registered for '.c'"},
      {"cannot read a.cpp: Error: x", "cannot read a.cpp: Error: x"},  // a message, not a kind
      {"Error: plain", "Error: plain"},
      {"", ""},
  };
  for (const auto& [error, shown] : cases) EXPECT_EQ(cli::detail::without_kind(error), shown) << error;
}

// One decimal is the rule, unless rounding would turn a value below 100 into 100.0. Then more
// digits are kept: 99.96 needs two and 99.998 needs three. The sign stays here, whereas speed
// turns it into a word.
TEST(RenderHelpers, PercentagesShortOfAllNeverReadAll) {
  ColorScope off(Color::off);
  const std::pair<double, std::string_view> cases[] = {
      {87.04, "87.0"},  {99.998, "99.998"}, {99.96, "99.96"},
      {100.0, "100.0"}, {0.04, "0.0"},      {-26.14, "-26.1"},
  };
  for (const auto& [pct, text] : cases) EXPECT_EQ(cli::detail::pct_text(pct), text) << pct;
  EXPECT_EQ(cli::speed(99.998), "99.998% faster");
}

TEST(RenderHuman, NothingShown) {
  ColorScope off(Color::off);
  const std::string none = "  no verified opportunity found.\n";
  EXPECT_EQ(human({}), none);
  // Verdicts that would all be hidden read the same as an empty list, so the reader still gets a
  // line saying that nothing was found.
  EXPECT_EQ(human({internal_verdict(), internal_verdict("precondition_failed")}), none);
  EXPECT_EQ(human({}, {.quiet = true}), "");
  EXPECT_EQ(human({internal_verdict()}, {.quiet = true}), "");
  // Quiet drops ordinary rejections as well, and with nothing accepted it prints nothing, not even
  // the no-opportunity line.
  EXPECT_EQ(human({slower_verdict()}, {.quiet = true}), "");
}

TEST(RenderHuman, ARefusalThatNamesItsCheckIsShown) {
  ColorScope off(Color::off);
  Verdict refused = internal_verdict();
  // The detail is what turns a hidden internal refusal into a visible rejection with its own
  // "refused" line. Quiet still hides it, as the last check shows.
  refused.detail = "the rewrite calls 'connect', which the original does not";
  const std::string out = human({refused});
  EXPECT_NE(out.find("REJECT (mutation_failed)"), std::string::npos) << out;
  EXPECT_NE(out.find("    refused: the rewrite calls 'connect', which the original does not\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(human({refused}, {.quiet = true}), "");
}

TEST(RenderHuman, AnAcceptedChangeWithoutADiffSaysWhy) {
  ColorScope off(Color::off);
  Verdict v = accepted_verdict();
  // An accepted change normally has a diff. With an empty one, the note takes its place when diffs
  // are asked for.
  v.diff.clear();
  EXPECT_NE(human({v}, {.show_diff = true}).find(std::string(cli::NO_DIFF_NOTE)), std::string::npos);
  EXPECT_EQ(human({v}).find(std::string(cli::NO_DIFF_NOTE)), std::string::npos);  // only where diffs show
}

TEST(RenderHuman, GoldensQuietAndFull) {
  ColorScope off(Color::off);
  // One verdict of each kind, given in neither file order nor order of importance, so both goldens
  // also cover filtering and sorting.
  const std::vector<Verdict> mixed = {internal_verdict(), slower_verdict(), accepted_verdict()};
  testutil::expect_golden("human_quiet.txt", human(mixed, {.quiet = true}));
  testutil::expect_golden("human_full.txt", human(mixed, {.show_diff = true}));
}

TEST(RenderHuman, ApplyRows) {
  ColorScope off(Color::off);
  Verdict applied = accepted_verdict();
  // The flags are set together on one verdict so that their texts are seen side by side: written,
  // confirmed by tests, taken from the cache, and slower than an earlier best.
  applied.applied = true;
  applied.tests_confirmed = true;
  applied.cached = true;
  applied.baseline = "slower than the recorded best (3.1 ms)";
  Verdict fast = accepted_verdict();
  fast.correctness = rung(1, "skipped(fast)");
  Verdict low = accepted_verdict();
  low.correctness = rung(2);
  // A median of 5e-05 ms is 50 ns, with no gain given, so this row has a time but no comparison.
  low.performance = perf(5e-05, std::nullopt);
  Verdict bare{.accepted = true, .reason = "accepted"};  // no candidate, correctness or performance
  const std::vector<Verdict> all = {applied, fast, low, bare};
  // The same verdicts are rendered twice with applying as the sole difference, so differing rows
  // between the two halves come from that option.
  std::string text = "== applying\n" + human(all, {.applying = true}) + "== dry run\n" + human(all);
  testutil::expect_golden("human_apply_rows.txt", text);
}

TEST(RenderHuman, RejectedShowsReasonAndDiffOnlyWhenAsked) {
  ColorScope on(Color::on);
  const std::string text = human({slower_verdict()}, {.show_diff = true});
  EXPECT_NE(text.find("\x1b[31mREJECT\x1b[0m (slower)"), std::string::npos);
  // The stored gain of -26.14 is turned into "more time" without its sign and coloured red, and
  // 0.4375 ms and 0.3468 ms become 438 and 347 microseconds.
  EXPECT_NE(text.find("performance: p50 438 \u00b5s, was 347 \u00b5s: \x1b[31m26.1 % more time\x1b[0m; "
                      "not better on every measure"),
            std::string::npos)
      << text;
  Verdict no_diff = accepted_verdict();
  no_diff.diff.clear();
  // A blank line followed by the four-space pad is how a diff block starts, so its absence shows
  // that an empty diff opens no block.
  EXPECT_EQ(human({no_diff}, {.show_diff = true}).find("\n\n    "), std::string::npos);
  const std::string acc = human({accepted_verdict()});
  EXPECT_EQ(acc.find("accepted"), std::string::npos);  // an accepted verdict never shows its reason
  // The line break directly after the coloured word proves that nothing follows it, such as a
  // reason in brackets.
  EXPECT_NE(acc.find("\x1b[32mACCEPT\x1b[0m\n"), std::string::npos);
}

// A build or run that ran out of time is shown with the limit it met, never as a failed build.
TEST(RenderHuman, ABuildThatRanOutOfTimeIsNotAFailedBuild) {
  ColorScope off(Color::off);
  struct Row {
    const char* sanitizer;
    const char* build_error;
    const char* want;
    // Defaults to false because three of the rows stopped during a build. In the last row the
    // build worked and the run hit its limit, so it sets true, and the message still has to be
    // shown.
    bool build_ok = false;
  };
  const std::vector<Row> rows = {
      {"build_timed_out", "the build of the rewrite used its 120 s of compiler CPU",
       "    correctness: not proven \u2014 the build of the rewrite used its 120 s of compiler CPU (rung 0 "
       "of 3)\n"},
      {"build_timed_out", "the ASan/UBSan build of the rewrite used its 600 s of wall time",
       "    correctness: not proven \u2014 the ASan/UBSan build of the rewrite used its 600 s of wall time "
       "(rung 0 of 3)\n"},
      {"var_build_failed", "error: no member named 'x'",
       "    correctness: not proven \u2014 build failed \u2014 error: no member named 'x' (rung 0 of 3)\n"},
      {"run_timed_out", "the check run of the rewrite used its 300 s of wall time",
       "    correctness: not proven \u2014 the check run of the rewrite used its 300 s of wall time (rung 0 "
       "of 3)\n",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sanitizer);
    // Rung 0 means that no level of the check was passed, which gives the "not proven" wording and
    // "rung 0 of 3" in each expected line.
    Verdict v{.accepted = false,
              .candidate = candidate("reserve_before_pushback", "fill", "reserve capacity before the loop"),
              .correctness = rung(0, r.sanitizer),
              .reason = "skipped_unverifiable"};
    v.correctness->witness.build_ok = r.build_ok;
    v.correctness->witness.build_error = r.build_error;
    const std::string out = human({v});
    EXPECT_NE(out.find(r.want), std::string::npos) << out;
    // Three of the rows ran out of time, and for them the phrase must not appear anywhere in the
    // output. The compile error is the one row that may use it.
    if (std::string_view(r.sanitizer) != "var_build_failed") {
      EXPECT_EQ(out.find("build failed"), std::string::npos) << out;
    }
  }
}

// Only a timed pair shows times: nothing unmeasured reads as measured.
TEST(RenderHuman, PerformanceRowForms) {
  ColorScope off(Color::off);
  // Holds zeros for median and gain but has no samples and gives a reason. It must read as not
  // measured, not as 0 ms or no change.
  engine::PerfVerdict unproven{.pareto_pass = false, .samples = 0, .reason = "perf_unproven"};
  unproven.vector["p50"] = 0.0;
  unproven.vector["p50_delta_pct"] = 0.0;
  // A gain of 87 is present but the earlier median is not, so the percentage has nothing to refer
  // to and is left out.
  engine::PerfVerdict no_before = perf(6.3727944999999995, 87.0);
  // Two parts of the row vary separately. The times depend on whether both medians are usable, and
  // the ending depends on the pareto flag alone: the NaN case says not measured and still claims
  // that no other measure got worse.
  const std::pair<engine::PerfVerdict, std::string_view> cases[] = {
      {perf_was(6.3727944999999995, 48.9, 86.96779),
       "p50 6.37 ms, was 48.9 ms: 87.0 % less time; no other measure got worse"},
      {perf_was(9e-05, 4.5, 99.998),
       "p50 90.0 ns, was 4.50 ms: 99.998 % less time; no other measure got worse"},
      {perf_was(2.0, 2.0, 0.0), "p50 2.00 ms, was 2.00 ms: no change; no other measure got worse"},
      {no_before, "p50 6.37 ms; no other measure got worse"},
      {unproven, "not measured \u2014 perf_unproven; not better on every measure"},
      {perf(std::numeric_limits<double>::quiet_NaN(), 1.0), "not measured; no other measure got worse"},
      {engine::PerfVerdict{}, "not measured; not better on every measure"},
  };
  for (const auto& [p, want] : cases) {
    // A rejected verdict serves as the carrier, since the full report shows its performance row
    // too.
    Verdict v = slower_verdict();
    v.performance = p;
    const std::string out = human({v});
    // The line break closes the expected text, so extra words after the row would fail the match.
    EXPECT_NE(out.find("    performance: " + std::string(want) + "\n"), std::string::npos) << out;
  }
}

TEST(RenderHuman, HeadLinesNameThePlaceInFileOrder) {
  ColorScope off(Color::off);
  Verdict unplaced = accepted_verdict();
  // Without file, function and line the head line consists of the transform and the outcome, and
  // the verdict sorts after those that have a place.
  unplaced.file.clear();
  unplaced.function.clear();
  unplaced.line = 0;
  Verdict no_line = slower_verdict();
  no_line.line = 0;
  const std::string out =
      human({accepted_verdict(), unplaced, no_line, slower_verdict()}, {.quiet = true, .show_diff = false});
  std::vector<std::string> heads;
  // Walks over the lines that begin with two spaces and keeps those with an arrow, which marks a
  // head line. The match begins at the preceding line break, so the search for the line's end
  // starts one character later, and the increment moves past the match to avoid finding it again.
  for (std::size_t at = 0; (at = out.find("\n  ", at)) != std::string::npos; ++at) {
    const std::size_t end = out.find('\n', at + 1);
    const std::string l = out.substr(at + 1, end - at - 1);
    if (l.find("\u2192") != std::string::npos) heads.push_back(l);
  }
  // Quiet passes rejections over: the accepted ones, by line, the unplaced last.
  const std::vector<std::string> want = {"  src/hot.cpp:16 fill: reserve_before_pushback  \u2192  ACCEPT",
                                         "  reserve_before_pushback  \u2192  ACCEPT"};
  EXPECT_EQ(heads, want) << out;
  const std::string full = human({accepted_verdict(), no_line, slower_verdict()});
  const std::size_t sum = full.find("  src/hot.cpp:4 sum: hoist_invariant  \u2192  REJECT (slower)");
  const std::size_t fill = full.find("  src/hot.cpp:16 fill: reserve_before_pushback");
  // The space directly after the file name keeps this from matching the head line that has :4
  // there.
  const std::size_t lineless = full.find("  src/hot.cpp sum: hoist_invariant");
  ASSERT_NE(sum, std::string::npos) << full;
  EXPECT_LT(sum, fill);
  EXPECT_LT(fill, lineless);
}

TEST(RenderJson, GoldenOfAFullVerdict) {
  ColorScope on(Color::on);  // the document never carries colour
  // The arrow and warning sign set below put non-ASCII text into two fields, and the plain
  // internal verdict beside it covers the members that are absent.
  Verdict v = accepted_verdict();
  v.udiff = "udiff \u2192 text";
  v.applied = true;
  v.baseline = "\u26a0 regression";
  testutil::expect_golden("verdict.json", json({v, internal_verdict()}));
}

// A file's document keeps the verdict members and adds the skipped functions as unverifiable verdicts.
TEST(RenderJson, AFileListsItsSkipsAfterItsVerdicts) {
  api::CodebaseRow row{.file = "src/hot.cpp",
                       .verdicts = {accepted_verdict(), slower_verdict()},
                       .skips = {{.func = "tick", .reason = "touches non-const file-scope global 'g'"}}};
  std::ostringstream out;
  cli::render_file_json(out, row);
  const util::Json doc = util::Json::parse(out.str());
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["function"], "sum");  // file order
  EXPECT_EQ(doc[0]["line"], 4);
  EXPECT_EQ(doc[1]["file"], "src/hot.cpp");
  const util::Json& skip = doc[2];
  // A skipped function takes the form of a rejected verdict: its reason moves to detail, the fixed
  // reason word takes its place, and line and candidate are null because a skip has neither.
  EXPECT_EQ(skip["accepted"], false);
  EXPECT_EQ(skip["reason"], "skipped_unverifiable");
  EXPECT_EQ(skip["detail"], "touches non-const file-scope global 'g'");
  EXPECT_EQ(skip["function"], "tick");
  EXPECT_TRUE(skip["line"].is_null());
  EXPECT_EQ(skip["stage"], "harness");
  EXPECT_TRUE(skip["candidate"].is_null());
  std::ostringstream empty;
  cli::render_file_json(empty, api::CodebaseRow{.file = "a.cpp"});
  EXPECT_EQ(empty.str(), "[]\n");
}

TEST(RenderJson, EscapesAndNonFiniteNumbers) {
  Verdict v = internal_verdict();
  // The characters cover three escape forms: a plain four-digit one, a surrogate pair for U+1F680,
  // which lies above U+FFFF and becomes d83d de80, and a control character.
  v.candidate->rationale = "a \u2192 b \u26a0 \U0001F680 \x01";
  // JSON has no spelling for NaN or infinity, so both must come out as null.
  v.performance = perf(std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity());
  const std::string text = json({v});
  // Raw strings keep the backslashes, so this compares the escape sequences as written in the
  // document and not the characters they stand for.
  EXPECT_NE(text.find(R"("rationale": "a \u2192 b \u26a0 \ud83d\ude80 \u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("p50": null)"), std::string::npos);
  EXPECT_NE(text.find(R"("p50_delta_pct": null)"), std::string::npos);
  // The document is pure ASCII. Reading bytes as unsigned matters here: with a signed char, a byte
  // above 0x7f would be negative and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  ASSERT_TRUE(text.ends_with("}\n]\n"));
  const auto doc = util::parse_json(text);  // strict: bare NaN would not parse
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["reason"], "mutation_failed");
  EXPECT_EQ(doc[0]["candidate"]["transform"], "pass_by_const_ref");
  EXPECT_TRUE(doc[0]["correctness"].is_null());
  EXPECT_EQ(json({}), "[]\n");
}

// One accepted verdict is enough for 0, even beside a rejection. Verdicts without an accepted one
// give 3, and a row with no verdicts gives 1.
TEST(ExitCodes, SingleFileAndFailOn) {
  using cli::Accepted;
  // A single file's run is the codebase rule over its one row.
  auto exit_code = [](std::vector<Verdict> vs) { return cli::codebase_exit({{.verdicts = std::move(vs)}}); };
  EXPECT_EQ(exit_code({}), 1);
  EXPECT_EQ(exit_code({internal_verdict()}), 3);
  EXPECT_EQ(exit_code({slower_verdict(), internal_verdict()}), 3);
  EXPECT_EQ(exit_code({slower_verdict(), accepted_verdict()}), 0);
  // With "any", an accepted change turns into exit code 1. The word is matched by exact case, so
  // "ANY" behaves like "none".
  EXPECT_EQ(cli::fail_on_exit("any", Accepted::yes), 1);
  EXPECT_EQ(cli::fail_on_exit("any", Accepted::no), 0);
  EXPECT_EQ(cli::fail_on_exit("none", Accepted::yes), 0);
  EXPECT_EQ(cli::fail_on_exit("none", Accepted::no), 0);
  EXPECT_EQ(cli::fail_on_exit("ANY", Accepted::yes), 0);
}
