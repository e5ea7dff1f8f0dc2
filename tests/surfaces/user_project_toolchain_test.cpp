// The program on small projects as users set them up, made here: a git repository with a CMake-style
// compilation database, units that only the parser cannot read, and the project's own tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace quorvane::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// g++ builds it; libclang 14 refuses a structured binding captured by a lambda.
constexpr const char* PARSER_ONLY =
    "#include <utility>\n"
    "int pair_sum(std::pair<int, int> p) {\n"
    "  auto [a, b] = p;\n"
    "  auto f = [&] { return a + b; };\n"
    "  return f();\n"
    "}\n";
// The operand after the plus sign is missing, so unlike the source above it no C++ compiler
// accepts this one.
constexpr const char* BROKEN = "int broken(int x) { return x + ; }\n";
// One candidate: a vector taken by value.
constexpr const char* REPORT =
    "#include <vector>\n"
    "long total(std::vector<long> v) {\n"
    "  long s = 0;\n"
    "  for (long x : v) s += x;\n"
    "  return s;\n"
    "}\n";

// Each test gets a fresh project folder and writes its own sources and database into it. The
// program then runs as a separate process, so a test judges it by exit code, output and the files
// left behind.
class UserProject : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees an empty root_.
    if (!util::find_executable("g++")) GTEST_SKIP() << "no g++ here";
    // Links in the temporary path are resolved first, because root_ is written into the database
    // as the directory of its units.
    root_ = fs::canonical(project_.path());
    // An empty folder is all there is of the repository; git itself is never run here.
    fs::create_directories(root_ / ".git");
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "build");
  }

  // build/compile_commands.json with one entry per (file, compiler).
  void database(const std::vector<std::pair<std::string, std::string>>& units) {
    // The opening bracket makes the size 1, so a larger size means an entry is already there and a
    // comma is due. Names go in unescaped, so a quote or backslash in one would spoil the JSON.
    std::string text = "[";
    for (const auto& [file, compiler] : units) {
      if (text.size() > 1) text += ",";
      text += "{\"directory\": \"" + root_.string() + "\", \"command\": \"" + compiler + " -std=c++20 -c " +
              file + " -o build/x.o\", \"file\": \"" + file + "\"}";
    }
    write_file(root_ / "build" / "compile_commands.json", text + "]");
  }

  // Runs the built program inside the project, in the folder given relative to root_, or in root_
  // itself by default. The argument list is taken by value because the program's path is put in
  // front of it.
  util::ProcResult run(std::vector<std::string> args, const fs::path& in = {}) {
    args.insert(args.begin(), QUORVANE_PROGRAM);
    // Temporary files, home and settings all point into tmp_, so the settings and caches of
    // whoever runs the tests play no part.
    std::vector<std::string> env = {"TMPDIR=" + tmp_.str(), "HOME=" + tmp_.str(),
                                    "XDG_CONFIG_HOME=" + (tmp_.path() / "config").string()};
    // getenv gives null for an unset variable, and a string must not be built from that.
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return util::run_process(args, {.cwd = (root_ / in).string(), .env = env, .timeout = 400s});
  }

  TempDir project_{"qv-user-"};
  // Kept apart from the project, so that what the program puts in its home or temporary folder is
  // not mistaken for something left in the project tree.
  TempDir tmp_{"qv-user-tmp-"};
  fs::path root_;
};

