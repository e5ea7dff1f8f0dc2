/*
 * Drives the command-line entry and the daemon's handle_argv inside the test process, with a
 * scripted engine behind them. The fixture installs a factory whose engines hold a reference to
 * the fixture's Script: a test fills it with verdicts, skips, rows or something to throw, runs a
 * command line, then checks the exit code, the two output texts and what the engine noted. Each
 * test works in a temporary folder that also holds the machine-wide configuration, so the settings
 * files it writes are the ones a run meets. A capture of the streams must be opened before the run
 * it observes.
 */
#include "surfaces/cli/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "engine/verdict_diff.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/capture_streams.hpp"
#include "surfaces/cli/commands_internal.hpp"
#include "surfaces_support.hpp"
#include "util/env.hpp"
#include "util/json_text.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;
using testutil::write_file;

// What a scripted engine was asked, and what it answers.
struct Script {
  // Counts engines built, not calls on them. Zero shows that a command ended before it needed an
  // engine.
  int made = 0;
  std::optional<engine::Config> config{};
  // Tells a run on the code defaults, where the factory gets no configuration, from one that
  // passes a configuration it has read.
  bool config_given = false;
  // One entry per engine call, as the method's word and its file, such as "optimize a.cpp".
  std::vector<std::string> calls{};
  // analyze() does not touch this, so after an analyze run it still holds the initial `no`, which
  // is what the tables expect there.
  engine::Apply apply = engine::Apply::no;
  // Empty means that no -j was given, which differs from a given 1.
  std::optional<int> jobs{};
  // Three states: empty without --changed, an empty string for --changed without a value, and
  // otherwise the value, such as "main".
  std::optional<std::string> changed{};
  bool had_progress = false;
  std::vector<engine::Verdict> verdicts{};
  std::vector<engine::Skip> skips{};
  std::vector<api::CodebaseRow> rows{};
  // Called by analyze() and optimize() after the call is noted and before the answer. It may throw
  // to play a failure, or check something while the engine is running; optimize_codebase() does
  // not call it.
  std::function<void()> raise{};
  // What rollback_failures() reports: the files that could not be put back, each with its reason.
  // They can be set together with `raise`.
  std::vector<engine::RestoreFailure> failures{};
};

// Holds a reference and no state of its own, because the command owns and destroys the engine
// while the test reads the Script afterwards. The Script must therefore outlive every engine made
// from it.
class ScriptedEngine final : public detail::EngineDoor {
 public:
  explicit ScriptedEngine(Script& s) : s_(s) {}
  api::CodebaseRow analyze(const std::string& file, const api::BuildMap&) override {
    s_.calls.push_back("analyze " + file);
    if (s_.raise) s_.raise();
    return {.file = file, .verdicts = s_.verdicts, .skips = s_.skips};
  }
  api::CodebaseRow optimize(const std::string& file, engine::Apply apply,
                            const api::OptimizeOptions&) override {
    s_.calls.push_back("optimize " + file);
    s_.apply = apply;
    if (s_.raise) s_.raise();
    return {.file = file, .verdicts = s_.verdicts, .skips = s_.skips};
  }
  std::vector<api::CodebaseRow> optimize_codebase(const std::string& cc,
                                                  const api::CodebaseOptions& o) override {
    // Keeps just the file name of the database, so the expected entry does not depend on the
    // folder or on how its path was written.
    s_.calls.push_back("codebase " + fs::path(cc).filename().string());
    s_.apply = o.apply;
    s_.jobs = o.jobs;
    s_.changed = o.changed;
    s_.had_progress = static_cast<bool>(o.on_done);
    // Progress is told in row order with a count from 1, on the calling thread whatever `jobs`
    // says. Without a callback the rows are simply returned.
    for (std::size_t i = 0; i < s_.rows.size(); ++i)
      if (o.on_done) o.on_done(static_cast<int>(i + 1), static_cast<int>(s_.rows.size()), s_.rows[i]);
    return s_.rows;
  }
  nlohmann::ordered_json report() override {
    s_.calls.push_back("report");
    // There is no count of skipped decisions here, so the table test also shows that a missing
    // count is printed as 0.
    return {{"accepted", 1}, {"rejected", 2}, {"accepted_transforms", {"reserve_before_pushback"}}};
  }
  std::vector<engine::RestoreFailure> rollback_failures() const override { return s_.failures; }

 private:
  Script& s_;
};

using Streams = testutil::CaptureStreams;

// Accepted or not, the verdict has the same candidate, rung and measured gain; just the flag and
// the reason differ. What a run makes of it therefore follows from the decision, not from the
// numbers.
engine::Verdict verdict(bool accepted, std::string diff = "") {
  engine::Verdict v;
  v.accepted = accepted;
  v.candidate = testutil::candidate("reserve_before_pushback", "f");
  v.correctness = testutil::rung(3);
  v.performance = testutil::perf(1.0, 30.0);
  v.reason = accepted ? "accepted" : "not faster";
  v.diff = std::move(diff);
  return v;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures the fixture and reads `script` at the time of the call, so a test may
    // assign a fresh Script between runs and the next engine uses it.
    detail::set_engine_factory([this](std::optional<engine::Config> cfg) {
      ++script.made;
      script.config_given = cfg.has_value();
      script.config = std::move(cfg);
      return std::make_unique<ScriptedEngine>(script);
    });
  }
  // The installed factory points into this fixture, so it has to go before the fixture is
  // destroyed; a later call would use a dead object.
  void TearDown() override { detail::set_engine_factory({}); }

  // Runs a command line through the program entry, never through a daemon.
  int run(std::vector<std::string> args) {
    // The flag goes right after the command word. The arguments must not be empty since the first
    // is read here, so a test without arguments calls cli::main directly.
    if (args[0] == "analyze" || args[0] == "optimize") args.insert(args.begin() + 1, "--no-daemon");
    return cli::main(args);
  }

  // The order of these members matters: `cwd` and `xdg` are built from `dir`. Destruction runs the
  // other way, so the old working directory is back before the temporary folder is removed.
  testutil::TempDir dir;
  testutil::CwdScope cwd{dir.path()};
  // The machine-wide settings are looked up below this folder, which keeps the settings of whoever
  // runs the tests out of the results.
  testutil::EnvGuard xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  testutil::EnvGuard key{"OPENAI_API_KEY", "k"};
  Script script;
};

