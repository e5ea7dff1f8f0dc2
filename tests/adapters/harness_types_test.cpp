/*
 * Pins how a C++ type spelling is sorted into a category and subtype, as a plain type, as a
 * parameter and as a return type. Each table row holds a spelling and the text that show() must
 * give for it, so a wrong category, subtype or field list shows up as a string difference.
 * Aggregates cannot be judged by spelling alone: aggregates_for() reads their fields out of
 * SOURCE, and the classifiers receive them beside the type.
 */
#include <gtest/gtest.h>

#include "adapters/domain/performance/harness/types.hpp"
#include "adapters/language/cpp/analysis/types.hpp"

namespace h = quorvane::adapters::performance::harness;
using h::FieldSpec;
using h::TypeSpec;

namespace {

// P is the supported shape. The structs after it each break it in one way: a string field, a base,
// a constructor, a virtual function, private members or no members. Myconstant is plain in shape
// but carries the letters const inside its name, and the tables expect none for it.
const std::string SOURCE =
    "#include <string>\n"
    "#include <vector>\n"
    "struct P { unsigned long n; int k; double w; };\n"
    "struct WithString { int a; std::string s; };\n"
    "struct Base { int a; };\n"
    "struct Derived : Base { int b; };\n"
    "struct Ctor { Ctor() : a(0) {} int a; };\n"
    "struct Virt { virtual int f() { return 0; } int a; };\n"
    "class Hidden { int a; };\n"
    "struct Empty {};\n"
    "struct Myconstant { int a; };\n"
    "namespace ns { struct Q { float x; }; }\n";

// An absent spec becomes "none". The slash is printed even with an empty subtype, which is why
// strings read "string/" and maps "map/".
std::string show(const std::optional<TypeSpec>& s) {
  if (!s) return "none";
  std::string out = s->cat + "/" + s->sub;
  for (const auto& f : s->fields) out += " " + f.name + ":" + f.cat + "/" + f.sub;
  return out;
}

// What the function facts would hold for a function taking or returning `t` in SOURCE.
h::Aggregates aggregates_for(const std::string& t) {
  // The fields are stored under the row's own spelling, const and reference included.
  auto fields = quorvane::adapters::cpp::analysis::aggregate_fields(SOURCE, t);
  if (!fields) return {};
  return {{t, *fields}};
}

}  // namespace

// Only certain spellings are known: "unsigned  long &&" is accepted while "long unsigned int" is
// not, although both name the same integer type.
TEST(HarnessTypes, Classify) {
  struct Case {
    const char* t;
    const char* want;
  } cases[] = {
      {"const std::vector<int>&", "vector/int"},
      {"std::vector<int, std::allocator<int>>", "vector/int"},
      {"std::vector< double >", "vector/double"},
      {"std::vector<std::vector<int, std::allocator<int>>>", "vector2d/int"},
      {"std::vector<std::vector<double > >", "vector2d/double"},
      {"std::vector<std::vector<int, std::allocator<int> >, std::allocator<std::vector<int, "
       "std::allocator<int> > > >",
       "none"},
      {"std::vector<std::string>", "none"},
      {"std::vector<std::vector<std::vector<int>>>", "none"},
      {"const int", "int/int"},
      {"std::size_t", "int/std::size_t"},
      {"unsigned  long &&", "int/unsigned long"},
      {"long double", "float/long double"},
      {"long unsigned int", "none"},
      {"short int", "none"},
      {"int32_t", "none"},
      {"std::string", "string/"},
      {"const std::basic_string<char>&", "string/"},
      {"std::__cxx11::basic_string<char>", "string/"},
      {"std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string/"},
      {"int *", "none"},
      {"std::map<int, int>", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(h::classify(c.t)), c.want) << c.t;
}

// A map is expected to be a return type only, with scalar keys and values; the same spelling as a
// parameter gives none.
TEST(HarnessTypes, ParamsAndReturns) {
  struct Case {
    const char* t;
    const char* param;
    const char* ret;
  } cases[] = {
      {"P", "aggregate/P n:int/unsigned long k:int/int w:float/double",
       "aggregate/P n:int/unsigned long k:int/int w:float/double"},
      {"const P&", "aggregate/P n:int/unsigned long k:int/int w:float/double",
       "aggregate/P n:int/unsigned long k:int/int w:float/double"},
      {"ns::Q", "aggregate/ns::Q x:float/float", "aggregate/ns::Q x:float/float"},
      {"P *", "none", "none"},
      {"WithString", "none", "none"},
      {"Derived", "none", "none"},
      {"Ctor", "none", "none"},
      {"Virt", "none", "none"},
      {"Hidden", "none", "none"},
      {"Empty", "none", "none"},
      {"Myconstant", "none", "none"},
      {"Elsewhere", "none", "none"},
      {"std::map<int, int>", "none", "map/ first:int/int second:int/int"},
      {"const std::map<int, int>&", "none", "map/ first:int/int second:int/int"},
      {"std::unordered_map<long, double, std::hash<long>>", "none",
       "map/ first:int/long second:float/double"},
      {"std::map<double, int>", "none", "map/ first:float/double second:int/int"},
      {"std::map<std::string, int>", "none", "none"},
      {"std::map<int, std::vector<int>>", "none", "none"},
      {"std::multimap<int, int>", "none", "none"},
      {"std::map<int, int> *", "none", "none"},
      {"void", "none", "none"},
      {"double", "float/double", "float/double"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(h::classify_param(c.t, aggregates_for(c.t))), c.param) << c.t;
    EXPECT_EQ(show(h::classify_ret(c.t, aggregates_for(c.t))), c.ret) << c.t;
  }
}

// A leading const, a trailing reference and stray blanks go, while volatile and a pointer stay.
// The outer allocator, whose own argument is a template, is left in place.
TEST(HarnessTypes, Normalizers) {
  EXPECT_EQ(h::norm("  const unsigned\tlong & "), "unsigned long");
  EXPECT_EQ(h::norm("volatile int*"), "volatile int*");
  EXPECT_EQ(h::strip_alloc("std::vector<int, std::allocator<int>>"), "std::vector<int>");
  EXPECT_EQ(
      h::strip_alloc("std::vector<std::vector<int, std::allocator<int>>, std::allocator<std::vector<int>>>"),
      "std::vector<std::vector<int>, std::allocator<std::vector<int>>>");
}
