// Which project a run works on, the database flags of one file, and the progress line of a codebase unit.
#include "surfaces/cli/targets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/tools.hpp"
#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/capture_streams.hpp"
#include "surfaces/surfaces_support.hpp"
#include "util/errors.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;
using api::CodebaseRow;
using help::Color;

// An empty list is enough here, since the resolution tests ask where a database is and not what it
// holds.
constexpr const char* EMPTY_DB = "[]";

// Designated initialisers must follow the order of these fields, and the defaults let a case name
// just the options it types. An unset option and an empty string are different inputs, and the
// tables below try both.
struct Args {
  std::optional<std::string> p{};
  std::optional<std::string> path{};
  bool all = false;
};

ParsedArgs parsed(const Args& a) {
  ParsedArgs args;
  args.cmd = "optimize";
  args.compile_commands = a.p;
  args.path = a.path;
  args.all = a.all;
  return args;
}

// The scratch directory is the current one, so the paths below are typed as a user would.
class ResolutionTest : public testutil::ScratchHomeTest {
 protected:
  // The base set-up runs first because the paths below start from dir_. The files cover a database
  // inside build/, one directly in a folder (proj) and two with free names.
  void SetUp() override {
    ScratchHomeTest::SetUp();
    for (const char* db : {"build/compile_commands.json", "deep/build/compile_commands.json", "db1.json",
                           "db2.json", "proj/compile_commands.json"})
      testutil::write_file(dir_ / db, EMPTY_DB);
    testutil::write_file(dir_ / "src/main.cpp", "int main() { return 0; }\n");
    // This folder exists but holds no database, unlike nowhere.json in the cases below, which does
    // not exist at all.
    fs::create_directories(dir_ / "nodb");
  }
};