// Every row rewrites the same unit and database and runs the program anew. An rc of 1 goes with a
// unit g++ builds but the parser cannot read, and 2 with one that does not compile at all.
TEST_F(UserProject, AUnitOnlyTheParserCannotReadIsSkippedAsSuchAndABrokenOneIsAnError) {
  struct Row {
    const char* name;
    const char* source;
    std::string compiler;
    int rc;
    const char* out_has;  // empty: nothing asked of it
    const char* err_has;
  };
  // Planted where the database points, to show that a program a database names is never run.
  write_file(root_ / "build" / "g++", "#!/bin/sh\ntouch " + (root_ / "planted-ran").string() + "\nexit 0\n");
  // Without the execute bit the script could not run in any case, and the missing marker file
  // would prove nothing.
  fs::permissions(root_ / "build" / "g++", fs::perms::owner_all);
  const Row rows[] = {
      {"the project's compiler builds it", PARSER_ONLY, "g++", 1,
       "cannot read this unit, which g++ compiles; it was left out", ""},
      {"a versioned compiler name", PARSER_ONLY, "/usr/bin/x86_64-linux-gnu-g++-12", 1,
       "the program's parser (libclang ", ""},
      {"the compiler refuses it too", BROKEN, "g++", 2, "", "does not compile; nothing was examined"},
      {"a compiler path the database wrote", PARSER_ONLY, root_.string() + "/build/g++", 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This row needs that very compiler installed. It is passed over with continue, since a skip
    // would end the test before the remaining rows.
    if (row.compiler.find("-12") != std::string::npos && !util::find_executable("x86_64-linux-gnu-g++-12"))
      continue;
    write_file(root_ / "src" / "unit.cpp", row.source);
    database({{"src/unit.cpp", row.compiler}});
    const util::ProcResult r = run({"optimize", "src/unit.cpp", "-p", "build", "--no-daemon", "--offline"});
    // Asked after every run, as no row may start the planted script, whichever compiler it names.
    EXPECT_FALSE(fs::exists(root_ / "planted-ran"));
    // Here 0 is a mark for the row whose compiler is a path inside the project, not an exit code
    // to expect; the code is not checked for it.
    if (row.rc == 0) {
      // Checked with the compiler the builds use instead; whichever that is, the run says one of the two.
      EXPECT_TRUE(r.out.find("cannot read this unit") != std::string::npos ||
                  r.err.find("does not compile") != std::string::npos)
          << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.returncode, row.rc) << r.out << r.err;
    // Searching for an empty text gives position 0, never npos, so a row that leaves this column
    // empty passes.
    EXPECT_NE(r.out.find(row.out_has), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
    // The user's code is fine in these rows, so the error output must not blame it.
    if (row.rc == 1) {
      EXPECT_EQ(r.err.find("does not compile"), std::string::npos) << r.err;
    }
  }
}

// The unreadable unit costs only itself: the run still ends with 0, and the other unit gets its
// verdict.
TEST_F(UserProject, ACodebaseRunSaysWhichUnitTheParserCouldNotReadAndGoesOn) {
  write_file(root_ / "src" / "pairs.cpp", PARSER_ONLY);
  write_file(root_ / "src" / "report.cpp", REPORT);
  database({{"src/pairs.cpp", "g++"}, {"src/report.cpp", "g++"}});
  const util::ProcResult r = run({"analyze", "--all", "-p", "build", "--no-daemon", "--offline"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  const std::size_t pairs = r.out.find("src/pairs.cpp\n");
  // The position is the start of the next search, so the test stops here rather than fail there
  // with a less clear message.
  ASSERT_NE(pairs, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot read this unit, which g++ compiles", pairs), std::string::npos) << r.out;
  // total only reads its vector, so passing it by const reference changes no result.
  EXPECT_NE(r.out.find("ACCEPT  pass_by_const_ref [total]"), std::string::npos) << r.out;
}

// The command names report.cpp without a folder, so grep finds it only when started in src. It
// matches the by-value parameter and stops matching once the rewrite has put a reference there.
TEST_F(UserProject, TheProjectsTestsRunInTheFilesFolderAndOneFailingOnTheRewriteRejectsIt) {
  write_file(root_ / "src" / "report.cpp", REPORT);
  database({{"src/report.cpp", "g++"}});
  // A test that reads its source from its own folder, and fails once the signature changed.
  const util::ProcResult r = run({"optimize", "src/report.cpp", "-p", "build", "--no-daemon", "--offline",
                                  "--json", "--test-command", "grep -q 'std::vector<long> v)' report.cpp"});
  EXPECT_NE(r.out.find("\"reason\": \"tests_failed\""), std::string::npos) << r.out << r.err;
  // The wording matters: in a wrong folder grep would fail on the original source as well, not
  // just on the variant.
  EXPECT_NE(r.out.find("\"tests_detail\": \"project tests FAIL on the variant\""), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(root_ / "src" / "report.cpp"), REPORT);
  // The program may not leave a folder of its own in the user's tree either.
  for (const char* dir : {".", "src", "build"}) EXPECT_FALSE(fs::exists(root_ / dir / ".quorvane")) << dir;
}

TEST_F(UserProject, AVendoredHeaderUnderIsystemIsTheOneRead) {
  // Named as an installed header, as a vendored library's headers are.
  write_file(root_ / "inc" / "stdint.h", "#define VENDORED_SCALE 3\n");
  // VENDORED_SCALE is defined only in inc/stdint.h. If the system's header of that name were read
  // instead, the macro would be unknown and the unit would not compile.
  write_file(root_ / "src" / "report.cpp",
             "#include <stdint.h>\n#include <vector>\nlong total(std::vector<long> v) {\n  long s = 0;\n"
             "  for (long x : v) s += x * VENDORED_SCALE;\n  return s;\n}\n");
  // Written by hand, since database() has no place for extra flags. The relative inc is meant from
  // the entry's directory, which is root_.
  write_file(root_ / "build" / "compile_commands.json",
             "[{\"directory\": \"" + root_.string() +
                 "\", \"command\": \"g++ -std=c++20 -isystem inc -c src/report.cpp -o build/x.o\", "
                 "\"file\": \"src/report.cpp\"}]");
  const util::ProcResult r = run({"analyze", "src/report.cpp", "-p", "build", "--no-daemon", "--offline"});
  EXPECT_EQ(r.err.find("does not compile"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("pass_by_const_ref"), std::string::npos) << r.out << r.err;
}

TEST_F(UserProject, AFileOfTheProjectWithoutItsDatabaseSaysWhichToPass) {
  write_file(root_ / "include" / "metrics.h",
             "#pragma once\n#include <vector>\nlong total(std::vector<long> v);\n");
  write_file(root_ / "src" / "report.cpp", std::string("#include \"metrics.h\"\n") + REPORT);
  write_file(root_ / "src" / "other.cpp", "int other(int x) { return x; }\n");
  // Only report.cpp is listed, and -Iinclude is what lets it find metrics.h. The entry for
  // other.cpp is left out on purpose for the last row.
  write_file(root_ / "build" / "compile_commands.json",
             "[{\"directory\": \"" + root_.string() +
                 "\", \"command\": \"g++ -std=c++20 -Iinclude -c src/report.cpp -o build/x.o\", "
                 "\"file\": \"src/report.cpp\"}]");
  struct Row {
    const char* name;
    const char* in;
    std::vector<std::string> args;
    const char* err_has;
  };
  // The suggested path has to work from where the user stands: build from the root, but ../build
  // from src.
  const Row rows[] = {
      {"from the root", "", {"src/report.cpp"}, "pass -p build (a compilation database)"},
      {"from the file's folder", "src", {"report.cpp"}, "pass -p ../build (a compilation database)"},
      {"a database without the file",
       "",
       {"src/other.cpp", "-p", "build"},
       "src/other.cpp is not in build/compile_commands.json; it is read without the project's flags"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"optimize"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.insert(args.end(), {"--no-daemon", "--offline"});
    const util::ProcResult r = run(args, row.in);
    EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
    // Without its flags report.cpp may fail on the missing header. That is a failure to read the
    // file, so no candidate in it may be called rejected.
    if (r.err.find("does not compile") != std::string::npos) {
      EXPECT_EQ(r.err.find("REJECT"), std::string::npos) << "a verdict for a file never examined: " << r.err;
    }
  }
}

// Changing the definition alone would make a second overload, and callers that include the header
// would still ask for the by-value one, which nothing defines.
TEST_F(UserProject, AFunctionAHeaderAlsoDeclaresIsASkipAtItsLine) {
  write_file(root_ / "include" / "metrics.h",
             "#pragma once\n#include <vector>\nlong total(std::vector<long> v);\n");
  write_file(root_ / "src" / "report.cpp", std::string("#include \"metrics.h\"\n") + REPORT);
  write_file(root_ / "build" / "compile_commands.json",
             "[{\"directory\": \"" + root_.string() +
                 "\", \"command\": \"g++ -std=c++20 -Iinclude -c src/report.cpp -o build/x.o\", "
                 "\"file\": \"src/report.cpp\"}]");
  const util::ProcResult r = run({"analyze", "src/report.cpp", "-p", "build", "--no-daemon", "--offline"});
  EXPECT_NE(
      r.out.find("SKIP    src/report.cpp:3 [total]  (harness: declared in include/metrics.h; the signature "
                 "change needs the header too)"),
      std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace quorvane::testutil
