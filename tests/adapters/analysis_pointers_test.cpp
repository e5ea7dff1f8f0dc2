/*
 * Checks how const pointer parameters are matched to the integer parameter that gives their
 * length, and the type-text and subscript helpers that go with it. The first test joins its small
 * functions into one source and asks for them by name. An answer maps a pointer's position to its
 * element type and the length's position, and an empty map covers both no match and a source that
 * cannot be parsed.
 */
#include <gtest/gtest.h>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/pointers.hpp"
#include "adapters/language/cpp/analysis/pointers_internal.hpp"

namespace an = quorvane::adapters::cpp::analysis;
using Pairs = std::map<int, an::PointerLength>;

TEST(AnalysisPointers, PairsBufferParametersWithTheirLengths) {
  const std::string head = "#include <cstddef>\n#include <cstdint>\n";
  // Positions count from zero. In dot, a at 0 and b at 1 both take n at 2. In after, m at 2 wins
  // over n at 0, so a length behind the pointer is preferred; before falls back to 0, and first
  // takes the nearer of two, 1. An empty map is wanted for deref, which has no subscript, and for
  // prefix, where the subscript is on buffer and not on buf.
  struct Case {
    const char* name;
    const char* def;
    Pairs want;
  } cases[] = {
      {"dot",
       "double dot(const double* a, const double* b, size_t n) { double s = 0; "
       "for (size_t i = 0; i < n; ++i) s += a[i] * b[i]; return s; }",
       {{0, {"double", 2}}, {1, {"double", 2}}}},
      {"after", "long after(size_t n, const float* p, int m) { return p[m] + n; }", {{1, {"float", 2}}}},
      {"before", "long before(int n, const float* p) { return p[n]; }", {{1, {"float", 0}}}},
      {"first", "long first(const double* p, size_t n, size_t m) { return p[n + m]; }", {{0, {"double", 1}}}},
      {"deref", "long deref(const double* p, size_t n) { return *p + *(p + n); }", {}},
      {"mutable_ptr", "long mutable_ptr(double* p, size_t n) { return p[n]; }", {}},
      {"no_len", "long no_len(const double* p) { return p[0]; }", {}},
      {"u8", "long u8(const uint8_t* p, size_t n) { return p[n]; }", {}},
      {"ints", "long ints(const int* p, int n) { return p[n - 1]; }", {{0, {"int", 1}}}},
      {"uchar",
       "long uchar(const unsigned char* s, std::size_t n) { return s [n]; }",
       {{0, {"unsigned char", 1}}}},
      {"u32", "long u32(const double* const p, uint32_t n) { return p[n]; }", {}},
      {"refs",
       "long refs(const std::size_t* p, const size_t& n) { return p[n]; }",
       {{0, {"std::size_t", 1}}}},
      {"prefix",
       "long prefix(const double* buf, int n) { double buffer[2] = {0, 0}; return buffer[n] + *buf; }",
       {}},
      {"unnamed", "long unnamed(const double*, int n) { return n; }", {}},
  };
  std::string src = head;
  for (const auto& c : cases) src += std::string(c.def) + "\n";
  src += "using Ptr = const double*;\nlong viatypedef(Ptr p, int n) { return p[n]; }\n";
  src +=
      "long twice(const double* p, int n) { return p[n]; }\nlong twice(const float* q, int n, int m) { "
      "return q[m] + n; }\n";
  src += "long declared(const double* p, int n);\n";
  // Several cases want an empty map, which a broken source could give too, so the source must
  // parse first.
  ASSERT_TRUE(an::parse_errors(src).empty()) << an::parse_errors(src).at(0);
  for (const auto& c : cases) EXPECT_EQ(an::pointer_length_pairs(src, c.name), c.want) << c.name;
  EXPECT_EQ(an::pointer_length_pairs(src, "viatypedef"), Pairs{});
  EXPECT_EQ(an::pointer_length_pairs(src, "twice"), (Pairs{{0, {"double", 1}}}));
  EXPECT_EQ(an::pointer_length_pairs(src, "declared"), Pairs{});
  EXPECT_EQ(an::pointer_length_pairs(src, "missing"), Pairs{});
}

TEST(AnalysisPointers, UnparsableSourceGivesNoPairs) {
  EXPECT_EQ(
      an::pointer_length_pairs("long f(const int* p, int n) { return p[n]; }", "f", {"--target=bogus-none"}),
      Pairs{});
}

TEST(AnalysisPointers, NormAndSubscript) {
  EXPECT_EQ(an::detail::norm("const unsigned  long &"), "unsigned long");
  EXPECT_EQ(an::detail::norm("const char *"), "char *");
  // The removal works on text, so const is cut out of a longer word as well.
  EXPECT_EQ(an::detail::norm("constexpr_t"), "expr_t");

  const std::string src =
      "struct S { int* p; };\nint f(S s, int* p) { return s.p[0] + p [1]; }\nint g() {}\n";
  auto list = an::infile_funcs(src);
  auto lk = list->lock();
  // In s.p[0] the subscripted thing is the member, so s itself does not count, while the parameter
  // p does through p [1], space and all.
  EXPECT_TRUE(an::detail::subscripted(list->funcs.at(0), "p"));
  EXPECT_FALSE(an::detail::subscripted(list->funcs.at(0), "s"));
}
