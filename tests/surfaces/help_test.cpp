// The help deck: the colour decision and the styled constants with colour off and on.
#include "surfaces/help.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/strings.hpp"

using namespace quorvane::surfaces::help;

// The loops try 48 combinations: 2 terminal states, 3 NO_COLOR values, 4 TERM values and 2 flag
// states. A single objection is enough to turn colour off, so most combinations expect plain text.
TEST(DecideColor, TerminalNoColorTermAndFlag) {
  const std::vector<std::optional<std::string>> no_colors = {std::nullopt, "", "1"};
  // "DUMB" pins the comparison as case-sensitive: on a terminal, with NO_COLOR unset and no flag,
  // it still expects colour, while "dumb" does not.
  const std::vector<std::optional<std::string>> terms = {std::nullopt, "dumb", "DUMB", "xterm"};
  for (Terminal tty : {Terminal::no, Terminal::yes})
    for (const auto& nc : no_colors)
      for (const auto& term : terms)
        for (NoColorOption flag : {NoColorOption::absent, NoColorOption::given}) {
          // `!nc` asks whether NO_COLOR is set, not what it holds, so an empty value also turns
          // colour off. An unset TERM compares unequal to "dumb" and therefore does not forbid
          // colour.
          const bool want = tty == Terminal::yes && !nc && term != "dumb" && flag == NoColorOption::absent;
          const Color got = decide_color(tty, ColorEnv{.no_color = nc, .term = term}, flag);
          EXPECT_EQ(got == Color::on, want)
              << "tty=" << (tty == Terminal::yes) << " NO_COLOR=" << nc.value_or("<unset>")
              << " TERM=" << term.value_or("<unset>") << " --no-color=" << (flag == NoColorOption::given);
        }
}

TEST(Deck, PlainTextsAndLayout) {
  const Deck d = make_deck(Color::off);
  EXPECT_EQ(d.section("usage"), "USAGE");
  EXPECT_EQ(d.section("selection & tuning 2"), "SELECTION & TUNING 2");
  EXPECT_EQ(
      d.description,
      "QUORVANE  \u00b7  Verified Performance Optimizer for C++\nShip faster code with a guarantee: every "
      "change is proven correct AND faster \u2014 or rejected.");
  const auto tail = quorvane::util::split(d.main_epilog_tail, '\n');
  // The size is asserted, not just expected, because the lines below index into the vector.
  ASSERT_EQ(tail.size(), 8u);
  EXPECT_EQ(tail[0], "LEARN MORE");
  // The first row shows where 46 comes from: two spaces of indent, the 25 characters of "quorvane
  // <command> --help" and 19 spaces of padding.
  EXPECT_EQ(tail[1].find("full, always-current"), 46u);
  EXPECT_EQ(tail[2].find("generated flag reference"), 46u);
  EXPECT_EQ(tail[3].find("the installed copy"), 46u);
  EXPECT_EQ(tail[4].find(DOCS), 46u);  // the same column as the rows above
  EXPECT_EQ(tail[5].find(WEBSITE), 46u);
  EXPECT_EQ(tail[6], "");
  const auto serve = quorvane::util::split(d.serve_epilog, '\n');
  ASSERT_EQ(serve.size(), 8u);  // seven lines and the final line feed
  EXPECT_TRUE(serve[0].ends_with("so later optimize/"));
  // Column 26 is two spaces, the 14 characters of "quorvane serve" and ten spaces of padding.
  EXPECT_EQ(serve[3].find("start the daemon"), 26u);
  EXPECT_EQ(serve[4].find("stop a running daemon"), 26u);
  EXPECT_EQ(d.optimize_epilog, "Docs: " + std::string(DOCS) + "/optimize");
  const auto analyze = quorvane::util::split(d.analyze_epilog, '\n');
  ASSERT_EQ(analyze.size(), 5u);
  EXPECT_EQ(analyze[4], "Docs: " + std::string(DOCS) + "/analyze");
  for (const std::string* s : {&d.description, &d.main_epilog_tail, &d.optimize_epilog, &d.analyze_epilog})
    EXPECT_FALSE(s->ends_with("\n"));
  EXPECT_TRUE(d.serve_epilog.ends_with("\n"));
}

