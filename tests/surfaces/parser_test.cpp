// The command table: argument lists to destinations and exit statuses, invocation forms, the cheat-sheet and
// the help pages with colour off and on.
#include "surfaces/cli/parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "surfaces/cli/parser_internal.hpp"
#include "surfaces/help.hpp"
#include "surfaces_support.hpp"
#include "util/strings.hpp"

using namespace quorvane;
using namespace quorvane::surfaces;
using cli::ParsedArgs;
using cli::ParseExit;

namespace {

// Built at the first call and kept until the program ends, so parsers in any test can be given the
// reference without a lifetime concern.
const help::Deck& plain_deck() {
  static const help::Deck d = help::make_deck(help::Color::off);
  return d;
}

// The counterpart with styling on, for tests that look for escape sequences.
const help::Deck& color_deck() {
  static const help::Deck d = help::make_deck(help::Color::on);
  return d;
}

// Holds either side of a parse: args is filled when the parser returned, exit when it threw. The
// status of -1 cannot be confused with the exit statuses 0 and 2 that the cases expect.
struct Outcome {
  int status = -1;  // -1: parsed
  ParsedArgs args{};
  ParseExit exit{};
};

// The parser ends help, version and usage errors alike by throwing ParseExit, so catching it here
// lets one table cover successes and failures. Each call uses a new parser, so no state passes
// from one case to the next.
Outcome run(const std::vector<std::string>& argv) {
  cli::Parser p(plain_deck());
  Outcome o;
  try {
    o.args = p.parse(argv);
  } catch (const ParseExit& e) {
    o.status = e.status;
    o.exit = e;
  }
  return o;
}

// The list is kept by hand: a field added to ParsedArgs is not covered until it is named here. For
// an optional, the ! asks whether a value is present, so an empty string or a zero given by the
// user still counts as set.
bool nothing_set_but_path(const ParsedArgs& a) {
  ParsedArgs blank;
  blank.cmd = a.cmd;
  blank.path = a.path;
  // Every switch false and every value none: compare the JSON-free way, field by field through a copy.
  return a.compile_commands == blank.compile_commands && !a.all && !a.min_rung && !a.fast && !a.offline &&
         !a.model && !a.apply && !a.dry_run && !a.backup && !a.force && !a.export_ && !a.apply_from &&
         !a.emit_patches && !a.transforms && !a.list_transforms && !a.min_speedup && !a.changed && !a.jobs &&
         !a.reps && !a.reps_min && !a.no_adaptive && !a.fp_tolerance && !a.fuzz_inputs && !a.seed &&
         !a.objectives && !a.config && !a.verify_setup && !a.diff && !a.json && !a.fail_on && !a.quiet &&
         !a.no_color && !a.no_daemon && !a.config_file && !a.profile && !a.test_command && !a.test_dir &&
         !a.test_timeout_sec && !a.bench_command && !a.bench_dir && !a.bench_runs && !a.build_command &&
         !a.ctest_dir && !a.metamorphic && !a.no_sandbox && !a.sandbox_mem && !a.budget &&
         !a.budget_per_hotspot && !a.llm_model && !a.llm_base_url && !a.candidates && !a.refine &&
         !a.no_cache && !a.quorvane_token && !a.hosted_url && !a.keep && !a.pull && !a.install_ollama &&
         !a.global_ && !a.stop;
}

}  // namespace

