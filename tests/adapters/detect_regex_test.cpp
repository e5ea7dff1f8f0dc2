// The pattern fallbacks on raw text: vector growth, std::map declarations and the enclosing function name.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/pattern_fallback.hpp"

using namespace quorvane::adapters::cpp;

namespace {

// Gives the byte offset just past the first occurrence of the needle. A missing needle is recorded
// as a failure but the test goes on, and the sum with npos then wraps round to a meaningless
// offset.
std::size_t after(const std::string& text, const std::string& needle) {
  auto p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << needle;
  return p + needle.size();
}

}  // namespace

TEST(GrowthRegex, BasicSite) {
  std::string src =
      "int f(int n) {\n  std::vector<int> v;\n  for (int i = 0; i < n; ++i) v.push_back(i);\n  return "
      "0;\n}\n";
  auto s = growth_regex(src);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->func, "f");
  EXPECT_EQ(s->var, "v");
  EXPECT_EQ(s->bound, "n");
  EXPECT_EQ(s->elem_type, "int");
  EXPECT_EQ(s->insert_at, after(src, "std::vector<int> v;"));
}

TEST(GrowthRegex, ElementTypeKeepsInnerSpaces) {
  std::string src = "void g() { std::vector< unsigned  long >   v ; v.push_back(1); }";
  auto s = growth_regex(src);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elem_type, "unsigned  long");
  EXPECT_EQ(s->insert_at, after(src, "v ;"));
  // No loop follows, so there is no bound, but the push_back alone still makes a site.
  EXPECT_EQ(s->bound, std::nullopt);
}

TEST(GrowthRegex, CasesTable) {
  // The check for reserve is looser than the one for growth: "v.reserve" suppresses the site even
  // in a comment or at the end of "uv.reserve", while "uv.push_back" is no growth of v. Growth
  // also needs the dot directly after the name. Just the first declaration that fits the pattern
  // is examined, so b is not tried once a has matched.
  struct Case {
    const char* name;
    std::string src;
    const char* var;  // nullptr: no site
  } cases[] = {
      {"only the first declaration is examined",
       "void f(int n){ std::vector<int> a; std::vector<int> b; for(int i=0;i<n;++i) b.push_back(i); }",
       nullptr},
      {"a vector of pairs does not match, the next one does",
       "void f(int n){ std::vector<std::pair<int,int>> p; std::vector<int> b; b.push_back(1); }", "b"},
      {"reserve anywhere suppresses", "void f(){ std::vector<int> v; v.push_back(1); } // v.reserve later",
       nullptr},
      {"reserve on a longer name ending in the name suppresses",
       "void f(){ std::vector<int> v; v.push_back(1); uv.reserve(3); }", nullptr},
      {"white space before the dot does not count", "void f(){ std::vector<int> v; v .push_back(1); }",
       nullptr},
      {"an arrow call does not count", "void f(){ std::vector<int> v; v->push_back(1); }", nullptr},
      {"a call through another object counts", "void f(){ std::vector<int> v; o.v.push_back(1); }", "v"},
      {"a call through this counts", "void f(){ std::vector<int> v; this->v.push_back(1); }", "v"},
      {"white space before the parenthesis counts", "void f(){ std::vector<int> v; v.emplace_back (1); }",
       "v"},
      {"a longer name ending in the name does not count", "void f(){ std::vector<int> v; uv.push_back(1); }",
       nullptr},
      {"an initialiser does not match", "void f(){ std::vector<int> v = {}; v.push_back(1); }", nullptr},
      {"no white space before the name does not match", "void f(){ std::vector<int>v; v.push_back(1); }",
       nullptr},
  };
  for (const auto& c : cases) {
    auto s = growth_regex(c.src);
    // The null rows must be settled first, as a std::string cannot be compared with a null
    // pointer.
    if (c.var == nullptr) {
      EXPECT_FALSE(s) << c.name;
    } else {
      ASSERT_TRUE(s) << c.name;
      EXPECT_EQ(s->var, c.var) << c.name;
    }
  }
}

TEST(GrowthRegex, BoundIsFirstIdentifierBoundedLoopAfterDeclaration) {
  // The loop over j stands before the declaration and 100 is not an identifier, so the bound is m
  // from the last loop, although nothing is pushed there.
  std::string src =
      "void f(int m) { for (int j = 0; j < early; ++j) {}\n std::vector<int> v;\n"
      " for (int i = 0; i < 100; ++i) v.push_back(i);\n for (int k = 0; k < m; ++k) {} }";
  auto s = growth_regex(src);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bound, "m");
  std::string size_bound =
      "void f() { std::vector<int> v; for (size_t i = 0; i < w.size(); ++i) v.push_back(1); }";
  // Just the identifier after < is taken, so "w.size()" gives "w".
  EXPECT_EQ(growth_regex(size_bound)->bound, "w");
  std::string only_le = "void f(int n) { std::vector<int> v; for (int i = 0; i <= n; ++i) v.push_back(i); }";
  auto le = growth_regex(only_le);
  ASSERT_TRUE(le);
  EXPECT_EQ(le->bound, std::nullopt);
}

TEST(GrowthRegex, FunctionNameFromLastHeader) {
  // The header is looked for in the text before the declaration, so f, which comes later, is not
  // found.
  EXPECT_EQ(growth_regex("std::vector<int> v; void f() { v.push_back(1); }")->func, std::nullopt);
  EXPECT_EQ(
      growth_regex("void f(bool ready) {\n if (ready) {\n std::vector<int> v; v.push_back(1); } }")->func,
      "f");
  EXPECT_EQ(growth_regex("void a() {}\nint S::m() const { std::vector<int> v; v.push_back(1); }")->func, "m");
  EXPECT_EQ(growth_regex("int ns::Cls::go(int x) { std::vector<int> v; v.push_back(x); }")->func, "go");
}