// A project file that does not parse: any command that reads the configuration fails on it.
constexpr const char* BROKEN_TOML = "[quorvane\n";

// The unparsable project file is the probe: if one of these actions read the configuration, it
// would fail with exit 2 instead of giving its own result.
TEST_F(Dispatch, StandAloneActionsNeedNoConfigurationAndNoEngine) {
  write_file(".quorvane.toml", BROKEN_TOML);
  {
    Streams s;
    // The listing wins over everything else on the line: neither the missing diff nor the source
    // file beside --apply-from is complained about.
    EXPECT_EQ(run({"optimize", "--list-transforms", "--apply-from", "missing.diff", "a.cpp"}), 0);
    EXPECT_NE(s.out().find("reserve_before_pushback"), std::string::npos);
  }
  {
    // Without a command the listing is the same, and the exit code too.
    std::string listed;
    {
      Streams s;
      EXPECT_EQ(run({"analyze", "--list-transforms"}), 0);
      listed = s.out();
    }
    // This capture opens after the inner one has closed, so it holds the second listing alone and
    // can be compared with the first as a whole.
    Streams s;
    EXPECT_EQ(cli::main({"--list-transforms"}), 0);
    EXPECT_EQ(s.out(), listed);
    EXPECT_EQ(s.err(), "");
  }
  {
    Streams s;
    EXPECT_EQ(run({"optimize", "--apply-from", "missing.diff"}), 2);
    EXPECT_EQ(s.err(), "quorvane: error: no such file: missing.diff\n");
  }
  {
    // A source file beside --apply-from, and -j or --changed with one file, are usage errors.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"optimize", "--apply-from", "missing.diff", "a.cpp"}, "--apply-from takes no source file (a.cpp)"},
        {{"analyze", "a.cpp", "-j", "4"}, "--jobs runs the units of a codebase run"},
        {{"optimize", "a.cpp", "--changed", "main"}, "--changed narrows a codebase run"},
    };
    for (const auto& [argv, said] : cases) {
      Streams s;
      EXPECT_EQ(run(argv), 2) << said;
      // rfind with position 0 tests that the text starts with the message, leaving open what may
      // follow it.
      EXPECT_EQ(s.err().rfind("quorvane: error: " + said, 0), 0u) << s.err();
    }
  }
  // Checked once at the end for all the blocks above: the counter is not reset between them.
  EXPECT_EQ(script.made, 0);
}

// The broken project file lies in the folder and the report still succeeds, so report does not
// read it; the factory is called without a configuration. The keys come out in the order the
// engine gave them.
TEST_F(Dispatch, ReportUsesTheCodeDefaults) {
  write_file(".quorvane.toml", BROKEN_TOML);
  Streams s;
  EXPECT_EQ(run({"report", "--json"}), 0);
  EXPECT_EQ(script.made, 1);
  EXPECT_FALSE(script.config_given);
  EXPECT_EQ(s.out(),
            "{\n  \"accepted\": 1,\n  \"rejected\": 2,\n  \"accepted_transforms\": [\n"
            "    \"reserve_before_pushback\"\n  ]\n}\n");
}

// For people a table, as ccache -s prints one; --json above is for machines.
TEST_F(Dispatch, ReportPrintsATableWithoutJson) {
  Streams s;
  EXPECT_EQ(run({"report"}), 0);
  EXPECT_EQ(s.out(),
            "  decisions in the ledger\n"
            "    accepted       1\n"
            "    rejected       2  (the gate turned the rewrite down)\n"
            "    skipped        0  (could not be verified, or left out)\n"
            "\n"
            "  accepted by transform\n"
            "    reserve_before_pushback       1\n");
}

// The same file that report ignores stops optimize with exit 2. The configuration is read before
// the engine is built, hence no engine at all.
TEST_F(Dispatch, ABrokenProjectFileIsABadRequest) {
  write_file(".quorvane.toml", BROKEN_TOML);
  Streams s;
  EXPECT_EQ(run({"optimize", "a.cpp"}), 2);
  EXPECT_EQ(s.err().rfind("quorvane: error: ", 0), 0u) << s.err();
  EXPECT_EQ(script.made, 0);
}

TEST_F(Dispatch, SingleFileRunsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<engine::Verdict> verdicts;
    int code;
    engine::Apply apply;
    std::string call;
  };
  // The plain codes are 0 for an accepted verdict, 3 when there are only rejected ones and 1 when
  // there are none. --fail-on any turns an acceptance into 1, and --fail-on none turns a rejection
  // into 0. --dry-run beats --apply: the engine is asked with Apply::no.
  const std::vector<Case> cases = {
      {{"optimize", "a.cpp", "--apply"}, {verdict(true)}, 0, engine::Apply::yes, "optimize a.cpp"},
      {{"optimize", "a.cpp", "--apply", "--dry-run"},
       {verdict(true)},
       0,
       engine::Apply::no,
       "optimize a.cpp"},
      {{"analyze", "a.cpp"}, {verdict(false)}, 3, engine::Apply::no, "analyze a.cpp"},
      {{"analyze", "a.cpp"}, {}, 1, engine::Apply::no, "analyze a.cpp"},
      {{"optimize", "a.cpp", "--fail-on", "any"}, {verdict(true)}, 1, engine::Apply::no, "optimize a.cpp"},
      {{"optimize", "a.cpp", "--fail-on", "none"}, {verdict(false)}, 0, engine::Apply::no, "optimize a.cpp"},
  };
  for (const auto& c : cases) {
    // A fresh Script per case also empties the call list, so the size of 1 checked below counts
    // this run alone.
    script = Script{.verdicts = c.verdicts};
    Streams s;
    EXPECT_EQ(run(c.args), c.code) << c.args.back();
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0], c.call);
    EXPECT_EQ(script.apply, c.apply) << c.args.back();
  }
}

