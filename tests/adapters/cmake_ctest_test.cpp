// CTest discovery against fake ctest, cmake and nm scripts on a private PATH, and against a fake process
// runner where only the tools' answers matter.
#include "adapters/language/cpp/cmake_ctest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/cmake_ctest_internal.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"

namespace fs = std::filesystem;
using quorvane::adapters::cpp::discover_ctest;
using quorvane::adapters::cpp::Discovered;
namespace detail = quorvane::adapters::cpp::detail;

namespace {

using Words = std::vector<std::string>;

// The mode change matters for the fake tools, which are started as programs and could not be run
// without the execute bit.
void write_file(const std::string& path, const std::string& text, bool exec = false) {
  quorvane::testutil::write_file(path, text);
  if (exec) ::chmod(path.c_str(), 0755);
}

std::string fixture(const std::string& name) {
  return quorvane::util::read_text(std::string(QUORVANE_FIXTURES) + "/ctest/" + name);
}

// A temporary directory whose bin/ is the whole PATH, so only the fakes a test writes are found.
class CtestTest : public ::testing::Test {
 protected:
  // The directory is made first and PATH is then replaced, not extended, so a real ctest, cmake or
  // nm on the machine cannot be picked up by a test that left its fake out.
  void SetUp() override {
    fs::create_directories(bin());
    path_.emplace("PATH", bin().c_str());
  }
  // Drops the PATH override while the directory it names still exists, since dir_ lives until the
  // fixture object is destroyed.
  void TearDown() override { path_.reset(); }

  std::string bin() const { return tmp_ + "/bin"; }