TEST(Parser, ArgumentListsToDestinations) {
  struct Case {
    std::vector<std::string> argv;
    int status;  // -1 when the list parses
    // May be left empty, in which case only the status and, for status 2, the general form of the
    // error are checked.
    std::function<bool(const Outcome&)> check;
  };
  const std::vector<Case> cases = {
      {{}, 2, [](const Outcome& o) { return o.exit.err.find("required: <command>") != std::string::npos; }},
      {{"--json"}, 2, [](const Outcome& o) { return o.exit.err.find("--json") != std::string::npos; }},
      {{"-V"}, 0, [](const Outcome& o) { return o.exit.out == "quorvane 0.1.0\n" && o.exit.err.empty(); }},
      // The listing needs no command; with one, the command is parsed as usual.
      {{"--list-transforms"},
       -1,
       [](const Outcome& o) { return o.args.list_transforms && o.args.cmd.empty(); }},
      {{"--list-transforms", "analyze", "a.cpp"},
       -1,
       [](const Outcome& o) {
         // An option given before the command must end up in the same record as the command and
         // its path.
         return o.args.list_transforms && o.args.cmd == "analyze" && o.args.path == "a.cpp";
       }},
      {{"--list-transforms=1"}, 2, {}},
      {{"--version"}, 0, [](const Outcome& o) { return o.exit.out == "quorvane 0.1.0\n"; }},
      {{"optimize", "a.cpp", "-V"}, 2, [](const Outcome& o) { return o.exit.out.empty(); }},
      {{"frobnicate"},
       2,
       [](const Outcome& o) { return o.exit.err.find("invalid choice") != std::string::npos; }},
      {{"optimize", "a.cpp"},
       -1,
       [](const Outcome& o) {
         // The parser fills in no defaults: an option that was not given stays unset, so later
         // code can tell it from one given with its default value.
         return o.args.cmd == "optimize" && o.args.path == "a.cpp" && nothing_set_but_path(o.args);
       }},
      {{"analyze", "a.cpp", "--apply"}, 2, {}},
      {{"analyze", "a.cpp", "--export", "x.diff"}, 2, {}},
      {{"report", "--json"}, -1, [](const Outcome& o) { return o.args.cmd == "report" && o.args.json; }},
      {{"report", "--diff"}, 2, {}},
      {{"optimize", "-p", "build", "--all", "--changed"},
       -1,
       [](const Outcome& o) {
         // A bare --changed stores an empty string, which differs from the option being absent. It
         // takes the following word as its value unless that word is an option, so "--changed
         // a.cpp" leaves no path. The form with = keeps the two apart, as the origin/main case
         // shows.
         return o.args.changed == "" && o.args.all && o.args.compile_commands == "build";
       }},
      {{"optimize", "-p", "build", "--all", "--changed", "main"},
       -1,
       [](const Outcome& o) { return o.args.changed == "main"; }},
      {{"optimize", "-p", "build", "--all"}, -1, [](const Outcome& o) { return !o.args.changed; }},
      {{"optimize", "--changed", "a.cpp"},
       -1,
       [](const Outcome& o) { return o.args.changed == "a.cpp" && !o.args.path; }},
      {{"optimize", "--changed=origin/main", "a.cpp"},
       -1,
       [](const Outcome& o) { return o.args.changed == "origin/main" && o.args.path == "a.cpp"; }},
      {{"optimize", "--changed", "--json"},
       -1,
       [](const Outcome& o) { return o.args.changed == "" && o.args.json; }},
      {{"optimize", "a.cpp", "--config", "reps=3", "--config=seed=4"},
       -1,
       [](const Outcome& o) {
         // --config collects its values in the order given, and the = form splits only at the
         // first sign, so "--config=seed=4" gives "seed=4". A single-value option behaves
         // differently: "--reps 2 --reps 9" keeps 9.
         return o.args.config == std::vector<std::string>{"reps=3", "seed=4"};
       }},
      {{"optimize", "a.cpp", "--config", "reps=3"},
       -1,
       [](const Outcome& o) { return o.args.config == std::vector<std::string>{"reps=3"}; }},
      {{"optimize", "a.cpp", "--fail-on", "any"},
       -1,
       [](const Outcome& o) { return o.args.fail_on == "any"; }},
      {{"optimize", "a.cpp", "--fail-on", "none"},
       -1,
       [](const Outcome& o) { return o.args.fail_on == "none"; }},
      {{"optimize", "a.cpp", "--fail-on", "ANY"},
       2,
       [](const Outcome& o) { return o.exit.err.find("invalid choice: 'ANY'") != std::string::npos; }},
      {{"optimize", "a.cpp", "-j", "abc"},
       2,
       [](const Outcome& o) { return o.exit.err.find("invalid int value: 'abc'") != std::string::npos; }},
      {{"optimize", "a.cpp", "--jobs", "abc"}, 2, {}},
      {{"optimize", "a.cpp", "-j", "4"}, -1, [](const Outcome& o) { return o.args.jobs == 4; }},
      {{"optimize", "a.cpp", "--jobs=3"}, -1, [](const Outcome& o) { return o.args.jobs == 3; }},
      {{"optimize", "a.cpp", "-j2"}, -1, [](const Outcome& o) { return o.args.jobs == 2; }},
      {{"optimize", "a.cpp", "-j"},
       2,
       [](const Outcome& o) { return o.exit.err.find("expected one argument") != std::string::npos; }},
      {{"optimize", "a.cpp", "--min-speedup", "1.5"},
       -1,
       [](const Outcome& o) { return o.args.min_speedup == 1.5; }},
      {{"optimize", "a.cpp", "--min-speedup", "-0.5"},
       -1,
       [](const Outcome& o) { return o.args.min_speedup == -0.5; }},
      {{"optimize", "a.cpp", "--seed", "-3"}, -1, [](const Outcome& o) { return o.args.seed == -3; }},
      {{"optimize", "a.cpp", "--reps", "2", "--reps", "9"},
       -1,
       [](const Outcome& o) { return o.args.reps == 9; }},
      {{"optimize", "--", "-odd.cpp"}, -1, [](const Outcome& o) { return o.args.path == "-odd.cpp"; }},
      {{"optimize", "-odd.cpp"}, 2, {}},
      {{"optimize", "a.cpp", "b.cpp"},
       2,
       [](const Outcome& o) {
         // A command takes one path, so the second is reported and does not replace the first.
         return o.exit.err.find("unrecognized arguments: b.cpp") != std::string::npos;
       }},
      {{"optimize", "a.cpp", "--model", "hosted"},
       -1,
       [](const Outcome& o) { return o.args.model == "hosted"; }},
      {{"optimize", "a.cpp", "--mod", "rules"}, 2, {}},  // no prefix abbreviations
      {{"optimize", "a.cpp", "--apply=yes"},
       2,
       [](const Outcome& o) { return o.exit.err.find("ignored explicit argument") != std::string::npos; }},
      {{"optimize", "a.cpp", "--apply", "--dry-run", "--force", "-q", "--no-color"},
       -1,
       [](const Outcome& o) {
         // --apply and --dry-run do not exclude each other here. Both are recorded, and the code
         // that runs the command decides which one wins.
         return o.args.apply && o.args.dry_run && o.args.force && o.args.quiet && o.args.no_color;
       }},
      {{"optimize", "a.cpp", "--export", "x.diff", "--llm-url", "http://h:1", "--fuzz", "5", "--test-timeout",
        "9"},
       -1,
       [](const Outcome& o) {
         // These destinations are not spelled like their options: --llm-url fills llm_base_url,
         // --fuzz fills fuzz_inputs and --test-timeout fills test_timeout_sec.
         return o.args.export_ == "x.diff" && o.args.llm_base_url == "http://h:1" &&
                o.args.fuzz_inputs == 5 && o.args.test_timeout_sec == 9;
       }},
      {{"init", "--global"},
       -1,
       [](const Outcome& o) {
         // init has its own --model and --pull, and both must stay unset when only --global is
         // given.
         return o.args.cmd == "init" && o.args.global_ && !o.args.pull && !o.args.model;
       }},
      {{"init", "--model", "qwen:7b", "--pull"},
       -1,
       [](const Outcome& o) { return o.args.model == "qwen:7b" && o.args.pull; }},
      {{"init", "a.cpp"}, 2, {}},
      {{"demo", "--keep"}, -1, [](const Outcome& o) { return o.args.cmd == "demo" && o.args.keep; }},
      {{"serve", "--stop"}, -1, [](const Outcome& o) { return o.args.cmd == "serve" && o.args.stop; }},
      {{"report"}, -1, [](const Outcome& o) { return o.args.cmd == "report"; }},
      {{"optimize", "--help"},
       0,
       [](const Outcome& o) {
         return o.exit.out.starts_with("USAGE\n  quorvane optimize <path> [options]\n");
       }},
      {{"optimize", "a.cpp", "-j", "abc", "-h"}, 2, {}},  // errors are raised as met, in order
  };
  for (const auto& c : cases) {
    const std::string label = util::join(c.argv, " ");
    const Outcome o = run(c.argv);
    EXPECT_EQ(o.status, c.status) << label << "\nerr: " << o.exit.err;
    // Calling an empty std::function would throw, so cases without a check skip this step.
    if (c.check) {
      EXPECT_TRUE(c.check(o)) << label << "\nerr: " << o.exit.err;
    }
    // What each usage error has in common: nothing on standard output, and an error text that
    // opens with the usage block and names the error after it.
    if (c.status == 2) {
      EXPECT_TRUE(o.exit.out.empty()) << label;
      EXPECT_TRUE(o.exit.err.starts_with("USAGE\n")) << label;
      EXPECT_NE(o.exit.err.find(": error: "), std::string::npos) << label;
    }
  }
}