TEST_F(Dispatch, DryRunIsRenderedAsNotApplying) {
  script.verdicts = {verdict(true)};
  // Both captures stay open to the end of the test, the second nested in the first. The first text
  // is copied out before the second run, and the two are closed in reverse order, which puts the
  // streams back correctly.
  Streams applying;
  run({"optimize", "a.cpp", "--apply"});
  const std::string applied = applying.out();
  script.verdicts = {verdict(true)};
  Streams dry;
  run({"optimize", "a.cpp", "--apply", "--dry-run"});
  // Both runs get an equal verdict, so a difference in the text can come only from --dry-run.
  EXPECT_NE(dry.out(), applied);
}

// A TMPDIR where programs cannot run would fail every decision as if the code did: refused before any work.
TEST_F(Dispatch, ANoexecTmpdirIsRefusedBeforeAnyWork) {
  // The probe answers no for whatever folder it is asked about, so the test needs no noexec mount
  // and the TMPDIR named below need not exist.
  const RunProbes noexec{.programs_may_run = [](const std::string&) { return false; }};
  // Goes to run_command directly, because that is where probes and output streams can be passed
  // in. The standard output is dropped; the tests look at the code and the error text.
  const auto run_noexec = [&](std::vector<std::string> args, std::ostream& err) {
    std::ostringstream out;
    return run_command(parser().parse(args), {out, err}, noexec);
  };
  testutil::EnvGuard tmp("TMPDIR", "/mnt/ci-tmp");
  for (const char* cmd : {"analyze", "optimize"}) {
    std::ostringstream err;
    EXPECT_EQ(run_noexec({cmd, "a.cpp"}, err), 2);
    EXPECT_EQ(
        err.str(),
        "quorvane: error: TMPDIR /mnt/ci-tmp is mounted noexec; point it at a folder where programs may "
        "run\n");
  }
  // Both commands were refused before an engine was built, so no decision was made that could be
  // blamed on the code under test.
  EXPECT_EQ(script.made, 0);
  std::ostringstream err;
  EXPECT_EQ(run_noexec({"optimize", "--list-transforms"}, err), 0);  // what runs no program is left alone
}

TEST_F(Dispatch, ExportWinsOverPatchesRenderingAndFailOn) {
  const std::string d = "--- a/a.cpp\n+++ b/a.cpp\n@@ -1 +1 @@\n-x\n+y\n";
  testutil::write_file("a.cpp", "x\n");
  // The codes are the reverse of what --fail-on any gives by itself: there an acceptance is 1 and
  // none is 0. With --export one written diff gives 0 and none gives 1. Both verdicts in the first
  // case carry a diff, yet the count is 1, so rejected ones are left out.
  for (const auto& [verdicts, code, count] : std::vector<std::tuple<std::vector<engine::Verdict>, int, int>>{
           {{verdict(true, d), verdict(false, d)}, 0, 1}, {{verdict(false, d)}, 1, 0}}) {
    script = Script{.verdicts = verdicts};
    Streams s;
    EXPECT_EQ(
        run({"optimize", "a.cpp", "--export", "out.diff", "--emit-patches", "series", "--fail-on", "any"}),
        code);
    // The count goes to the error stream; the report follows on standard output as without --export.
    EXPECT_EQ(s.err(), "  wrote " + std::to_string(count) + " accepted diff(s) to out.diff\n");
    EXPECT_NE(s.out().find(count ? "ACCEPT" : "REJECT"), std::string::npos) << s.out();
    // With nothing accepted the file is still written, and empty: the second round must not leave
    // the diff of the first one in place.
    EXPECT_EQ(testutil::read_file("out.diff"), count ? d : "");
    // --emit-patches was on the same line, but the export took its place, so its folder is not
    // even created.
    EXPECT_FALSE(fs::exists("series"));
  }
}

// Outside a git work tree, a codebase run from its build folder names the files beside it as the project
// does, from the database's folder; the scope ends with the run.
TEST_F(Dispatch, ACodebaseExportNamesFilesFromTheDatabasesFolder) {
  write_file("proj/compile_commands.json", "[]");
  write_file("proj/src/a.cpp", "x\n");
  fs::create_directories("proj/build");
  // Nested in the fixture's own scope and closed before it, so the working directory goes back in
  // two steps. The run starts in proj/build, which is why the database is given as "..".
  testutil::CwdScope in_build(dir.path() / "proj" / "build");
  const std::string d = "--- a/src/a.cpp\n+++ b/src/a.cpp\n@@ -1 +1 @@\n-x\n+y\n";
  // The row names the file from the build folder, as "../src/a.cpp", while its diff has
  // "src/a.cpp". The export must succeed with the diff's own name and leave its text unchanged.
  script = Script{.rows = {{.file = "../src/a.cpp", .verdicts = {verdict(true, d)}}}};
  Streams s;
  EXPECT_EQ(run({"optimize", "-p", "..", "--all", "--export", "out.diff"}), 0) << s.err();
  EXPECT_EQ(testutil::read_file("out.diff"), d);
  // After the run the naming is back to the one used without a database: the absolute path without
  // its leading slash, which is what substr(1) cuts off.
  EXPECT_EQ(engine::diff_name("../src/a.cpp"), (dir.path() / "proj/src/a.cpp").string().substr(1));
}