  // A ctest that records its arguments one a line and prints `listing` with exit status `rc`.
  void fake_ctest(const std::string& listing, int rc = 0) {
    // The listing goes through a file, so JSON with quotes or backslashes needs no shell escaping
    // inside the script.
    write_file(tmp_ + "/listing.json", listing);
    // The single > truncates, so ctest.args holds only the latest run. cat is called by its full
    // path because PATH contains nothing but the fakes.
    write_file(bin() + "/ctest",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + tmp_ +
                   "/ctest.args'\n/bin/cat '" + tmp_ + "/listing.json'\nexit " + std::to_string(rc) + "\n",
               true);
  }
  // It does no work; discovery only has to find a cmake on the PATH, and without one it gives up.
  void fake_cmake() { write_file(bin() + "/cmake", "#!/bin/sh\nexit 0\n", true); }
  // An nm that records its arguments and prints "<path>.nm" for the path after "--" (missing file: nothing).
  void fake_nm() {
    // Unlike the fake ctest this one appends, so nm.args collects the arguments of successive
    // runs. It refuses any call that does not begin with -P and --. It exits with 1 even after
    // printing symbols, so tests that get symbols through it also show that nm's output counts
    // despite a failing status.
    write_file(bin() + "/nm",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + tmp_ +
                   "/nm.args'\n[ \"$1\" = -P ] && [ \"$2\" = -- ] || exit 2\n/bin/cat \"$3.nm\" "
                   "2>/dev/null\nexit 1\n",
               true);
  }
  // A tool that never ran has left no file, and the unopened stream then yields an empty list;
  // tests use that to show that nothing was started.
  Words recorded(const std::string& tool) const {
    std::ifstream in(tmp_ + "/" + tool + ".args");
    Words out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The order of these members matters: tmp_ is initialised from dir_, so dir_ must be declared
  // before it.
  quorvane::testutil::TempDir dir_{"qv-ctest-"};
  std::string tmp_ = dir_.str();
  const quorvane::runtime::SandboxRunner runner_;  // what discovery runs through
  std::optional<quorvane::testutil::EnvGuard> path_;
};

TEST(CtestNames, BenchmarkNamesIgnoreCaseAndWordBoundaries) {
  // The match is a plain substring search: "superfluous_check" counts because it contains "perf",
  // while "per_f" and "benc" hold neither word whole.
  for (const char* yes : {"bench_io", "MyBenchmark", "PERF_io", "superfluous_check", "x_bench"})
    EXPECT_TRUE(detail::is_bench(yes)) << yes;
  for (const char* no : {"unit.parse", "io_roundtrip", "benc", "per_f", ""})
    EXPECT_FALSE(detail::is_bench(no)) << no;
}

TEST(CtestNames, RegexEscapeCoversCtestSpecialsOnly) {
  EXPECT_EQ(detail::regex_escape("()[]{}?*+-|^$\\.&~#"),
            "\\(\\)\\[\\]\\{\\}\\?\\*\\+\\-\\|\\^\\$\\\\\\.\\&\\~\\#");
  // Whitespace is escaped by putting a backslash in front of the real character, so a newline
  // stays a newline and is not rewritten as the letter n.
  EXPECT_EQ(detail::regex_escape("a b\tc\nd\re\vf\fg"), "a\\ b\\\tc\\\nd\\\re\\\vf\\\fg");
  // Slashes, quotes, percent signs and bytes outside ASCII pass through untouched.
  EXPECT_EQ(detail::regex_escape("Az09_/:\"'%,=@!<>\xc3\xa9"), "Az09_/:\"'%,=@!<>\xc3\xa9");
}

// Two steps are combined here. A leading dash first gets ./ in front, then the result is quoted if
// the shell needs it, so "--x y" becomes './--x y'. A dash further in, as in a/-b, changes
// nothing. A single quote closes the quoted text, appears inside double quotes and opens it again,
// and an empty name becomes '' so that the word does not vanish from the command.
TEST(CtestNames, DirectoriesAreQuotedAndNeverReadAsOptions) {
  struct Case {
    const char* dir;
    const char* word;
  } cases[] = {
      {"build/rel", "build/rel"},
      {"/abs/b-1", "/abs/b-1"},
      {"my build", "'my build'"},
      {"it's", "'it'\"'\"'s'"},
      {"", "''"},
      {"-b", "./-b"},
      {"--x y", "'./--x y'"},
      {"a/-b", "a/-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::shell_dir(c.dir), c.word) << c.dir;
}

TEST_F(CtestTest, MixedSuiteGivesTheExpectedCommands) {
  fake_ctest(fixture("mixed.json"));
  fake_cmake();
  Discovered d = discover_ctest(runner_, "build/rel");
  EXPECT_EQ(recorded("ctest"), (Words{"--test-dir", "build/rel", "--show-only=json-v1"}));
  // The ordinary tests are selected by name in an anchored pattern, which leaves bench_io out of
  // the test command; its own command line is returned separately in bench_argv.
  EXPECT_EQ(d.test_command,
            "cmake --build build/rel && ctest --test-dir build/rel -R '^(unit\\.parse|io_roundtrip)$' "
            "--no-tests=error --output-on-failure");
  EXPECT_EQ(d.bench_command, std::nullopt);
  EXPECT_EQ(d.bench_argv, (Words{"/b/bench_io", "--iterations", "5"}));
  EXPECT_EQ(d.build_command, "cmake --build build/rel");
  EXPECT_EQ(d.tests, (Words{"unit.parse", "io_roundtrip", "bench_io"}));
  // Without a target file there is nothing to narrow by, so targeted_tests simply repeats the
  // whole list.
  EXPECT_FALSE(d.targeted);
  EXPECT_EQ(d.targeted_tests, d.tests);
}

TEST_F(CtestTest, AllBenchmarkSuiteExcludesTheFirstBenchmark) {
  fake_ctest(fixture("all_bench.json"));
  fake_cmake();
  Discovered d = discover_ctest(runner_, "b");
  // With no ordinary test to include, the command switches from -R to -E and leaves out just
  // bench_a, the benchmark whose command becomes bench_argv. perf_b is still run as a test.
  EXPECT_EQ(d.test_command,
            "cmake --build b && ctest --test-dir b -E bench_a --no-tests=error --output-on-failure");
  EXPECT_EQ(d.bench_argv, (Words{"/b/bench_a", "-n", "3"}));
  EXPECT_EQ(d.build_command, "cmake --build b");
  EXPECT_EQ(d.targeted_tests, (Words{"bench_a", "perf_b"}));
}

TEST_F(CtestTest, BenchmarkWithoutCommandStillSetsTheBuildCommand) {
  fake_ctest(fixture("bench_no_command.json"));
  fake_cmake();
  Discovered d = discover_ctest(runner_, "b");
  EXPECT_EQ(d.test_command,
            "cmake --build b && ctest --test-dir b -R '^(unit)$' --no-tests=error --output-on-failure");
  // The presence of a benchmark decides the build command, not whether that benchmark has a usable
  // command line.
  EXPECT_TRUE(d.bench_argv.empty());
  EXPECT_EQ(d.build_command, "cmake --build b");
}

TEST_F(CtestTest, PatternCharactersAreEscapedOnlyInTheIncludePattern) {
  fake_ctest(fixture("pattern_names.json"));
  fake_cmake();
  // Two layers are at work: each name is escaped for the regular expression, so "a.b+c" becomes
  // a\.b\+c, and the whole pattern is single-quoted so that the shell hands those backslashes on
  // to ctest.
  EXPECT_EQ(discover_ctest(runner_, "b").test_command,
            "cmake --build b && ctest --test-dir b -R '^(a\\.b\\+c|we\\ ird\\(1\\))$' --no-tests=error "
            "--output-on-failure");
  fake_ctest(fixture("bench_pattern_name.json"));
  EXPECT_EQ(discover_ctest(runner_, "b").test_command,
            "cmake --build b && ctest --test-dir b -E 'bench.x+(2)' --no-tests=error --output-on-failure");
}

TEST_F(CtestTest, AwkwardDirectoriesAreQuotedInCommandsButPassedRawToTheListing) {
  fake_ctest(fixture("mixed.json"));
  fake_cmake();
  const std::string dir = tmp_ + "/my build's dir";
  Discovered d = discover_ctest(runner_, dir);
  // The listing is started from an argument vector with no shell in between, so quotes added here
  // would become part of the directory name. The returned commands are shell text and do need
  // them.
  EXPECT_EQ(recorded("ctest"), (Words{"--test-dir", dir, "--show-only=json-v1"}));
  const std::string q = "'" + tmp_ + "/my build'\"'\"'s dir'";
  EXPECT_EQ(d.build_command, "cmake --build " + q);
  EXPECT_EQ(d.test_command, "cmake --build " + q + " && ctest --test-dir " + q +
                                " -R '^(unit\\.parse|io_roundtrip)$' --no-tests=error --output-on-failure");

  d = discover_ctest(runner_, "-weird");
  EXPECT_EQ(recorded("ctest"), (Words{"--test-dir", "-weird", "--show-only=json-v1"}));
  EXPECT_EQ(d.build_command, "cmake --build ./-weird");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the rest of the command open.
  EXPECT_EQ(d.test_command.value().rfind("cmake --build ./-weird && ctest --test-dir ./-weird -R ", 0), 0u);
}

TEST_F(CtestTest, EveryFailureGivesAnEmptyResult) {
  using quorvane::runtime::RunOptions;
  using quorvane::runtime::RunResult;
  // The first two listings are well formed, so only the exit status or the time-out can be what
  // rejects them. One entry that is not an object spoils the whole listing even beside a good one,
  // whereas unnamed entries are merely skipped, which here leaves no tests at all.
  struct Case {
    const char* what;
    RunResult listing;
    bool cannot_start = false;
  } cases[] = {
      {"exit status", {R"({"tests": [{"name": "a"}]})", "", 1, false}},
      {"time-out", {R"({"tests": [{"name": "a"}]})", "", 0, true}},
      {"cannot start", {}, true},
      {"not JSON", {"No tests were found", "", 0, false}},
      {"empty output", {"", "", 0, false}},
      {"top level array", {R"([{"name": "a"}])", "", 0, false}},
      {"tests not a list", {R"({"tests": {"name": "a"}})", "", 0, false}},
      {"a test not an object", {R"({"tests": [{"name": "a"}, "b"]})", "", 0, false}},
      {"no tests member", {R"({"kind": "ctestInfo"})", "", 0, false}},
      {"empty list", {R"({"tests": []})", "", 0, false}},
      {"only unnamed tests",
       {R"({"tests": [{"command": ["x"]}, {"name": ""}, {"name": null}]})", "", 0, false}},
  };
  // Both tools are looked up on the PATH before anything runs, so they must exist even though the
  // fake runner answers for ctest.
  fake_ctest("");  // found on the PATH; the runner answers in its place
  fake_cmake();
  for (const auto& c : cases) {
    std::vector<Words> argvs;
    std::vector<int> timeouts;
    const quorvane::testutil::FakeRunner fake([&](const Words& argv, const RunOptions& opts) {
      argvs.push_back(argv);
      timeouts.push_back(opts.timeout_sec);
      if (c.cannot_start) throw quorvane::runtime::SpawnError("cannot start " + argv[0], ENOENT);
      return c.listing;
    });
    // Comparing with a default Discovered covers every field its equality looks at, so a failure
    // may not leave a half-filled result behind.
    EXPECT_EQ(discover_ctest(fake, "b"), Discovered{}) << c.what;
    // The exact list of calls also shows that a failed listing is not retried and that ctest is
    // started by its resolved path.
    EXPECT_EQ(argvs, (std::vector<Words>{{bin() + "/ctest", "--test-dir", "b", "--show-only=json-v1"}}))
        << c.what;
    EXPECT_EQ(timeouts, (std::vector<int>{60})) << c.what;
  }
}

TEST_F(CtestTest, NmRunsUnderItsTimeOutAndATimedOutRunGivesNothing) {
  using quorvane::runtime::RunOptions;
  using quorvane::runtime::RunResult;
  fake_nm();
  std::vector<std::pair<Words, int>> seen;
  bool time_out = false;
  const quorvane::testutil::FakeRunner fake([&](const Words& argv, const RunOptions& opts) {
    seen.emplace_back(argv, opts.timeout_sec);
    EXPECT_FALSE(opts.isolate);
    EXPECT_FALSE(opts.cwd.has_value());
    // The text and status 1 are the same for both calls and only the time-out flag changes, so the
    // empty second result can come from nothing else.
    return RunResult{"_Z1fv T 0 4\n_Z1gv U\n", "", 1, time_out};
  });
  // The path follows --, which keeps "-odd" from being read as an option. The undefined _Z1gv is
  // dropped by the strong_text filter.
  EXPECT_EQ(detail::nm_symbols(fake, "-odd", "strong_text"), (detail::SymbolSet{"_Z1fv"}));
  EXPECT_EQ(seen, (std::vector<std::pair<Words, int>>{{{bin() + "/nm", "-P", "--", "-odd"}, 30}}));
  time_out = true;
  EXPECT_TRUE(detail::nm_symbols(fake, "x").empty());
}

TEST_F(CtestTest, MissingToolsGiveAnEmptyResultWithoutRunningAnything) {
  fake_ctest(fixture("mixed.json"));
  EXPECT_EQ(discover_ctest(runner_, "b"), Discovered{});  // no cmake
  // The ctest on the PATH was never started, so the check for cmake comes before the listing is
  // run.
  EXPECT_TRUE(recorded("ctest").empty());
  fs::remove(bin() + "/ctest");
  fake_cmake();
  EXPECT_EQ(discover_ctest(runner_, "b"), Discovered{});  // no ctest
}

TEST_F(CtestTest, UnnamedEntriesAreSkippedAndOddCommandsCountAsNone) {
  // The benchmark's command is a string where a list is expected. That counts as having no
  // command, yet the entry stays in the test list and still causes a build command to be set.
  fake_ctest(
      R"({"tests": [{"name": ""}, {"name": "unit", "command": ["u"]}, {"name": "bench", "command": "b"}]})");
  fake_cmake();
  Discovered d = discover_ctest(runner_, "b");
  EXPECT_EQ(d.tests, (Words{"unit", "bench"}));
  EXPECT_TRUE(d.bench_argv.empty());
  EXPECT_EQ(d.build_command, "cmake --build b");
}

TEST_F(CtestTest, NmSymbolsReadsPosixOutput) {
  fake_nm();
  write_file(tmp_ + "/lib.a.nm",
             "lib.a[parse.o]:\n"
             "_Z5parsev T 0000000000000000 0000000000000010\n"
             "_Z6helperv t 0000000000000010 0000000000000004\n"
             "_Z6inlinev W 0000000000000020 0000000000000008\n"
             "_Z4freev U\n"
             "\n"
             "global_count B 0000000000000000 0000000000000004\n");
  // Of the five symbols only the one of type T passes strong_text: local t, weak W, undefined U
  // and data B are left out. The archive header line and the blank line produce no symbols in
  // either mode.
  EXPECT_EQ(detail::nm_symbols(runner_, tmp_ + "/lib.a", "strong_text"), (detail::SymbolSet{"_Z5parsev"}));
  EXPECT_EQ(detail::nm_symbols(runner_, tmp_ + "/lib.a"),
            (detail::SymbolSet{"_Z5parsev", "_Z6helperv", "_Z6inlinev", "_Z4freev", "global_count"}));
  // An unrecognised filter name behaves as no filter, so all five symbols come back.
  EXPECT_EQ(detail::nm_symbols(runner_, tmp_ + "/lib.a", "other").size(), 5u);
  EXPECT_EQ(recorded("nm"),
            (Words{"-P", "--", tmp_ + "/lib.a", "-P", "--", tmp_ + "/lib.a", "-P", "--", tmp_ + "/lib.a"}));
  EXPECT_TRUE(detail::nm_symbols(runner_, "").empty());
  fs::remove(bin() + "/nm");
  EXPECT_TRUE(detail::nm_symbols(runner_, tmp_ + "/lib.a").empty());
}

// A build tree with objects and test executables whose nm output the fake nm prints.
class CtestNarrowTest : public CtestTest {
 protected:
  // The base set-up must come first, because it creates bin/ and puts it on the PATH. The data is
  // laid out so that each wrong choice shows: the two parse objects define different symbols, and
  // t_other shares only the weak _Z3tmpv with parse.cpp.o, so it would be selected if weak symbols
  // counted.
  void SetUp() override {
    CtestTest::SetUp();
    fake_cmake();
    fake_nm();
    build_ = tmp_ + "/build";
    write_file(build_ + "/CMakeFiles/lib.dir/src/parse.cpp.o.nm", "_Z5parsev T 0 10\n_Z3tmpv W 10 2\n");
    // The object itself can be empty: the search needs only the file to exist, and the fake nm
    // reads the .nm file beside it.
    write_file(build_ + "/CMakeFiles/lib.dir/src/parse.cpp.o", "");
    write_file(build_ + "/parse.o", "");
    write_file(build_ + "/parse.o.nm", "_Z5otherv T 0 10\n");
    for (const char* exe : {"t_parse", "t_other", "bench_parse", "bench_other"}) write_file(exe_(exe), "");
    write_file(exe_("t_parse") + ".nm", "t_parse:\nmain T 0 4\n_Z5parsev U\n");
    write_file(exe_("bench_parse") + ".nm", "_Z5parsev T 0 10\n");
    write_file(exe_("t_other") + ".nm", "_Z5otherv U\n_Z3tmpv W 0 2\n");
    write_file(exe_("bench_other") + ".nm", "main T 0 4\n");
  }
  std::string exe_(const std::string& name) const { return build_ + "/bin/" + name; }
  // Every entry ends in a comma and the last comma is overwritten by the closing bracket, so at
  // least one entry is needed; with none, the opening bracket would be lost. The optional t_nocmd
  // has no executable to inspect, so it can never be matched to a target and stays out of a
  // narrowed pool.
  std::string listing(const Words& names, bool with_nocmd = true) const {
    std::string out = R"({"tests": [)";
    for (const auto& n : names)
      out += R"({"name": ")" + n + R"(", "command": [")" + exe_(n) + R"(", "-v"]},)";
    if (with_nocmd) out += R"({"name": "t_nocmd"},)";
    out.back() = ']';
    return out + "}";
  }
  std::string build_;
};

TEST_F(CtestNarrowTest, OneExercisingTestOfSeveralIsTargeted) {
  fake_ctest(listing({"t_parse", "t_other", "bench_other"}));
  Discovered d = discover_ctest(runner_, build_, "src/parse.cpp");
  EXPECT_TRUE(d.targeted);
  EXPECT_EQ(d.targeted_tests, (Words{"t_parse"}));
  // Narrowing affects targeted_tests and the commands; tests keeps the full listing.
  EXPECT_EQ(d.tests, (Words{"t_parse", "t_other", "bench_other", "t_nocmd"}));
  EXPECT_EQ(d.test_command, "cmake --build " + build_ + " && ctest --test-dir " + build_ +
                                " -R '^(t_parse)$' --no-tests=error --output-on-failure");
  // The full listing has a benchmark, but the narrowed pool has none.
  EXPECT_TRUE(d.bench_argv.empty());
  EXPECT_EQ(d.build_command, std::nullopt);
}

TEST_F(CtestNarrowTest, NarrowedPoolKeepsItsBenchmark) {
  fake_ctest(listing({"t_other", "bench_parse", "t_parse"}));
  Discovered d = discover_ctest(runner_, build_, "/abs/src/parse.cpp");
  EXPECT_TRUE(d.targeted);
  // Both executables know _Z5parsev and they keep their listing order. The pool is then split as a
  // full suite would be, with t_parse in the test command and bench_parse as the benchmark.
  EXPECT_EQ(d.targeted_tests, (Words{"bench_parse", "t_parse"}));
  EXPECT_NE(d.test_command->find(" -R '^(t_parse)$' "), std::string::npos);
  EXPECT_EQ(d.bench_argv, (Words{exe_("bench_parse"), "-v"}));
  EXPECT_EQ(d.build_command, "cmake --build " + build_);
}

TEST_F(CtestNarrowTest, NarrowedPoolOfBenchmarksUsesTheExcludeForm) {
  fake_ctest(listing({"t_other", "bench_parse"}));
  Discovered d = discover_ctest(runner_, build_, "parse.cpp");
  EXPECT_TRUE(d.targeted);
  // The narrowed pool holds only bench_parse, so there is no ordinary name to put into an -R
  // pattern and the all-benchmark form applies.
  EXPECT_EQ(d.test_command, "cmake --build " + build_ + " && ctest --test-dir " + build_ +
                                " -E bench_parse --no-tests=error --output-on-failure");
}

TEST_F(CtestNarrowTest, NothingIsNarrowedWhenEveryOrNoTestIsSelected) {
  fake_ctest(listing({"t_parse", "bench_parse"}, false));
  Discovered d = discover_ctest(runner_, build_, "src/parse.cpp");
  EXPECT_FALSE(d.targeted);
  EXPECT_EQ(d.targeted_tests, d.tests);

  // bench_other has only main and t_nocmd has no executable, so nothing matches. The whole list is
  // then used, not an empty selection.
  fake_ctest(listing({"bench_other"}));
  d = discover_ctest(runner_, build_, "src/parse.cpp");
  EXPECT_FALSE(d.targeted);
  EXPECT_EQ(d.targeted_tests, (Words{"bench_other", "t_nocmd"}));
}

TEST_F(CtestNarrowTest, NoNarrowingWithoutTargetObjectSymbolsOrNm) {
  fake_ctest(listing({"t_parse", "t_other"}));
  for (const char* target : {"", "src/lexer.cpp"})
    EXPECT_FALSE(discover_ctest(runner_, build_, target).targeted) << target;
  EXPECT_FALSE(discover_ctest(runner_, build_).targeted);
  // The object named after the base name wins even when nm finds nothing in it: parse.o is not tried.
  write_file(build_ + "/CMakeFiles/lib.dir/src/parse.cpp.o.nm", "_Z3tmpv W 10 2\n");
  EXPECT_FALSE(discover_ctest(runner_, build_, "src/parse.cpp").targeted);
  fs::remove(bin() + "/nm");
  // Puts the strong symbol back, so the missing nm is the only remaining reason not to narrow.
  write_file(build_ + "/CMakeFiles/lib.dir/src/parse.cpp.o.nm", "_Z5parsev T 0 10\n");
  EXPECT_FALSE(discover_ctest(runner_, build_, "src/parse.cpp").targeted);
}

TEST_F(CtestNarrowTest, UnitObjectIsFoundByBaseNameThenStem) {
  EXPECT_EQ(detail::tu_symbols(runner_, build_, "src/parse.cpp"), (detail::SymbolSet{"_Z5parsev"}));
  EXPECT_EQ(detail::tu_symbols(runner_, build_, "parse"),
            (detail::SymbolSet{"_Z5otherv"}));  // parse.o, tried twice
  // No parse.cc.o exists, so the lookup falls back to the stem and finds parse.o, whose different
  // symbol proves which object was read.
  EXPECT_EQ(detail::tu_symbols(runner_, build_, "other/parse.cc"), (detail::SymbolSet{"_Z5otherv"}));
  // The name is used as a glob pattern, so p*e.cpp.o matches parse.cpp.o; taken literally it would
  // find no object.
  EXPECT_EQ(detail::tu_symbols(runner_, build_, "p*e.cpp"), (detail::SymbolSet{"_Z5parsev"}));  // a glob name
  EXPECT_TRUE(detail::tu_symbols(runner_, build_, "lexer.cpp").empty());
  EXPECT_TRUE(detail::tu_symbols(runner_, tmp_ + "/missing", "parse.cpp").empty());
  EXPECT_TRUE(detail::exercises(runner_, exe_("t_parse"), {"_Z5parsev"}));  // an undefined reference counts
  EXPECT_FALSE(detail::exercises(runner_, exe_("t_other"), {"_Z5parsev"}));
  // A test without a command has an empty executable path, which counts as not exercising the
  // file.
  EXPECT_FALSE(detail::exercises(runner_, "", {"_Z5parsev"}));
}

}  // namespace