// Help texts are the user's words: no internal label such as "3B-2:" or "rule 4A" before or inside them.
TEST(Parser, NoHelpTextCarriesAnInternalLabel) {
  // The first alternative finds digits, a capital letter, a hyphen and digits, as in "10B-3",
  // unless a word character or a dot comes just before. The second finds a text whose first word
  // contains a digit and ends in a colon, as in "rule4: keep".
  const std::regex label(R"((^|[^\w.])\d+[A-Z]-\d+\b|^\S*\d\S*:\s)");
  std::vector<std::string_view> texts;
  for (const auto& o : cli::option_table()) texts.push_back(o.help);
  for (const auto& c : cli::command_table()) texts.push_back(c.summary);
  for (auto text : texts) EXPECT_FALSE(std::regex_search(std::string(text), label)) << text;
  // Shows that the pattern can match at all. With a broken pattern the loop above would pass
  // without testing anything.
  for (std::string_view planted : {"2A-1: a CMake build dir", "see 10B-3 first", "rule4: keep"})
    EXPECT_TRUE(std::regex_search(std::string(planted), label)) << planted;
  // The rendered pages also hold headings and usage lines that are in neither table, so they are
  // searched separately for one such label.
  const std::string pages = cli::flag_reference() + cli::Parser(plain_deck()).help_page("") +
                            cli::Parser(plain_deck()).help_page("optimize");
  EXPECT_EQ(pages.find("2A-1"), std::string::npos);
}