// A single-file report says why nothing was tried: the skipped functions as a codebase report lists them, or
// one line for a file without free functions. The JSON report lists the skips after the verdicts.
TEST_F(Dispatch, SingleFileReportExplainsWhatWasNotExamined) {
  // The counts in the report come from these sources, since the scripted engine supplies none.
  // This file holds only member functions and a template, so it has no function to examine.
  write_file("members.cpp",
             "struct Meter {\n  int n = 0;\n  Meter() {}\n  int twice() const { return 2 * n; }\n};\n"
             "template <class T> T same(T t) { return t; }\n");
  write_file("free.cpp", "int one() { return 1; }\n");
  // Three free functions, of which the Script skips `fill` and `dump`. That gives "3 function(s)
  // examined, 2 skipped": the skipped ones are part of the three.
  write_file("a.cpp",
             "void fill(int* out) { *out = 1; }\nint dump(int x) { return x; }\nint k() { return 3; }\n");
  // No stage is set, and the report prints "harness" for both, the value a Skip has by default.
  const std::vector<engine::Skip> two = {
      {.func = "fill", .reason = "writes through parameter 'out'"},
      {.func = "dump", .reason = "does I/O (printf)"},
  };
  struct Case {
    std::string file;
    std::vector<engine::Skip> skips;
    std::string human;
  } cases[] = {
      {"a.cpp", two,
       "  no verified opportunity found: 3 function(s) examined, 2 skipped.\n\n"
       "    SKIP    [fill]  (harness: writes through parameter 'out')\n"
       "    SKIP    [dump]  (harness: does I/O (printf))\n"
       "  skipped breakdown:\n"
       "      1 \u00d7 writes through parameter 'out'\n"
       "      1 \u00d7 does I/O (printf)\n"},
      {"members.cpp",
       {},
       "  no free functions in members.cpp: member functions and templates are not examined\n"},
      {"free.cpp", {}, "  no verified opportunity found: 1 function(s) examined, 0 skipped.\n"},
      // A file the count cannot read says nothing it does not know.
      {"gone.cpp", {}, "  no verified opportunity found.\n"},
  };
  for (const auto& c : cases) {
    script = Script{.skips = c.skips};
    {
      Streams s;
      // Exit 1 in all four cases, the code for a run that found nothing, whether functions were
      // skipped, absent or not countable.
      EXPECT_EQ(run({"analyze", c.file}), 1) << c.file;
      EXPECT_EQ(s.out(), c.human) << c.file;
    }
    script = Script{.skips = c.skips};
    Streams s;
    EXPECT_EQ(run({"analyze", c.file, "--json"}), 1) << c.file;
    // The skipped functions are there too, as verdicts the gate could not verify.
    const util::Json doc = util::Json::parse(s.out());
    // The engine returned no verdicts, so the entries are exactly the skips, in their order. A
    // file without skips gives an empty array, also when the human report has a sentence about it.
    ASSERT_EQ(doc.size(), c.skips.size()) << c.file;
    for (std::size_t k = 0; k < c.skips.size(); ++k) {
      EXPECT_EQ(doc[k]["function"], c.skips[k].func);
      EXPECT_EQ(doc[k]["reason"], "skipped_unverifiable");
    }
  }
}

// A unit that does not compile is an error of the run, said as a compiler says it, never "nothing found".
TEST_F(Dispatch, AUnitThatDoesNotCompileIsAnErrorWithItsFirstCompileError) {
  // The error is expected at 2:11: the line "  return 1" has 10 characters, and the semicolon is
  // missing right behind them.
  write_file("broken.cpp", "int f() {\n  return 1\n}\n");
  // The skip carries the file's own name instead of a function's, together with the parse stage.
  // The expected output has a fuller message than the reason given here, plus a position, so it is
  // not just this reason repeated.
  script = Script{.skips = {{.func = "broken.cpp", .reason = "expected ';'", .stage = "parse"}}};
  for (const char* cmd : {"analyze", "optimize"}) {
    Streams s;
    EXPECT_EQ(run({cmd, "broken.cpp"}), 2) << cmd;
    // Nothing goes to standard output, so a reader of the report cannot take the failure for an
    // empty result.
    EXPECT_EQ(s.out(), "") << cmd;
    EXPECT_EQ(s.err(),
              "broken.cpp:2:11: error: expected ';' after return statement\n"
              "quorvane: error: broken.cpp does not compile; nothing was examined\n")
        << cmd;
  }
}

// A rule's refusal at a site shares the parse stage but names its function: the file compiled, and the run
// reports as any other.
TEST_F(Dispatch, ARefusalAtASiteIsNoCompileError) {
  write_file("alias.cpp",
             "#include <vector>\nusing Vec = std::vector<int>;\nVec fill(int n) {\n  Vec v;\n"
             "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n");
  script = Script{.skips = {{.func = "fill", .reason = "Vec is named through an alias", .stage = "parse"}}};
  Streams s;
  // Exit 1, as for any run without a verdict, where a unit that does not compile gives 2.
  EXPECT_EQ(run({"analyze", "alias.cpp"}), 1);
  EXPECT_EQ(s.err().find("does not compile"), std::string::npos) << s.err();
  EXPECT_NE(s.out().find("[fill]  (parse: Vec is named through an alias)"), std::string::npos) << s.out();
}

