// CTest discovery against a real, tiny CMake project built with the machine's cmake, ctest and nm.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adapters/language/cpp/cmake_ctest.hpp"
#include "adapters/language/cpp/cmake_ctest_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using quorvane::adapters::cpp::discover_ctest;
using quorvane::adapters::cpp::Discovered;
namespace detail = quorvane::adapters::cpp::detail;
namespace util = quorvane::util;

namespace {

using Words = std::vector<std::string>;

using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;

// The words go to the process as they are, with no shell between, so paths holding spaces or
// quotes need no quoting here. A command is cut off after 120 seconds, which is why callers that
// must know it finished look at timed_out as well as the return code.
util::ProcResult run(const Words& argv, const std::string& cwd) {
  util::SpawnOptions o;
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(120);
  return util::run_process(argv, o);
}

// A shell command as the test-reuse oracle runs it.
util::ProcResult sh(const std::string& command, const std::string& cwd) {
  return run({"/bin/sh", "-c", command}, cwd);
}

// One library unit, a test executable that calls it, one that does not, and a benchmark-like test; configured
// and built once for the suite in a directory whose name needs shell quoting.
class CtestProjectTest : public ::testing::Test {
 protected:
  // A missing tool, a failed configure or a failed build leaves built_ false, and SetUp then skips
  // each test instead of failing it.
  static void SetUpTestSuite() {
    if (!util::find_executable("cmake") || !util::find_executable("ctest") || !util::find_executable("nm"))
      return;
    dir_ = std::make_unique<TempDir>("qv-ctest-proj-");
    root_ = dir_->str();
    const std::string src = root_ + "/proj";
    // Only t_parse links core, which is what the narrowing test relies on. bench_parse runs the
    // same executable with an argument that its main ignores, so it exits 0 too.
    write_file(src + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\nproject(mini CXX)\nenable_testing()\n"
               "add_library(core STATIC src/parse.cpp)\n"
               "add_executable(t_parse t_parse.cpp)\ntarget_link_libraries(t_parse core)\n"
               "add_executable(t_other t_other.cpp)\n"
               "add_test(NAME unit.parse COMMAND t_parse)\n"
               "add_test(NAME other-check COMMAND t_other)\n"
               "add_test(NAME bench_parse COMMAND t_parse 3)\n");
    // The name and parameter type fix the mangled symbol expected below. For "42" n goes 0, 4, 42.
    write_file(
        src + "/src/parse.cpp",
        "int parse_digits(const char* s) { int n = 0; while (*s) n = n * 10 + (*s++ - '0'); return n; }\n");
    write_file(src + "/t_parse.cpp",
               "int parse_digits(const char*);\nint main() { return parse_digits(\"42\") == 42 ? 0 : 1; }\n");
    write_file(src + "/t_other.cpp", "int main() { return 0; }\n");
    build_ = root_ + "/b dir 'q'";
    auto cfg = run({"cmake", "-S", src, "-B", build_}, root_);
    if (!cfg.timed_out && cfg.returncode == 0) {
      auto b = run({"cmake", "--build", build_}, root_);
      built_ = !b.timed_out && b.returncode == 0;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "cmake, ctest or nm missing, or the sample project did not build";
  }

  // Static because gtest makes a new fixture object for each test, while the project is built
  // once.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string root_;
  static inline std::string build_;
  static inline bool built_ = false;
};

TEST_F(CtestProjectTest, DiscoveredCommandsRunTheProjectsTests) {
  // Without a target file, discovery lists the tests in add_test order and leaves targeted false.
  Discovered d = discover_ctest(quorvane::runtime::sandbox_runner(), build_);
  EXPECT_EQ(d.tests, (Words{"unit.parse", "other-check", "bench_parse"}));
  EXPECT_FALSE(d.targeted);
  ASSERT_EQ(d.bench_argv.size(), 2u);
  EXPECT_EQ(fs::path(d.bench_argv[0]).filename(), "t_parse");
  EXPECT_EQ(d.bench_argv[1], "3");
  // Inside single quotes each ' is written '"'"': close the quote, add a double-quoted ', open
  // again. The name ends in a quote, so the last reopened pair is empty.
  EXPECT_EQ(d.build_command, "cmake --build '" + root_ + "/b dir '\"'\"'q'\"'\"''");

  auto r = sh(*d.test_command, root_);
  EXPECT_EQ(r.returncode, 0) << *d.test_command << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("unit.parse"), std::string::npos);
  EXPECT_NE(r.out.find("other-check"), std::string::npos);
  // The benchmark is listed in d.tests but kept out of the test command; it runs through
  // bench_argv instead.
  EXPECT_EQ(r.out.find("bench_parse"), std::string::npos);
  EXPECT_EQ(sh(*d.build_command, root_).returncode, 0);
  EXPECT_EQ(run(d.bench_argv, root_).returncode, 0);
}

TEST_F(CtestProjectTest, TargetFileNarrowsToTheTestsThatLinkIt) {
  auto syms = detail::tu_symbols(quorvane::runtime::sandbox_runner(), build_, "src/parse.cpp");
  EXPECT_EQ(syms, (detail::SymbolSet{"_Z12parse_digitsPKc"}));

  Discovered d = discover_ctest(quorvane::runtime::sandbox_runner(), build_, "src/parse.cpp");
  EXPECT_TRUE(d.targeted);
  // Both tests start t_parse, so both count as linking the file, yet the command's -R names only
  // unit.parse, as the benchmark is left out again.
  EXPECT_EQ(d.targeted_tests, (Words{"unit.parse", "bench_parse"}));
  // The anchors keep longer names from matching, and the escaped dot matches only a dot, not any
  // character as in "unitXparse".
  EXPECT_NE(d.test_command->find(" -R '^(unit\\.parse)$' "), std::string::npos) << *d.test_command;
  ASSERT_FALSE(d.bench_argv.empty());
  auto r = sh(*d.test_command, root_);
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("unit.parse"), std::string::npos);
  EXPECT_EQ(r.out.find("other-check"), std::string::npos);