// The block is that of the analyze command, not the top-level one, and the error line carries the
// command's name too. Comparing the whole text also fixes the blank line between the two.
TEST(Parser, UsageErrorShowsThatParsersUsageBlock) {
  const Outcome o = run({"analyze", "a.cpp", "--apply"});
  EXPECT_EQ(o.exit.err,
            "USAGE\n  quorvane analyze <path> [options]\n  quorvane analyze -p <db> --all [options]\n\n"
            "quorvane analyze: error: unrecognized arguments: --apply\n");
}

// Blank lines are dropped, and the others are trimmed at both ends and indented by two blanks, so
// "    a b  " and a tab before "c" come out alike. If no line is left, a general usage line stands
// in. With colour on, only the heading is styled.
TEST(Parser, UsageBlockRestripsEveryLine) {
  EXPECT_EQ(cli::detail::usage_block("", plain_deck()), "USAGE\n  quorvane <command>\n\n");
  EXPECT_EQ(cli::detail::usage_block("\n   \n", plain_deck()), "USAGE\n  quorvane <command>\n\n");
  EXPECT_EQ(cli::detail::usage_block("\n    a b  \n\n\tc\n", plain_deck()), "USAGE\n  a b\n  c\n\n");
  EXPECT_EQ(cli::detail::usage_block("x", color_deck()), "\x1b[1mUSAGE\x1b[0m\n  x\n\n");
}

