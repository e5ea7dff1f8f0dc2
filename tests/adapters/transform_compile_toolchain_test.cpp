// Rewritten sources still compile, and the guarded reservation survives a negative trip count at run time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace t = quorvane::adapters::cpp::transforms;
namespace util = quorvane::util;
using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;

namespace {

// Returns the bare command name, with g++ preferred over clang++. An empty result makes the
// calling test skip instead of fail, so a machine without a compiler still passes.
std::optional<std::string> compiler() {
  if (util::find_executable("g++")) return "g++";
  if (util::find_executable("clang++")) return "clang++";
  return std::nullopt;
}

// The extra arguments follow the file name and decide how far the build goes: a syntax check only,
// or a linked program. C++20 is new enough for the if with an init-statement that the fused
// look-up writes, which needs C++17.
util::ProcResult compile(const std::string& cxx, const std::string& file,
                         const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {cxx, "-std=c++20", file};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return util::run_process(argv, {.timeout = std::chrono::seconds(120)});
}

TEST(TransformCompile, RewrittenSourcesCompile) {
  auto cxx = compiler();
  if (!cxx) GTEST_SKIP() << "no C++ compiler";
  struct Case {
    // Held through a pointer to the abstract base, so that different transforms can share one
    // table.
    std::shared_ptr<const t::Transform> transform;
    std::string source;
  };
  const Case cases[] = {
      {std::make_shared<t::ReserveBeforePushback>(),
       "#include <vector>\nstd::vector<int> f(int n) {\n  std::vector<int> v;\n  for (int i = 0; i < n; ++i) "
       "v.push_back(i);\n  return v;\n}\n"},
      {std::make_shared<t::ReserveString>(),
       "#include <string>\nstd::string f(const std::string& a) {\n  std::string s;\n  for (char c : a) s += "
       "c;\n  "
       "return s;\n}\n"},
      {std::make_shared<t::ReserveUnorderedMap>(),
       "#include <unordered_map>\nint f(int n) {\n  std::unordered_map<int, int> m;\n  for (int i = 0; i < "
       "n; ++i) "
       "m[i] = i;\n  return (int)m.size();\n}\n"},
      {std::make_shared<t::MapToUnorderedMap>(),
       "#include <map>\nint f(int n) {\n  std::map<int, int> m;\n  for (int i = 0; i < n; ++i) m[i % 3] += "
       "i;\n  "
       "return m.count(1) ? m.at(1) : 0;\n}\n"},
      {std::make_shared<t::ListToVector>(),
       "#include <list>\nint f(int n) {\n  std::list<int> l;\n  for (int i = 0; i < n; ++i) "
       "l.push_back(i);\n  int "
       "s = 0;\n  for (int x : l) s += x;\n  return s;\n}\n"},
      // Under a using-directive the unqualified names are replaced by qualified ones.
      {std::make_shared<t::MapToUnorderedMap>(),
       "#include <map>\n#include <string>\nusing namespace std;\nint f(const string& s) {\n  map<char, int> "
       "m;\n  for (char c : s) m[c] += 1;\n  return m.count('a') ? m.at('a') : 0;\n}\n"},
      {std::make_shared<t::ListToVector>(),
       "#include <list>\nusing namespace std;\nint f(int n) {\n  list<int> l;\n  for (int i = 0; i < n; "
       "++i) l.push_back(i);\n  int s = 0;\n  for (int x : l) s += x;\n  return s;\n}\n"},
      {std::make_shared<t::ReserveBeforePushback>(),
       "#include <vector>\nusing namespace std;\ntypedef vector<int> Ints;\nInts f(int n) {\n  Ints v;  // "
       "out\n  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n"},
      {std::make_shared<t::FuseMapLookup>(),
       "#include <map>\nint f(const std::map<int, int>& m, int k, int j) {\n  if (j) {\n    return 0;\n  } "
       "else if "
       "(m.count(k) > 0)\n    return m.at(k);\n  return -1;\n}\n"},
      {std::make_shared<t::PassByConstRef>(),
       "#include <vector>\nlong f(std::vector<int> v) {\n  long s = 0;\n  for (int x : v) s += x;\n  return "
       "s;\n}\n"},
  };
  for (const Case& c : cases) {
    // Some transforms appear in several rows, so the name alone does not single out a row; the
    // failure message below therefore prints the rewritten source as well. The name is an optional
    // and is dereferenced here, so a transform in this table must have one.
    SCOPED_TRACE(std::string(*c.transform->name()));
    auto r = c.transform->rewrite(c.source);
    // ASSERT leaves the whole test, so a row that is not rewritten also keeps the later rows from
    // being tried. Going on would read an empty optional.
    ASSERT_TRUE(r);
    // Each row gets its own directory, so the fixed name x.cpp never meets a file from an earlier
    // row.
    TempDir dir;
    write_file(dir.path() / "x.cpp", r->first);
    // The sources define f but no main, so they could not be linked as programs; a syntax and type
    // check is enough to show that the rewritten text is valid C++.
    util::ProcResult p = compile(*cxx, (dir.path() / "x.cpp").string(), {"-fsyntax-only"});
    EXPECT_EQ(p.returncode, 0) << p.err << r->first;
  }
}

TEST(TransformCompile, GuardedReservationRunsWithANegativeBound) {
  auto cxx = compiler();
  if (!cxx) GTEST_SKIP() << "no C++ compiler";
  const std::string src =
      "#include <vector>\nstd::vector<int> build(int n) {\n  std::vector<int> out;\n  for (int i = 0; i < n; "
      "++i) "
      "out.push_back(i);\n  return out;\n}\n";
  auto r = t::ReserveBeforePushback().rewrite(src);
  ASSERT_TRUE(r);
  TempDir dir;
  // The exit code carries the result: build(-3) runs no iteration and has size 0, build(4) has
  // size 4, and 0 + 4 - 4 is 0. A lost or doubled element would give another code, just as an
  // uncaught exception would.
  write_file(dir.path() / "x.cpp",
             r->first + "int main() { return (int)build(-3).size() + (int)build(4).size() - 4; }\n");
  std::string exe = (dir.path() / "x").string();
  util::ProcResult p = compile(*cxx, (dir.path() / "x.cpp").string(), {"-o", exe});
  // Without a finished executable the run below would say nothing about the reservation, so a
  // failed build ends the test here with the compiler's output.
  ASSERT_EQ(p.returncode, 0) << p.err;
  util::ProcResult run = util::run_process({exe}, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(run.returncode, 0) << run.err;  // an unguarded reserve(-3) throws std::length_error
}

}  // namespace