// A single C file is left alone as a C unit of a codebase run is: the same plain line, no error, and the
// exit code of a run that found nothing. ".C" names C++ and still goes to the engine.
TEST_F(Dispatch, ASingleCFileIsNotHandledAsInACodebaseRun) {
  write_file("x.c", "int twice(int x) { return 2 * x; }\n");
  write_file("y.C", "int twice(int x) { return 2 * x; }\n");
  const std::string line = "  not handled: C units are not examined\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::vector<std::string> calls = {};
  } cases[] = {
      {{"analyze", "x.c"}, 1, line},
      {{"optimize", "x.c", "--apply"}, 1, line},
      {{"analyze", "x.c", "--json"}, 1, "[]\n"},
      {{"analyze", "x.c", "--quiet"}, 1, ""},
      {{"analyze", "x.c", "--fail-on", "any"}, 0, line},
      {{"analyze", "y.C"},
       1,
       "  no verified opportunity found: 1 function(s) examined, 0 skipped.\n",
       {"analyze y.C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    script = Script{};
    Streams s;
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_EQ(s.out(), c.out);
    EXPECT_EQ(s.err(), "");
    // An empty list for the C file shows that the engine was not asked at all; "y.C" must appear,
    // so the suffix is compared with its case.
    EXPECT_EQ(script.calls, c.calls);
  }
}

TEST_F(Dispatch, MissingTarget) {
  Streams s;
  EXPECT_EQ(run({"optimize"}), 2);
  EXPECT_EQ(s.err(), "quorvane: error: no target: give a source <path>, or --all with -p\n");
}

TEST_F(Dispatch, CodebaseRuns) {
  // The run is given the folder "db" and finds this file in it, by -p or, in the last case, as the
  // plain target.
  write_file("db/compile_commands.json", "[]");
  api::CodebaseRow failed{.file = "/p/x.cpp", .error = "ValueError: boom"};
  struct Case {
    std::vector<std::string> args;
    std::vector<api::CodebaseRow> rows;
    int code;
    std::optional<int> jobs;
    std::optional<std::string> changed;
    bool progress;
  };
  // Two broken units give 2, a rejection 3, an acceptance beside a broken unit 0, and no rows at
  // all 1. The second case adds --quiet, which takes the progress callback away from the engine.
  const std::vector<Case> cases = {
      {{"analyze", "-p", "db", "--all"}, {failed, failed}, 2, std::nullopt, std::nullopt, true},
      {{"optimize", "-p", "db", "--all", "-j", "1", "--quiet"},
       {{.file = "/p/a.cpp", .verdicts = {verdict(false)}}},
       3,
       1,
       std::nullopt,
       false},
      {{"optimize", "-p", "db", "--all", "-j", "4", "--changed"},
       {failed, {.file = "/p/a.cpp", .verdicts = {verdict(true)}}},
       0,
       4,
       "",
       true},
      {{"optimize", "db", "--changed", "main"}, {}, 1, std::nullopt, "main", true},
  };
  for (const auto& c : cases) {
    script = Script{.rows = c.rows};
    Streams s;
    EXPECT_EQ(run(c.args), c.code) << c.args[0] << " " << c.args.size();
    ASSERT_EQ(script.calls, std::vector<std::string>{"codebase compile_commands.json"});
    EXPECT_EQ(script.jobs, c.jobs);
    EXPECT_EQ(script.changed, c.changed);
    EXPECT_EQ(script.had_progress, c.progress);
    // Progress goes to standard error, one line per unit; standard output carries only the report.
    const std::string err = s.err();
    // Two rows must give two lines, and --quiet none. The count is exact, so a stray warning on
    // the error stream would fail it as well.
    EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')),
              c.progress ? c.rows.size() : 0u)
        << err;
    // Progress lines start with "  [", as in "  [1/2]", so this shows that none of them strayed
    // into the report.
    EXPECT_EQ(s.out().find("  ["), std::string::npos);
  }
}

TEST_F(Dispatch, ContradictoryOrMeaninglessOptionsAreUsageErrorsBeforeAnyWork) {
  write_file("a.cpp", "int f(int x) { return x; }\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Negative values are written as "--reps=-5", in one argument, so that the value cannot be taken
  // for an option of its own. The messages are matched from their start, and some are given here
  // only in part.
  const std::vector<Case> cases = {
      {{"optimize", "a.cpp", "--apply", "--export", "out.diff"}, "--apply and --export cannot be combined"},
      {{"optimize", "a.cpp", "--offline", "--model", "frontier"},
       "--offline and --model frontier cannot be combined"},
      {{"analyze", "a.cpp", "--offline", "--model", "local"},
       "--offline and --model local cannot be combined"},
      {{"optimize", "a.cpp", "--model", "bogus"},
       "--model: 'bogus' is not a model (choose from 'frontier', 'local', 'rules', 'hosted')"},
      {{"analyze", "a.cpp", "--transforms", "nosuch"},
       "--transforms: no transform matches 'nosuch' (quorvane --list-transforms lists them)"},
      {{"optimize", "a.cpp", "--all"}, "--all needs -p/--compile-commands DB (the compilation database)"},
      {{"optimize", "-p", "db", "--all", "-j", "0"}, "--jobs must be at least 1, got 0"},
      {{"optimize", "a.cpp", "--jobs=-2"}, "--jobs must be at least 1, got -2"},
      {{"optimize", "a.cpp", "--reps=-5"}, "--reps must be at least 1, got -5"},
      {{"optimize", "a.cpp", "--reps-min", "0"}, "--reps-min must be at least 1, got 0"},
      {{"optimize", "a.cpp", "--fuzz=-3"},
       "--fuzz must be 0 or more (0 = the fixed edge sizes only), got -3"},
      {{"optimize", "a.cpp", "--reps", "4", "--reps-min", "5"}, "--reps-min 5 is above --reps 4"},
      // One of the pair from the defaults (12 repetitions), one from --fast (6).
      {{"optimize", "a.cpp", "--reps-min", "13"}, "--reps-min 13 is above --reps 12"},
      {{"optimize", "a.cpp", "--fast", "--reps-min", "7"}, "--reps-min 7 is above --reps 6"},
      {{"optimize", "a.cpp", "--min-rung", "9"}, "--min-rung must be from 1 to 3"},
      {{"optimize", "a.cpp", "--min-rung", "0"}, "--min-rung must be from 1 to 3"},
      {{"optimize", "a.cpp", "--budget=-2m"}, "--budget must not be negative, got '-2m'"},
      {{"optimize", "a.cpp", "--budget=-10s"}, "--budget must not be negative, got '-10s'"},
      {{"optimize", "a.cpp", "--budget= -1k"}, "--budget must not be negative, got ' -1k'"},
      {{"optimize", "a.cpp", "--budget=$-1"}, "--budget must not be negative"},
      {{"optimize", "a.cpp", "--budget-per-hotspot=-1min"}, "--budget-per-hotspot must not be negative"},
      {{"optimize", "/dev/zero"}, "/dev/zero is not a regular file"},
      {{"analyze", "."}, ". is not a regular file"},
  };
  // The database exists, so "-j 0" is refused for its value and not because the folder is missing.
  write_file("db/compile_commands.json", "[]");
  for (const auto& c : cases) {
    script = Script{};
    Streams s;
    EXPECT_EQ(run(c.args), 2) << c.message;
    EXPECT_EQ(s.err().rfind("quorvane: error: " + c.message, 0), 0u) << s.err();
    EXPECT_TRUE(script.calls.empty()) << c.message;
    // The first case names this file for --export; a refused command must not have begun to write
    // it.
    EXPECT_FALSE(fs::exists("out.diff"));
  }
  // What stays allowed: --apply with --dry-run (a preview), the rules under --offline, zero fuzz inputs and
  // a zero budget.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"optimize", "a.cpp", "--apply", "--dry-run"},
           {"optimize", "a.cpp", "--offline", "--model", "rules"},
           {"optimize", "a.cpp", "--fuzz", "0", "--budget", "0", "--reps", "5", "--reps-min", "5"}}) {
    script = Script{};
    Streams s;
    // Exit 1 means that the run took place and found nothing, since the Script is empty. A refusal
    // would give 2 and leave the call list empty.
    EXPECT_EQ(run(args), 1) << s.err();
    EXPECT_EQ(script.calls, std::vector<std::string>{"optimize a.cpp"});
  }
}