TEST(Parser, TableCountsAndInvocationForms) {
  int shared = 0, apply = 0;
  for (const auto& o : cli::option_table()) {
    // The two scopes are counted together, and each match adds one because a bool converts to 1.
    shared += o.scope == cli::Scope::shared || o.scope == cli::Scope::reading;
    apply += o.scope == cli::Scope::optimize;
    // The cheat-sheet fills each form to 26 characters, so 25 keeps at least one blank of filling.
    // "-p, --compile-commands DB" is exactly 25 long; a longer spelling could push its description
    // out of the column.
    EXPECT_LE(cli::flag_spec(o).size(), 25u) << cli::flag_spec(o);
  }
  EXPECT_EQ(shared, 49);
  // This leaves 7 options that only optimize has. The cheat-sheet test expects the same 56 option
  // lines, so a new option means changing both places, along with the golden files.
  EXPECT_EQ(shared + apply, 56);

  // Looks an option up by its destination and not by its spelling. An unknown name gives a marker
  // that shows up in the failed comparison.
  auto spec_of = [](std::string_view dest) {
    for (const auto& o : cli::option_table())
      if (o.dest.name == dest) return cli::flag_spec(o);
    return std::string("<missing>");
  };
  EXPECT_EQ(spec_of("path"), "<path>");
  EXPECT_EQ(spec_of("compile_commands"), "-p, --compile-commands DB");
  // The order of short and long form differs between options: -p stands before its long form, -j
  // and -q after theirs.
  EXPECT_EQ(spec_of("jobs"), "--jobs, -j N");
  EXPECT_EQ(spec_of("quiet"), "--quiet, -q");
  EXPECT_EQ(spec_of("apply"), "--apply");
  EXPECT_EQ(spec_of("config"), "--config KEY=VAL");
  EXPECT_EQ(spec_of("changed"), "--changed REF");
  EXPECT_EQ(spec_of("fail_on"), "--fail-on WHAT");
  EXPECT_EQ(spec_of("version"), "-V, --version");
}

// Only a group at the very end goes, and only one, so "one (two) (three)" keeps "(two)". A last
// group with parentheses inside it stays whole, blanks after the group do not protect it, and a
// doubled percent sign becomes a single one.
TEST(Parser, ShortHelpDropsOneTrailingParenthetical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a source file (single-file mode); omit with --all",
       "a source file (single-file mode); omit with --all"},
      {"reject gains below PCT%% (default 2)", "reject gains below PCT%"},
      {"one (two) (three)", "one (two)"},
      {"nested (outer (inner))", "nested (outer (inner))"},
      {"mid (text) and more", "mid (text) and more"},
      {"trailing blanks (gone)  \t", "trailing blanks"},
      {"", ""},
      {"(all of it)", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::detail::short_help(in), want) << in;
}

TEST(Cheatsheet, GoldenWithColourOff) {
  const std::string sheet = cli::cheatsheet(plain_deck());
  // The sheet itself ends without a line break, so one is added to match the golden file.
  testutil::expect_golden("cheatsheet.txt", sheet + "\n");
  const auto lines = util::split(sheet, '\n');
  // The 62 lines are one heading, five group titles and 56 options. It is an ASSERT because the
  // fixed indexes below need the lines to exist.
  ASSERT_EQ(lines.size(), 62u);
  EXPECT_EQ(lines[0],
            "COMMON OPTIONS (shared by analyze & optimize; `quorvane optimize --help` for full detail)");
  EXPECT_EQ(lines[1], "  target selection");
  EXPECT_EQ(lines[2],
            "    <path>" + std::string(21, ' ') + "a source file (single-file mode); omit with --all");
  EXPECT_EQ(lines[3],
            "    -p, --compile-commands DB  compile_commands.json, or a build dir containing one \u2014 the "
            "compilation database");
  int options = 0;
  for (const auto& l : lines) {
    // Only option lines are indented by four blanks. The heading has no indent and the group
    // titles have two, so both are passed over.
    if (!l.starts_with("    ")) continue;
    ++options;
    // Every description starts at column 31, after four blanks, the form filled to 26 and one blank.
    ASSERT_GT(l.size(), 31u) << l;
    EXPECT_EQ(l[30], ' ') << l;
    EXPECT_NE(l[31], ' ') << l;
  }
  EXPECT_EQ(options, 56);
  // The help and version options are left out of the sheet, although --version does have an entry
  // in the option table.
  EXPECT_EQ(sheet.find("-h, --help"), std::string::npos);
  EXPECT_EQ(sheet.find("--version"), std::string::npos);
  EXPECT_EQ(sheet.find('\x1b'), std::string::npos);
}

TEST(Cheatsheet, ColourOnStylesOnlyHeadingTitlesAndDescriptions) {
  const auto lines = util::split(cli::cheatsheet(color_deck()), '\n');
  // The same count as with colour off: styling adds no lines.
  ASSERT_EQ(lines.size(), 62u);
  EXPECT_EQ(
      lines[0],
      "\x1b[1mCOMMON OPTIONS\x1b[0m \x1b[2m(shared by analyze & optimize; `quorvane optimize --help` for "
      "full detail)\x1b[0m");
  EXPECT_EQ(lines[1], "  \x1b[1mtarget selection\x1b[0m");
  // The 21 blanks stand before the escape sequence, so the column is measured on the plain form.
  // "<path>" takes 6 characters, and 4 + 6 + 21 gives the same column 31 as without colour.
  EXPECT_EQ(lines[2], "    <path>" + std::string(21, ' ') +
                          "\x1b[2ma source file (single-file mode); omit with --all\x1b[0m");
}