  // A source the build does not know falls back to the untargeted result.
  EXPECT_FALSE(discover_ctest(quorvane::runtime::sandbox_runner(), build_, "src/absent.cpp").targeted);
}

// Projects without a compiler: configuring them costs a fraction of a second.
class CtestNoCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!util::find_executable("cmake") || !util::find_executable("ctest"))
      GTEST_SKIP() << "cmake or ctest missing";
  }
  // Must stay declared before root_, whose initialiser reads it.
  TempDir dir_{"qv-ctest-none-"};
  std::string root_ = dir_.str();
};

TEST_F(CtestNoCompilerTest, NotABuildDirectoryGivesNothing) {
  // A source folder that was never configured, and below a folder that does not exist, both give a
  // default Discovered.
  write_file(root_ + "/src/CMakeLists.txt", "project(x NONE)\n");
  EXPECT_EQ(discover_ctest(quorvane::runtime::sandbox_runner(), root_ + "/src"), Discovered{});
  EXPECT_EQ(discover_ctest(quorvane::runtime::sandbox_runner(), root_ + "/missing"), Discovered{});
}

// A suite whose only test is the benchmark: the exclude form selects nothing, which must fail; and a build
// directory named like an option still reaches cmake and ctest as a directory.
TEST_F(CtestNoCompilerTest, CommandSelectingNoTestFails) {
  const std::string src = root_ + "/bench_only";
  // The test's command succeeds whenever it runs, so a failure below can only come from the
  // selection.
  write_file(src + "/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(b NONE)\nenable_testing()\n"
             "add_test(NAME bench_only COMMAND ${CMAKE_COMMAND} -E true)\n");
  ASSERT_EQ(run({"cmake", "-S", src, "-B", root_ + "/-only bench"}, root_).returncode, 0);

  // The name starts with a dash only when given relative, so discovery has to run from root_. The
  // working directory belongs to the whole process and is put back before anything is checked.
  const std::string old = fs::current_path();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Discovered d = discover_ctest(quorvane::runtime::sandbox_runner(), "-only bench");
  ASSERT_EQ(::chdir(old.c_str()), 0);

  // The "./" keeps the name from being read as an option, and --no-tests=error turns an empty
  // selection into a failing exit code.
  EXPECT_EQ(
      d.test_command,
      "cmake --build './-only bench' && ctest --test-dir './-only bench' -E bench_only --no-tests=error "
      "--output-on-failure");
  EXPECT_EQ(d.build_command, "cmake --build './-only bench'");
  auto r = sh(*d.test_command, root_);
  EXPECT_NE(r.returncode, 0);
  // Checks the reason too, since a failed build would also return nonzero.
  EXPECT_NE((r.out + r.err).find("No tests were found"), std::string::npos) << r.out << r.err;
}

}  // namespace