// A ranged setting is refused in the same words whichever route set it: its option, a --config item, the
// project file or the machine-wide file; the run ends with exit 2 before any work.
TEST_F(Dispatch, EveryRouteToARangedSettingMeetsTheSameCheck) {
  write_file("a.cpp", "int f(int x) { return x; }\n");
  struct Case {
    std::string key, value, option;  // option: "" when the setting has none
    std::string tail;                // after the route's name
  };
  // The values are kept as text because the same characters go into an argument and into a TOML
  // file. "nan" and "inf" are valid floats in TOML, and a NaN compares false with both limits, so
  // a range check has to catch it in its own way.
  const std::vector<Case> cases = {
      {"reps", "-5", "--reps", " must be at least 1, got -5"},
      {"reps", "0", "--reps", " must be at least 1, got 0"},
      {"reps_min", "0", "--reps-min", " must be at least 1, got 0"},
      {"fuzz_inputs", "-3", "--fuzz", " must be 0 or more (0 = the fixed edge sizes only), got -3"},
      {"min_rung", "9", "--min-rung", " must be from 1 to 3 (1 = differential test, 3 = sanitizers), got 9"},
      {"min_rung", "0", "--min-rung", " must be from 1 to 3 (1 = differential test, 3 = sanitizers), got 0"},
      {"llm_timeout_sec", "-1", "", " must be at least 1 (seconds), got -1"},
      {"sandbox_mem_mb", "-1", "--sandbox-mem",
       " must be from 64 to 1048576 (megabytes; the cap stays on while isolation is on), got -1"},
      {"sandbox_mem_mb", "0", "--sandbox-mem",
       " must be from 64 to 1048576 (megabytes; the cap stays on while isolation is on), got 0"},
      {"candidates", "-1", "--candidates", " must be at least 1, got -1"},
      {"candidates", "0", "--candidates", " must be at least 1, got 0"},
      {"bench_runs", "-2", "--bench-runs", " must be at least 1, got -2"},
      {"test_timeout_sec", "-600", "--test-timeout", " must be at least 1 (seconds), got -600"},
      {"repair_rounds", "-1", "", " must be 0 or more (0 = no repair requests), got -1"},
      {"seed", "-1", "--seed", " must be 0 or more, got -1"},
      {"min_speedup_pct", "-2", "--min-speedup",
       " must be from 0 to 100 (0 = no smallest gain; the project-test check then takes 2), got -2"},
      {"min_speedup_pct", "nan", "--min-speedup",
       " must be from 0 to 100 (0 = no smallest gain; the project-test check then takes 2), got nan"},
      {"fp_tolerance", "-0.5", "--fp-tolerance", " must be from 0 to 1 (0 = exact comparison), got -0.5"},
      {"fp_tolerance", "nan", "--fp-tolerance", " must be from 0 to 1 (0 = exact comparison), got nan"},
      {"fp_tolerance", "inf", "--fp-tolerance", " must be from 0 to 1 (0 = exact comparison), got inf"},
      {"hotspot_floor_pct", "-5", "", " must be from 0 to 100 (0 = no floor), got -5"},
      {"llm_price_input", "-3", "", " must be 0 or more (per million tokens; 0 = free), got -3"},
  };
  const std::string machine = (dir.path() / "quorvane" / "config.toml").string();
  for (const auto& c : cases) {
    const std::string key_words = "config key '" + c.key + "'";
    struct Route {
      std::vector<std::string> args;
      std::string project, machine_text, subject;
    };
    // For reps = -5 the message starts with "config key 'reps'", with ".quorvane.toml: config key
    // 'reps'", with the machine file's path and the same words, or with "--reps". Whatever the
    // start, the tail must be identical.
    std::vector<Route> routes = {
        {{"optimize", "a.cpp", "--config", c.key + "=" + c.value}, "", "", key_words},
        {{"optimize", "a.cpp"}, c.key + " = " + c.value, "", ".quorvane.toml: " + key_words},
        {{"optimize", "a.cpp"}, "", c.key + " = " + c.value, machine + ": " + key_words},
    };
    // Settings without an option of their own are tried by three routes instead of four.
    if (!c.option.empty())
      routes.push_back({{"optimize", "a.cpp", c.option + "=" + c.value}, "", "", c.option});
    for (const auto& r : routes) {
      SCOPED_TRACE(c.key + "=" + c.value + " as " + r.subject);
      // Both files go before each route, so a bad value left from the previous one cannot cause
      // the error that is expected from this one.
      fs::remove(".quorvane.toml");
      fs::remove(machine);
      if (!r.project.empty()) write_file(".quorvane.toml", "[quorvane]\n" + r.project + "\n");
      if (!r.machine_text.empty()) write_file(machine, "[quorvane]\n" + r.machine_text + "\n");
      script = Script{};
      Streams s;
      EXPECT_EQ(run(r.args), 2);
      // Compared in full, so there is exactly one message and the route it names is the one used.
      EXPECT_EQ(s.err(), "quorvane: error: " + r.subject + c.tail + "\n");
      EXPECT_TRUE(script.calls.empty());
    }
  }
  // The last case has no option, so its final route was the machine-wide file, and that file still
  // holds the bad value. Left there, it would stop the valid runs below.
  fs::remove(machine);
  // The ends of each range are taken, by every route; so is a floor that a file sets below the repetitions.
  write_file(".quorvane.toml", "[quorvane]\nreps = 1\nreps_min = 1\nfuzz_inputs = 0\nmin_rung = 3\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"optimize", "a.cpp"},
           {"optimize", "a.cpp", "--config", "min_rung=1", "--config", "llm_timeout_sec=1"},
           {"optimize", "a.cpp", "--min-rung", "1", "--fuzz", "0"}}) {
    script = Script{};
    Streams s;
    // Exit 1 is the empty but completed run. The second and third command lines also set min_rung
    // to 1 where the project file has 3.
    EXPECT_EQ(run(args), 1) << s.err();
    EXPECT_EQ(script.calls, std::vector<std::string>{"optimize a.cpp"});
  }
  // The adaptive floor above the repetitions, set by a file or an item, is named by the settings.
  for (const auto& [file, item] :
       std::vector<std::pair<std::string, std::string>>{{"reps_min = 20\n", ""}, {"", "reps=4"}}) {
    // Each value is valid by itself and fails only against the other's default: a floor of 20 is
    // above the default 12 repetitions, and 4 repetitions lie below the default floor. The check
    // can therefore run only once all sources are merged.
    write_file(".quorvane.toml", "[quorvane]\n" + file);
    std::vector<std::string> args = {"optimize", "a.cpp"};
    if (!item.empty()) args.insert(args.end(), {"--config", item});
    script = Script{};
    Streams s;
    EXPECT_EQ(run(args), 2);
    // Two settings are at odds here, so the message starts with the setting and names no file or
    // option as the culprit.
    EXPECT_EQ(s.err().rfind("quorvane: error: reps_min ", 0), 0u) << s.err();
    EXPECT_NE(s.err().find(" is above reps "), std::string::npos) << s.err();
    EXPECT_TRUE(script.calls.empty());
  }
}