// The winner depends on --all. With -p db1.json and path db2.json, --all picks db1.json, while
// without it the positional db2.json wins. A directory is searched directly (proj) and in its
// build/ subfolder (deep). A positional path that leads to no database is no error without --all:
// it gives nullopt, meaning single-file mode.
TEST_F(ResolutionTest, TheDatabaseOfEachFormOfTheCommandLine) {
  struct Case {
    Args args;
    std::optional<std::string> db;  // none: single-file mode
  } cases[] = {
      {{.p = "build", .all = true}, "build/compile_commands.json"},
      {{.p = "deep", .all = true}, "deep/build/compile_commands.json"},
      {{.p = "build/compile_commands.json"}, "build/compile_commands.json"},
      {{.p = "build"}, "build/compile_commands.json"},
      {{.path = "build", .all = true}, "build/compile_commands.json"},
      {{.p = "db1.json", .path = "db2.json", .all = true}, "db1.json"},
      // A directory or database file as the positional path wins over -p.
      {{.p = "db1.json", .path = "proj"}, "proj/compile_commands.json"},
      {{.p = "db1.json", .path = "db2.json"}, "db2.json"},
      {{.path = "proj"}, "proj/compile_commands.json"},
      // Any regular file but a source is taken as the database once --all asks for one.
      {{.path = "build/compile_commands.json", .all = true}, "build/compile_commands.json"},
      {{.p = "build", .path = "src/main.cpp"}, std::nullopt},
      {{.path = "src/main.cpp"}, std::nullopt},
      {{.path = "missing.json"}, std::nullopt},
      {{.p = "db1.json", .path = "missing.json"}, std::nullopt},
      {{.path = "nodb"}, std::nullopt},
      {{.p = "", .path = "src/main.cpp"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto args = parsed(c.args);
    // Paths are compared as typed, so "build" must give the relative
    // "build/compile_commands.json"; turning the result into an absolute path would fail these
    // cases.
    EXPECT_EQ(codebase_db(args), c.db)
        << "-p " << c.args.p.value_or("-") << " path " << c.args.path.value_or("-") << " all " << c.args.all;
  }
}

// A -p that leads to no database throws even without --all, as "./nodb/" shows, whereas the same
// folder as a positional path merely gave nullopt above. Empty strings count as options not given,
// so the second case has the message of the first. The place is repeated exactly as typed, with
// its "./" and trailing slash.
TEST_F(ResolutionTest, PlacesWithoutADatabaseAreNamedAsTyped) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{.all = true}, "--all needs -p/--compile-commands DB (the compilation database)"},
      {{.p = "", .path = "", .all = true}, "--all needs -p/--compile-commands DB (the compilation database)"},
      // A source is never read as a database, whether it exists or not.
      {{.path = "src/missing.cpp", .all = true},
       "--all needs -p/--compile-commands DB (the compilation database)"},
      {{.path = "src/main.cpp", .all = true},
       "--all needs -p/--compile-commands DB (the compilation database)"},
      {{.path = "src/main.c", .all = true},
       "--all needs -p/--compile-commands DB (the compilation database)"},
      {{.p = "nodb", .all = true}, "no compile_commands.json found at nodb"},
      {{.p = "./nodb/"}, "no compile_commands.json found at ./nodb/"},
      {{.p = "nowhere.json", .path = "src/main.cpp", .all = true},
       "no compile_commands.json found at nowhere.json"},
  };
  for (const auto& c : cases) {
    try {
      codebase_db(parsed(c.args));
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(ResolutionTest, OneFileTakesItsEntrysFlagsForParsingAndCompiling) {
  // Replaces the empty list from SetUp. One entry gives its flags as an "arguments" array and the
  // other as a single "command" string, so both forms must load. The relative file names belong to
  // the scratch directory named in each entry.
  testutil::write_file(dir_ / "build/compile_commands.json",
                       "[{\"directory\": \"" + dir_.string() +
                           "\", \"file\": \"src/main.cpp\", \"arguments\": [\"c++\", \"-DFOO=1\", \"-Iinc\", "
                           "\"-std=c++17\", \"-O2\", \"-c\", \"src/main.cpp\"]},"
                           " {\"directory\": \"" +
                           dir_.string() +
                           "\", \"file\": \"src/other.cpp\", \"command\": \"c++ -DBAR -c x\"}]");
  const auto units = api::load_compile_db("build");
  // An ASSERT, because units[0] is read right after and a short list must stop the test here.
  ASSERT_EQ(units.size(), 2u);
  // Parsing and compiling both get the flags as the loader returns them, so the expected map holds
  // the same list twice.
  const api::BuildMap expected{{"parse_flags", units[0].flags}, {"compile_flags", units[0].flags}};
  // The loader filters the command: the macro definition survives, while the optimisation level is
  // dropped.
  EXPECT_NE(std::find(units[0].flags.begin(), units[0].flags.end(), "-DFOO=1"), units[0].flags.end());
  EXPECT_EQ(std::find(units[0].flags.begin(), units[0].flags.end(), "-O2"), units[0].flags.end());

  // Matched after making both sides absolute and normal, links left alone.
  for (const std::string& path :
       std::vector<std::string>{"src/main.cpp", "./src/../src/main.cpp", (dir_ / "src/main.cpp").string()})
    EXPECT_EQ(single_file_flags(parsed({.p = "build", .path = path})), expected) << path;
  // Naming the database file itself must give the same flags as naming its folder.
  EXPECT_EQ(single_file_flags(parsed({.p = "build/compile_commands.json", .path = "src/main.cpp"})),
            expected);
  // A source the database does not list gives nullopt and no error, the same answer as when -p is
  // absent or empty.
  EXPECT_EQ(single_file_flags(parsed({.p = "build", .path = "src/absent.cpp"})), std::nullopt);
  EXPECT_EQ(single_file_flags(parsed({.path = "src/main.cpp"})), std::nullopt);
  EXPECT_EQ(single_file_flags(parsed({.p = "", .path = "src/main.cpp"})), std::nullopt);

  // A -p that leads nowhere is still an error in single-file mode. This message has no "found",
  // unlike the one codebase_db gives for the same folder.
  try {
    single_file_flags(parsed({.p = "nodb", .path = "src/main.cpp"}));
    ADD_FAILURE() << "no error for a -p without a database";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "no compile_commands.json at nodb");
  }
}

// Builds a row from counts: accepted verdicts first, then rejected ones, then skips. An error is
// stored beside them without clearing them, so a row can hold wins and an error at once, which the
// precedence cases rely on.
CodebaseRow row(std::string file, int accepted, int rejected = 0, int skips = 0,
                std::optional<std::string> error = std::nullopt) {
  CodebaseRow r{.file = std::move(file), .verdicts = {}, .error = std::move(error), .skips = {}};
  for (int k = 0; k < accepted; ++k) r.verdicts.push_back({.accepted = true});
  for (int k = 0; k < rejected; ++k) r.verdicts.push_back({.accepted = false, .reason = "slower"});
  for (int k = 0; k < skips; ++k)
    r.skips.push_back({.func = "f", .reason = "no harness", .stage = "harness"});
  return r;
}

// Just one status is shown, the first that applies of error, wins, rejected, skipped and no
// opportunity. So row("b.cc", 1, 1, 3) reads "1 win", and three wins with an error read "error".
// An empty error text counts as no error. The counter is padded to the width of the total, which
// turns 7 of 120 into "[  7/120]".
TEST(ProgressLine, ColumnsAndStatusByteForByte) {
  testutil::ColorScope plain(Color::off);
  struct Case {
    // The position counts from 1, so the last unit shows i equal to total.
    int i, total;
    CodebaseRow row;
    std::string line;
  } cases[] = {
      {3, 9, row("/src/a.cpp", 0), "  [3/9] a.cpp                            no opportunity"},
      {9, 9, row("a.cpp", 0, 2), "  [9/9] a.cpp                            2 rejected"},
      {7, 120, row("/src/net/lexer.cpp", 2), "  [  7/120] lexer.cpp                        \u2713 2 wins"},
      {120, 120, row("b.cc", 1, 1, 3), "  [120/120] b.cc                             \u2713 1 win"},
      {42, 1000, row("src/c.cpp", 0, 1, 2), "  [  42/1000] c.cpp                            1 rejected"},
      {1, 1000, row("src/d.cpp", 3, 0, 0, "ValueError: bad"),
       "  [   1/1000] d.cpp                            error"},
      {1000, 1000, row("e.cpp", 0, 0, 0, ""),
       "  [1000/1000] e.cpp                            no opportunity"},
      // Padding counts code points, not bytes.
      {2, 9, row("/src/\u00fcber_\u00e9t\u00e9.cpp", 1),
       "  [2/9] \u00fcber_\u00e9t\u00e9.cpp                     \u2713 1 win"},
      // Exactly the column, and past it: the name is shown whole and pushes the status right.
      {1, 9, row("/p/abcdefghijklmnopqrstuvwxyz123.cc", 0),
       "  [1/9] abcdefghijklmnopqrstuvwxyz123.cc no opportunity"},
      {5, 120, row("/p/a_translation_unit_with_a_very_long_name.cpp", 0, 0, 1),
       "  [  5/120] a_translation_unit_with_a_very_long_name.cpp 1 skipped"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.i, c.total, c.row), c.line) << c.row.file;
}

// Escape codes surround the status alone, since codes inside the name would upset its padding. An
// error is red, wins green, skips yellow and no opportunity dim.
TEST(ProgressLine, ColourWrapsOnlyTheStatus) {
  testutil::ColorScope coloured(Color::on);
  struct Case {
    CodebaseRow row;
    std::string tail;
  } cases[] = {
      {row("a.cpp", 1, 0, 0, "OSError: gone"), "\x1b[31merror\x1b[0m"},
      {row("a.cpp", 2), "\x1b[32m\u2713 2 wins\x1b[0m"},
      {row("a.cpp", 0, 0, 4), "\x1b[33m4 skipped\x1b[0m"},
      {row("a.cpp", 0), "\x1b[2mno opportunity\x1b[0m"},
  };
  // The name column is 32 wide: "a.cpp" takes 5, the 27 spaces fill the rest, and one more space
  // separates the status.
  for (const auto& c : cases)
    EXPECT_EQ(progress_line(4, 12, c.row), "  [ 4/12] a.cpp" + std::string(27, ' ') + " " + c.tail);
}

// Standard output must stay empty, so that progress never mixes with a run's results. Each call
// ends its own line, and the two units appear in call order.
TEST(ProgressLine, GoesToStandardErrorWithALineEnd) {
  testutil::ColorScope plain(Color::off);
  testutil::CaptureStreams cap;
  codebase_progress(1, 2, row("x/a.cpp", 1));
  codebase_progress(2, 2, row("x/b.cpp", 0));
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "  [1/2] a.cpp" + std::string(27, ' ') + " \u2713 1 win\n" + "  [2/2] b.cpp" +
                           std::string(27, ' ') + " no opportunity\n");
}