// What analyze promises must hold: it leaves sources alone but does keep its cache, so no "records nothing".
TEST(Deck, AnalyzePromisesOnlyWhatItKeeps) {
  const Deck d = make_deck(Color::off);
  EXPECT_EQ(d.analyze_epilog.find("records nothing"), std::string::npos);
  // The phrase is matched across its line break, so wrapping the text elsewhere fails here even
  // with the same words.
  EXPECT_NE(d.analyze_epilog.find("never\nchanges your source files"), std::string::npos);
  EXPECT_EQ(std::string(REPORT_DESC).find("gains"), std::string::npos);
}

TEST(Deck, ColourOnWrapsEachPieceWithItsOwnReset) {
  const Deck d = make_deck(Color::on);
  EXPECT_EQ(
      d.description,
      "\x1b[1mQUORVANE\x1b[0m  \u00b7  Verified Performance Optimizer for C++\n\x1b[2mShip faster code with "
      "a guarantee: every change is proven correct AND faster \u2014 or rejected.\x1b[0m");
  EXPECT_EQ(d.section("usage"), "\x1b[1mUSAGE\x1b[0m");
  // The 19 padding spaces stand after the reset and match the plain layout. Counting the escape
  // bytes as width would shift the second column.
  EXPECT_TRUE(
      d.main_epilog_tail.starts_with("\x1b[1mLEARN MORE\x1b[0m\n  \x1b[36mquorvane <command> --help\x1b[0m" +
                                     std::string(19, ' ') + "full"));
  EXPECT_EQ(d.optimize_epilog, "\x1b[2mDocs: " + std::string(DOCS) + "/optimize\x1b[0m");
  EXPECT_NE(d.analyze_epilog.find("\x1b[0m\n\n\x1b[2mDocs: "),
            std::string::npos);  // the empty line stays plain
  // The final line feed comes after the reset, so the styling is closed before the line ends.
  EXPECT_TRUE(d.serve_epilog.ends_with("/serve\x1b[0m\n"));
  EXPECT_NE(d.serve_epilog.find("  \x1b[36mquorvane serve\x1b[0m          \x1b[2mstart the daemon"),
            std::string::npos);
}

// Tests run with standard output on a pipe or a file: the process's own deck is then plain.
TEST(Deck, ProcessDeckIsPlainWhenPiped) {
  // The process's own deck depends on the real standard output, so on a terminal the expectations
  // below need not hold.
  if (isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_EQ(deck().color, Color::off);
  EXPECT_EQ(deck().description.find('\x1b'), std::string::npos);
}

// The help names the flag reference where the source tree keeps it and where the install rule puts it, and
// the README says what tests/CMakeLists.txt builds.
TEST(Deck, NamesTheInstalledFlagReferenceAndTheReadmeTheTestBinaries) {
  // The source root is taken to be two levels above the fixtures directory.
  const std::string root = std::string(QUORVANE_FIXTURES) + "/../..";
  const std::string rules = quorvane::testutil::read_file(root + "/src/CMakeLists.txt");
  const auto at = rules.find("install(FILES ${PROJECT_SOURCE_DIR}/docs/QUORVANE_Flags.md");
  ASSERT_NE(at, std::string::npos);
  // The search starts at the rule just found, so a DESTINATION of an earlier install rule cannot
  // be picked up.
  const auto dest = rules.find("DESTINATION ", at);
  ASSERT_NE(dest, std::string::npos);
  // 12 is the length of "DESTINATION ". The value runs up to the next space, closing parenthesis
  // or line feed, so "DESTINATION a/b)" would give "a/b".
  const std::string dir = rules.substr(dest + 12, rules.find_first_of(" )\n", dest + 12) - dest - 12);
  const Deck d = make_deck(Color::off);
  // The spaces on both sides make the path match as a whole entry, so a longer path that merely
  // ends the same way does not pass.
  EXPECT_NE(d.main_epilog_tail.find("  " + dir + "/QUORVANE_Flags.md "), std::string::npos) << dir;

  const std::string tests = quorvane::testutil::read_file(root + "/tests/CMakeLists.txt");
  const std::string readme = quorvane::testutil::read_file(root + "/README.md");
  // The build file is checked first, so the README's wording is held against a target pattern that
  // really exists.
  ASSERT_NE(tests.find("add_executable(${layer}_toolchain_tests"), std::string::npos);
  EXPECT_EQ(readme.find("one binary per layer"), std::string::npos);
  EXPECT_NE(readme.find("two binaries per layer: `<layer>_tests`, and `<layer>_toolchain_tests`"),
            std::string::npos);
}