TEST_F(Dispatch, FailedWritesAndStopsReachTheEntry) {
  script.failures = {{"/p/a.cpp", "changed by someone else"}};
  script.raise = [] { throw ApplyError("could not write /p/a.cpp"); };
  {
    Streams s;
    EXPECT_EQ(run({"optimize", "a.cpp", "--apply"}), 2);
    // The files that could not be restored are named first, then the error that ended the run, so
    // the second message does not hide that a file was left changed.
    EXPECT_EQ(s.err(),
              "quorvane: error: could not restore /p/a.cpp: changed by someone else\n"
              "quorvane: error: could not write /p/a.cpp\n");
  }
  // Only the failures are cleared and `raise` is replaced; with the old list the interrupted run
  // would print the restore line again.
  script.failures.clear();
  script.raise = [] { throw Interrupted(); };
  Streams s;
  // 130 is the shell's convention for a program stopped by Ctrl-C: 128 plus signal number 2.
  EXPECT_EQ(run({"optimize", "a.cpp", "--apply"}), 130);
  EXPECT_EQ(s.err(), "quorvane: interrupted\n");
}

TEST_F(Dispatch, ParseErrorsEndInTheParser) {
  Streams s;
  // One capture covers both calls. The exact match on the version line below thus also shows that
  // the usage text went to the error stream alone.
  EXPECT_EQ(cli::main({}), 2);
  EXPECT_NE(s.err().find("USAGE"), std::string::npos) << s.err();
  EXPECT_EQ(cli::main({"--version"}), 0);
  EXPECT_EQ(s.out(), "quorvane 0.1.0\n");
  EXPECT_EQ(script.made, 0);
}

// The same scripted setup, but these tests call handle_argv themselves, so no --no-daemon is put
// into the arguments.
class Daemonside : public Dispatch {};