// A single-file run's decision lines: the function and transform in one column, then the stage or outcome.
TEST(ProgressLine, DecisionStepsByteForByte) {
  testutil::ColorScope plain(Color::off);
  using engine::progress::Step;
  // "[tick_prices] reserve_before_pushback" takes 37 columns and "[f] x" takes 5; both are filled
  // to 48 before the separating space. A stage gets an ellipsis because it is still going on,
  // while an outcome is printed as it stands. A step with neither reads "stopped", and an empty
  // function name becomes "?".
  const std::pair<Step, std::string> cases[] = {
      {{.function = "tick_prices", .transform = "reserve_before_pushback", .stage = "building"},
       "  [tick_prices] reserve_before_pushback            building\u2026"},
      {{.function = "f", .transform = "pass_by_const_ref", .stage = "measuring"},
       "  [f] pass_by_const_ref                            measuring\u2026"},
      {{.function = "f", .transform = "pass_by_const_ref", .outcome = "ACCEPT"},
       "  [f] pass_by_const_ref                            ACCEPT"},
      {{.function = "", .transform = "x", .outcome = "REJECT (slower)"},
       "  [?] x                                            REJECT (slower)"},
      {{.function = "f", .transform = "x"}, "  [f] x                                            stopped"},
  };
  for (const auto& [step, line] : cases) EXPECT_EQ(step_line(step), line);
}

}  // namespace
}  // namespace quorvane::surfaces::cli