TEST(GrowthRegex, OffsetsAreBytesAfterMultibyteText) {
  // é and ö take two bytes each, so an offset counted in characters would fall two short of the
  // place behind the semicolon.
  std::string src =
      "// héllo wörld\nvoid f(int n) { std::vector<int> v; for (int i=0;i<n;++i) v.push_back(i); }";
  auto s = growth_regex(src);
  ASSERT_TRUE(s);
  EXPECT_EQ(src.substr(s->insert_at - 1, 1), ";");
  EXPECT_EQ(s->insert_at, after(src, "std::vector<int> v;"));
}

TEST(MapRegex, SpansAndTrimmedTypes) {
  std::string src = "// é\nint f() { std::map< int ,  double >  m ; return 0; }";
  auto s = map_regex(src);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->func, "f");
  EXPECT_EQ(s->var, "m");
  EXPECT_EQ(s->key, "int");
  EXPECT_EQ(s->val, "double");
  EXPECT_EQ(s->type_end - s->type_start, 8u);
  EXPECT_EQ(src.substr(s->type_start, 8), "std::map");
}

TEST(MapRegex, NestedTemplateSkippedComparatorKept) {
  // Nested angle brackets keep a and b from matching. For c the key ends at the first comma and
  // the value runs to the closing bracket, so the comparator stays in it: "long, Cmp".
  std::string src =
      "void f() { std::map<int, std::vector<int>> a; std::map<std::string, int, std::greater<>> b; "
      "std::map<int, long, Cmp> c; }";
  auto s = map_regex(src);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->var, "c");
  EXPECT_EQ(s->val, "long, Cmp");
  EXPECT_FALSE(map_regex("void f() { std::map<int,int> m = {}; }"));
  EXPECT_FALSE(map_regex("no maps here"));
}

TEST(EnclosingFunc, LastHeaderWins) {
  EXPECT_EQ(enclosing_func(""), std::nullopt);
  EXPECT_EQ(enclosing_func("int a(int x) { } int b() {"), "b");
  EXPECT_EQ(enclosing_func("int a(int x) { } void c() const {"), "c");
  EXPECT_EQ(enclosing_func("for (auto x : v) {"), std::nullopt);
  // The member initialisers a_(1) and b_(2) also look like a name with parentheses, yet the
  // constructor's name has to win.
  EXPECT_EQ(enclosing_func("S::S() : a_(1), b_(2) {"), "S");
}

// Only a name followed by a definition's parameter list and body is a function.
TEST(EnclosingFunc, KeywordsMacrosAndMembersAreNotFunctions) {
  struct Case {
    const char* head;
    // Empty when the text holds no definition header. Otherwise it is the last one, even if its
    // body is already closed: TEST_F after "void helper() {}" gives helper, and a lambda after
    // total gives total. Control statements and local types likewise leave the earlier name in
    // place.
    std::optional<std::string> func;
  } cases[] = {
      {"void run(int n) {\n  if (n > 0) {", "run"},
      {"void run(int n) {\n  switch (n) {\n  case 1: {", "run"},
      {"void run(int n) {\n  while (n--) {", "run"},
      {"void run() {\n  try { } catch (const E& e) {", "run"},
      {"void run(int n) {\n  if constexpr (N > 0) {", "run"},
      {"TEST(Suite, Name) {", std::nullopt},
      {"void helper() {}\nTEST_F(Suite, Name) {", "helper"},
      {"struct Stats {\n  long total_bytes;\n  Stats() : total_bytes(0) {", "Stats"},
      {"struct Stats {\n  Stats(long n) : count_{n}, total_bytes(n * 2) {", "Stats"},
      {"long total(const Stats& s) {\n  return s.total_bytes;\n}\nauto g = [](int x) {", "total"},
      {"int S::size() const noexcept {", "size"},
      {"int f(int (*cb)(int)) {", "f"},
      {"void g() noexcept(true) {", "g"},
      {"int f() {\n  struct Local {", "f"},
      {"f(a; b) {", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(enclosing_func(c.head), c.func);
  }
}

TEST(PatternFallbacks, HugeAndHostileTextsDoNotCrash) {
  // About a million characters follow an angle bracket that is never closed; the scan must give up
  // without a match.
  std::string open_only = "void f() { std::vector<";
  open_only.append(1 << 20, 'a');
  EXPECT_FALSE(growth_regex(open_only));
  std::string many_maps;
  while (many_maps.size() < (1u << 20)) many_maps += "std::map<int, ";
  EXPECT_FALSE(map_regex(many_maps));
  // Every one of them has its comma; only a distant ">" without a name follows, then one real declaration.
  std::string distant = many_maps + "> ; std::map<long, char> real;";
  auto real = map_regex(distant);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->var, "real");
  EXPECT_EQ(real->key, "long");
  EXPECT_EQ(real->val, "char");
  EXPECT_EQ(distant.substr(real->type_start, 8), "std::map");
  // Brace-less text before the declaration: no header can match there, and it must not cost a quadratic scan.
  std::string headers;
  while (headers.size() < (1u << 20)) headers += "f(";
  // The declaration follows 524288 copies of "f(", none with a body, so the site is found but has
  // no function name.
  headers += " std::vector<int> v; v.push_back(1);";
  auto s = growth_regex(headers);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->func, std::nullopt);
  // The bytes FF and FE cannot occur in UTF-8. Such text must neither fail the match nor hide the
  // declaration after it.
  std::string invalid = "void f() { \xFF\xFE std::vector<int> v; v.push_back(1); }";
  EXPECT_TRUE(growth_regex(invalid));
}