TEST_F(Daemonside, HandleArgvCapturesRunsInTheClientsDirectoryAndRefusesOtherCommands) {
  testutil::TempDir client;
  write_file(client.path() / ".quorvane.toml", BROKEN_TOML);
  {
    auto r = handle_argv({"optimize", "a.cpp"}, client.str());
    // The process is still in the client's folder after the call returns; the fixture's own scope
    // puts the directory back at the end.
    EXPECT_EQ(fs::current_path(), client.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quorvane: error: ", 0), 0u) << r.err;
  }
  // The unparsable file has to go first: the next call passes no folder and would otherwise meet
  // it again.
  fs::remove(client.path() / ".quorvane.toml");
  script.verdicts = {verdict(false)};
  auto r = handle_argv({"analyze", "a.cpp", "--no-color"}, std::nullopt);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(script.calls, std::vector<std::string>{"analyze a.cpp"});
  EXPECT_NE(r.out.find("REJECT"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // Commands that are valid at a terminal are refused here with one fixed message, while unknown
  // options get another.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"init"}, {"demo"}, {"report"}, {"serve"}}) {
    auto refused = handle_argv(argv, std::nullopt);
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "quorvane: the daemon runs only analyze and optimize\n");
  }
  auto bad = handle_argv({"optimize", "--no-such-option"}, std::nullopt);
  EXPECT_EQ(bad.code, 2);
  // A short line in the reply instead of the parser's usage text, and the parse error comes back
  // as a result rather than ending the process.
  EXPECT_EQ(bad.err, "quorvane: bad arguments\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(Daemonside, ColourFollowsEachRequest) {
  testutil::EnvGuard no_color("NO_COLOR", nullptr);
  EXPECT_NE(handle_argv({"optimize", "--list-transforms"}, std::nullopt).out.find('\x1b'), std::string::npos);
  EXPECT_EQ(handle_argv({"optimize", "--no-color", "--list-transforms"}, std::nullopt).out.find('\x1b'),
            std::string::npos);
  // The first request again: it shows that --no-color held for its own request and did not stay
  // set for the next.
  EXPECT_NE(handle_argv({"optimize", "--list-transforms"}, std::nullopt).out.find('\x1b'), std::string::npos);
}

TEST_F(Daemonside, ColourFollowsTheRequestsEnvironmentNotTheDaemons) {
  const std::vector<std::string> covered{"NO_COLOR"};
  struct Case {
    const char* daemon_no_color;
    std::map<std::string, std::string> request;
    bool colour;
  };
  // The first case has NO_COLOR in the request with an empty value, which still turns colour off.
  // In the second the daemon has it and the request does not, and colour is on: a covered name
  // missing from the request counts as unset.
  for (const Case& c : {Case{nullptr, {{"NO_COLOR", ""}}, false}, Case{"1", {}, true}}) {
    // Declared before the request's environment, which is laid over it and taken away first.
    testutil::EnvGuard own("NO_COLOR", c.daemon_no_color);
    util::ScopedEnvironment env(covered, c.request);
    auto r = handle_argv({"optimize", "--list-transforms"}, std::nullopt);
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colour)
        << (c.daemon_no_color ? "daemon NO_COLOR" : "");
  }
}

TEST_F(Daemonside, AnInterruptedCommandKeepsWhatItSaidAndIsMarked) {
  script.failures = {{"/p/a.cpp", "gone"}};
  script.raise = [] { throw Interrupted(); };
  auto r = handle_argv({"optimize", "a.cpp", "--apply"}, std::nullopt);
  EXPECT_EQ(r.code, 130);
  EXPECT_TRUE(r.interrupted);
  // Unlike the program entry, the reply has no "interrupted" line: the flag and code 130 carry
  // that, and the text keeps what was said before the stop.
  EXPECT_EQ(r.err, "quorvane: error: could not restore /p/a.cpp: gone\n");
}

// A request writes to its own buffers: nothing it says, on either stream, passes through the process's
// standard streams, which belong to the daemon.
TEST_F(Daemonside, ARequestLeavesTheProcessStreamsAlone) {
  struct Case {
    std::vector<std::string> argv;
    std::string out_has, err_has;
  };
  script.verdicts = {verdict(false)};
  const Case cases[] = {
      {{"analyze", "a.cpp", "--no-color"}, "REJECT", ""},
      {{"optimize", "--no-color", "--list-transforms"}, "available transforms", ""},
      {{"optimize", "--apply-from", "missing.diff"}, "", "quorvane: error: no such file: missing.diff\n"},
      {{"optimize", "/dev/zero"}, "", "/dev/zero is not a regular file"},
  };
  for (const Case& c : cases) {
    // Stands in for the daemon's own streams; whatever a request leaked would land here.
    Streams process;
    // While the engine runs, the process's streams still point where they did.
    std::streambuf* const out = std::cout.rdbuf();
    std::streambuf* const err = std::cerr.rdbuf();
    // Runs inside the engine call, so it catches a redirection that is undone before handle_argv
    // returns. Of these requests only the analyze one gets as far as the engine; the others rely
    // on the two captured texts.
    script.raise = [&] { EXPECT_TRUE(std::cout.rdbuf() == out && std::cerr.rdbuf() == err) << c.argv[1]; };
    auto r = handle_argv(c.argv, std::nullopt);
    // An empty expected text is found at position 0, so for those cases this line checks nothing.
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.argv[1] << ": " << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.argv[1] << ": " << r.err;
    EXPECT_EQ(process.out(), "") << c.argv[1];
    EXPECT_EQ(process.err(), "") << c.argv[1];
  }
}

TEST_F(Daemonside, OtherErrorsKeepTheErrorStream) {
  script.failures = {{"/p/a.cpp", "gone"}};
  script.raise = [] { throw ApplyError("disk full"); };
  auto r = handle_argv({"optimize", "a.cpp", "--apply"}, std::nullopt);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // The restore line comes first, as at the terminal, but the thrown error is introduced as
  // "daemon error" and not as plain "error".
  EXPECT_EQ(r.err, "quorvane: error: could not restore /p/a.cpp: gone\nquorvane: daemon error: disk full\n");
}

}  // namespace
}  // namespace quorvane::surfaces::cli