TEST(HelpPages, GoldensWithColourOff) {
  cli::Parser p(plain_deck());
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"", "help_top.txt"}, {"optimize", "help_optimize.txt"}, {"report", "help_report.txt"}};
  // An empty command name asks for the top-level page.
  for (const auto& [cmd, golden] : pages) {
    const std::string page = p.help_page(cmd);
    testutil::expect_golden(golden, page);
    EXPECT_EQ(page.find('\x1b'), std::string::npos) << golden;
  }
  // Checked next to the golden files, so that accepting a new golden text cannot silently change
  // these openings.
  EXPECT_TRUE(p.help_page("").starts_with("USAGE\n  quorvane <command> [options]\n\n"));
  EXPECT_TRUE(p.help_page("report").starts_with("USAGE\n  quorvane report [--json]\n\n"));
}

TEST(HelpPages, AnalyzeListsFourGroupsOptimizeFive) {
  cli::Parser p(plain_deck());
  const std::string analyze = p.help_page("analyze");
  const std::string optimize = p.help_page("optimize");
  for (const char* h :
       {"TARGET SELECTION\n", "VERIFICATION POLICY\n", "SELECTION & TUNING\n", "OUTPUT & EXECUTION\n"}) {
    EXPECT_NE(analyze.find(h), std::string::npos) << h;
    EXPECT_NE(optimize.find(h), std::string::npos) << h;
  }
  // The line breaks on both sides make this match a heading on its own line only, not the word
  // inside some other text.
  EXPECT_EQ(analyze.find("\nAPPLY\n"), std::string::npos);
  EXPECT_NE(optimize.find("\nAPPLY\n"), std::string::npos);
  // The top-level page mirrors optimize in its cheat-sheet, "apply" included.
  EXPECT_NE(p.help_page("").find("\n  apply\n"), std::string::npos);
  EXPECT_NE(p.help_page("serve").find("  quorvane serve --stop   stop a running daemon\n"),
            std::string::npos);
}

// On the pages the section headings are bold and the closing line of the optimize page is dim.
// Each style ends before the line break, so it never runs into the next line.
TEST(HelpPages, ColourOnStylesHeadingsAndEpilogs) {
  cli::Parser p(color_deck());
  const std::string top = p.help_page("");
  EXPECT_TRUE(top.starts_with(
      "\x1b[1mUSAGE\x1b[0m\n  quorvane <command> [options]\n\n\x1b[1mQUORVANE\x1b[0m  \u00b7"));
  EXPECT_NE(top.find("\x1b[1mOPTIONS\x1b[0m\n"), std::string::npos);
  EXPECT_NE(top.find("\x1b[1mCOMMANDS\x1b[0m\n"), std::string::npos);
  EXPECT_NE(top.find("\x1b[1mLEARN MORE\x1b[0m\n"), std::string::npos);
  const std::string opt = p.help_page("optimize");
  EXPECT_NE(opt.find("\x1b[1mTARGET SELECTION\x1b[0m\n"), std::string::npos);
  // ends_with also requires the documentation line to be the last thing on the page.
  EXPECT_TRUE(opt.ends_with("\x1b[2mDocs: " + std::string(help::DOCS) + "/optimize\x1b[0m\n"));
  // Summaries and usage lines are never styled.
  EXPECT_NE(opt.find("\n" + std::string(help::OPTIMIZE_DESC) + "\n"), std::string::npos);
}

TEST(HelpPages, HelpIgnoresNoColor) {
  cli::Parser p(color_deck());
  try {
    // The flag comes before --help, so it has already been read when the page is made. The page
    // still follows the deck the parser was built with.
    p.parse(std::vector<std::string>{"optimize", "--no-color", "--help"});
    // Reached only if parse returns. Without it the test would pass with no check made.
    FAIL() << "help did not end the parse";
  } catch (const ParseExit& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.out.find('\x1b'), std::string::npos);
  }
}
