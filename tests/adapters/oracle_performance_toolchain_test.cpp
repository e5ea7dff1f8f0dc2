// Whether two texts build one program, with the machine's compiler: a change of layout alone builds the same
// program although the executables' bytes differ (file names and the build id), a change of code does not.
#include <gtest/gtest.h>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

namespace perf = quorvane::adapters::performance;

TEST(SameProgram, LayoutAloneBuildsTheSameProgram) {
  const std::string orig =
      "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return "
      "s; }\n";
  struct Row {
    const char* name;
    std::string var;
    bool same;
  } rows[] = {
      {"white space and a comment",
       "#include <vector>\n// summed\nlong sum(const std::vector<int>& v) {  long s = 0; for (int x : v) s "
       "+= x;"
       " return s; }\n",
       true},
      {"another constant",
       "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 1; for (int x : v) s += x; return "
       "s; }\n",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::TempDir wd{"qv-same-prog-"};
    const auto pa = perf::harness::make_program(orig, "sum");
    const auto pb = perf::harness::make_program(r.var, "sum");
    ASSERT_TRUE(pa && pb);
    ASSERT_NE(*pa, *pb);
    const auto [a, b] = perf::get_or_build_pair(
        {quorvane::testutil::real_runner(), quorvane::adapters::cpp::build::DEFAULT_BUILD_TIMEOUT_SEC},
        nullptr, wd.str(), *pa, "orig", *pb, "var");
    ASSERT_TRUE(a.build_ok && b.build_ok) << a.stderr << b.stderr;
    EXPECT_EQ(perf::detail::same_program(a.binary_path, b.binary_path), r.same);
  }
  // A file that is not an executable is compared by its bytes alone.
  quorvane::testutil::TempDir dir{"qv-same-prog-"};
  quorvane::testutil::write_file(dir.path() / "x", "text one");
  quorvane::testutil::write_file(dir.path() / "y", "text two");
  EXPECT_FALSE(perf::detail::same_program((dir.path() / "x").string(), (dir.path() / "y").string()));
  EXPECT_TRUE(perf::detail::same_program((dir.path() / "x").string(), (dir.path() / "x").string()));
  EXPECT_FALSE(perf::detail::same_program((dir.path() / "x").string(), (dir.path() / "gone").string()));
}
