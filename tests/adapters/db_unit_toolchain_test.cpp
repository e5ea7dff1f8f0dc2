// Units of a compilation database parse and build as the project's own build reads them: the source's
// directory serves quoted includes only, and a unit that names no dialect gets the compiler's default.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/compile_db.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp;
namespace fs = std::filesystem;
using testutil::write_file;
using Words = std::vector<std::string>;

namespace {

class DbUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ + "/tmp");
    fs::create_directories(tmp_ + "/proj/src");
    fs::create_directories(tmp_ + "/work");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
  }
  void TearDown() override { tmpdir_.reset(); }

  testutil::TempDir dir_{"qv-dbunit-"};
  std::string tmp_ = dir_.str();
  std::optional<testutil::EnvGuard> tmpdir_;
};

}  // namespace

TEST_F(DbUnitTest, UnitsParseAndBuildAsTheProjectDoes) {
  const std::string proj = tmp_ + "/proj";
  // A project header named like a system one, and one the unit includes by quotes.
  write_file(proj + "/src/getopt.h", "#error \"the project's getopt.h replaced the system one\"\n");
  write_file(proj + "/src/local.h", "#define LOCAL 0\n");
  struct Case {
    const char* name;
    const char* args;  // the entry's words, its compiler first
    const char* source;
  } cases[] = {
      {"a system header beside a project header of its name", "c++ -c",
       "#include <getopt.h>\n#include \"local.h\"\n"
       "int main(int argc, char** argv) { return getopt(argc, argv, \"x\") == -1 ? LOCAL : 1; }\n"},
      // Valid under clang's default (C++14 here) and an error from C++17 on.
      {"no dialect named: clang's default", "clang++ -c", "int main() { register int x = 0; return x; }\n"},
      // C++17 only: GCC's default, not clang's.
      {"no dialect named: GCC's default", "/usr/bin/g++ -c",
       "#include <utility>\nint main() { auto [a, b] = std::pair<int, int>(1, 1); return a - b; }\n"},
      {"the entry's dialect", "c++ -std=c++20 -c",
       "consteval int one() { return 1; }\nint main() { return one() - 1; }\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = proj + "/src/u" + std::to_string(++n) + ".cpp";
    write_file(file, c.source);
    write_file(proj + "/compile_commands.json", std::string(R"([{"directory": ")") + proj +
                                                    R"(", "file": ")" + file + R"(", "command": ")" + c.args +
                                                    R"("}])");
    auto units = compile_db::load(proj);
    compile_db::fill_dialect(units, [](const std::string& compiler) {
      return build::entry_default_dialect(quorvane::runtime::sandbox_runner(), compiler);
    });
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(analysis::parse_errors(c.source, units[0].flags), Words{});
    // The harness's base dialect comes first and the unit's flags override it.
    Words flags = {std::string(build::STD), "-O1"};
    flags.insert(flags.end(), units[0].flags.begin(), units[0].flags.end());
    auto art = build::compile_program(quorvane::runtime::sandbox_runner(), c.source,
                                      tmp_ + "/work/u" + std::to_string(n),
                                      {.flags = flags, .workdir = tmp_ + "/work"});
    EXPECT_TRUE(art.build_ok) << art.stderr;
  }
}

// The oldest default a unit gets is C++14: the harness programs build under it.
TEST_F(DbUnitTest, HarnessBuildsAtTheDialectFloor) {
  const char* sources[][2] = {
      {"#include <vector>\nstd::vector<int> f(int n) {\n  std::vector<int> v;\n"
       "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n",
       "f"},
      {"#include <map>\nstd::map<int, int> g(int n) {\n  std::map<int, int> m;\n"
       "  for (int i = 0; i < n; ++i) m[i] = i * 2;\n  return m;\n}\n",
       "g"},
  };
  int n = 0;
  for (const auto& s : sources) {
    SCOPED_TRACE(s[1]);
    auto program = adapters::performance::harness::make_program(s[0], s[1]);
    ASSERT_TRUE(program.has_value());
    auto art = build::compile_program(
        quorvane::runtime::sandbox_runner(), *program, tmp_ + "/work/h" + std::to_string(++n),
        {.flags = {"-std=c++20", "-O1", "-std=c++14"}, .workdir = tmp_ + "/work"});
    EXPECT_TRUE(art.build_ok) << art.stderr;
  }
}
