// The metamorphic oracle with the real compiler of this machine.
#include <gtest/gtest.h>

#include "adapters/domain/performance/metamorphic.hpp"
#include "support/fake_runner.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;

TEST(MetamorphicToolchain, SumsFirstElementsAndShapes) {
  // Either compiler is enough. The skip leaves the test here, before the real runner is set up.
  if (!quorvane::util::find_executable("clang++") && !quorvane::util::find_executable("g++"))
    GTEST_SKIP() << "no C++ compiler on the PATH";
  const std::string sum =
      "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return "
      "s; }\n";
  const std::string sum2 =
      "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (std::size_t i = 0; i < "
      "v.size(); "
      "++i) s += v[i]; return s; }\n";
  // Equal to sum up to 1000 elements: {1, 2, 3} gives 6 in any order. Only a longer input, where
  // reordering changes which elements fall in the first 1000, can expose it, so the row below
  // relies on the oracle trying one.
  const std::string first1000 =
      "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (std::size_t i = 0; i < 1000 "
      "&& i < "
      "v.size(); ++i) s += v[i]; return s; }\n";
  // Order matters here: {1, 2} gives 1 and {2, 1} gives 2.
  const std::string first =
      "#include <vector>\nint sum(const std::vector<int>& v) { return v.empty() ? 0 : v[0]; }\n";
  const std::string doubles =
      "#include <vector>\ndouble sum(const std::vector<double>& v) { return v.size(); }\n";
  perf::MetamorphicOracle oracle{quorvane::engine::Config{}, quorvane::testutil::real_runner()};
  struct Row {
    // These point at the locals above, which must outlive the rows.
    const std::string *orig, *var;
    bool applicable, passed;
    std::string detail;
  };
  // When the original lacks the property, the verdict is not applicable and passed stays false,
  // even though the variant, sum, is order-independent. A long result still counts as applicable,
  // despite the int in the last message.
  const std::vector<Row> rows = {
      {&sum, &sum2, true, true, "preserved"},
      {&sum, &first1000, true, false, "variant broke permutation-invariance"},
      {&first, &sum, false, false, "original is not permutation-invariant"},
      {&doubles, &sum, false, false, "function is not vector<int>\u2192int, property N/A"},
  };
  for (const auto& r : rows) {
    const auto v = oracle.check(*r.orig, *r.var, "sum");
    EXPECT_EQ(v.applicable, r.applicable) << r.detail;
    EXPECT_EQ(v.passed, r.passed) << r.detail;
    EXPECT_EQ(v.detail, r.detail);
  }
}
