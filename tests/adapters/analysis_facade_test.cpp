/*
 * Checks how the shared facade is obtained and what it answers. One test installs a loader that
 * throws, to see that the error reaches the caller and that a failure is not remembered; the other
 * uses the default loader, expects the same facade twice and puts one small source through its
 * questions.
 */
#include <clang-c/Index.h>
#include <gtest/gtest.h>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/analysis_testing.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/types.hpp"

namespace an = quorvane::adapters::cpp::analysis;

namespace {

// Restores the libclang loader whatever a test installed.
struct FacadeTest : ::testing::Test {
  // The installed loader captures a test's local counter by reference, so it must not outlive that
  // test; the next one also needs the default loader back.
  void TearDown() override { an::testing::set_facade_loader({}); }
};

}  // namespace

TEST_F(FacadeTest, FailedLoadSurfacesItsErrorAndKeepsNothing) {
  int attempts = 0;
  an::testing::set_facade_loader([&]() -> std::shared_ptr<an::Facade> {
    ++attempts;
    throw an::LibclangUnavailable("libclang-14.so: cannot open shared object file");
  });
  try {
    an::facade();
    FAIL() << "expected LibclangUnavailable";
  } catch (const an::LibclangUnavailable& e) {
    EXPECT_STREQ(e.type_name(), "LibclangUnavailable");
    EXPECT_STREQ(quorvane::type_name_of(e), "LibclangUnavailable");
  }
  EXPECT_THROW(an::facade(), an::LibclangUnavailable);
  EXPECT_EQ(attempts, 2);  // nothing was kept, so the second use tried again
}

TEST_F(FacadeTest, LibclangFacadeForwardsAndStaysLoaded) {
  auto f = an::facade();
  EXPECT_EQ(f, an::facade());
  const std::string src =
      "#include <cstddef>\n"
      "namespace m { double sum(const double* p, std::size_t n) { double s = 0; "
      "for (std::size_t i = 0; i < n; ++i) s += p[i]; return s; } }\n"
      "struct P { int x; };\n"
      "P shift(P p, int& by) { p.x += by; return p; }\n"
      "template <class T> T acc(T a) { a += a; return a; }\n";
  EXPECT_TRUE(f->parse_errors(src, {}).empty());
  // Fields left out of the expected facts keep their defaults, so this also demands that sum
  // reports no written parameters and no aggregates. The pointer entry ties parameter 0, of
  // element type double, to its length in parameter 1.
  EXPECT_EQ(f->function_facts(src, "sum", {}),
            (an::FunctionFacts{.qualified_name = "m::sum",
                               .signature = {{"const double *", "unsigned long"}, "double"},
                               .pointer_lengths = {{0, {"double", 1}}}}));
  // Only `by` counts as written: p is a copy, so changing p.x does not reach the caller. The
  // signature shows the reference as plain int.
  EXPECT_EQ(f->function_facts(src, "shift", {}), (an::FunctionFacts{.qualified_name = "shift",
                                                                    .signature = {{"P", "int"}, "P"},
                                                                    .written = {{1, "int"}},
                                                                    .aggregates = {{"P", {{"x", "int"}}}}}));
  EXPECT_EQ(f->function_facts(src, "missing", {}), std::nullopt);
  EXPECT_EQ(f->side_effect_reason(src, "sum", {}), std::nullopt);
  EXPECT_EQ(f->template_candidates(src, {}), std::vector<std::string>{"acc"});

  auto list = an::infile_funcs(src);
  // Declared after the list, so the lock is released before this pointer to the list goes.
  auto lk = list->lock();
  // clean_type takes a libclang type, so it is a function of the type analysis, not of the facade.
  EXPECT_EQ(an::clean_type(clang_getCursorResultType(list->funcs.at(0))), "double");
}
