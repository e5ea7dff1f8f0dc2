// Vector, string and unordered-map growth on real parses.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/analysis/detect.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "detect_prelude.hpp"

namespace an = quorvane::adapters::cpp::analysis;
using quorvane::adapters::cpp::GrowthSite;

namespace {

using quorvane::testutil::prelude;

// One row of a growth table. The code defines a function `f`, which check() expects as the owner
// of the site, and `name` labels the failures of the row.
struct Case {
  const char* name;
  std::string code;                  // appended to the prelude
  std::optional<std::string> var;    // none: no site
  std::optional<std::string> bound;  // expected bound when there is a site
  std::string insert_after;          // the site's insert_at is just past this text (first occurrence)
};

// Runs a table against one collector. The collector comes in as a function pointer, so the vector,
// string and map tests share the same checks.
void check(const std::vector<Case>& cases,
           std::vector<GrowthSite> (*all)(const std::string&, const an::ParseFlags&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = prelude() + c.code;
    auto sites = all(src, {});
    // Rows without a variable expect an empty list and stop here, since the checks below read the
    // first site.
    if (!c.var) {
      EXPECT_TRUE(sites.empty());
      continue;
    }
    // Fatal, because the lines below index the list.
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].func, "f");
    EXPECT_EQ(sites[0].var, *c.var);
    // Compares two optionals, so a row without a bound demands that the site has none; it does not
    // mean that any bound will do.
    EXPECT_EQ(sites[0].bound, c.bound);
    // The search starts behind the prelude, so equal text inside the prelude cannot be taken for
    // the declaration.
    auto at = src.find(c.insert_after, prelude().size());
    ASSERT_NE(at, std::string::npos);
    // For "std::vector<int> v;", which has 19 characters, the site must lie 19 bytes after the
    // start of the declaration, right behind the semicolon.
    EXPECT_EQ(sites[0].insert_at, at + c.insert_after.size());
  }
}

}  // namespace

TEST(VectorGrowth, Cases) {
  // A site needs a vector declared in the function, a push_back or emplace_back on it with a dot
  // inside a for or range-for, and no reserve on it, not even after the loop. The bound comes from
  // a `<` condition or from the size of a named range. A range that is a call, or a `!=`
  // condition, still gives a site but no bound. When two vectors grow, the one declared first is
  // reported, even if the other is pushed to first.
  std::vector<Case> cases = {
      {"counted loop",
       "int f(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); return 0; }", "v", "n",
       "std::vector<int> v;"},
      {"size_t loop over a size",
       "void f(std::vector<int>& src) { std::vector<int> v;\n for (std::size_t i = 0; i < src.size(); i++) "
       "v.push_back(src[i]); }",
       "v", "src.size()", "std::vector<int> v;"},
      {"cast bound keeps its spaces",
       "void f(long n) { std::vector<int> v; for (unsigned i = 0; i < static_cast<unsigned long>(n); ++i) "
       "v.emplace_back(1); }",
       "v", "static_cast<unsigned long>(n)", "std::vector<int> v;"},
      {"range loop over a name",
       "void f(std::vector<int>& src) { std::vector<int> v; for (int x : src) v.push_back(x); }", "v",
       "src.size()", "std::vector<int> v;"},
      {"range loop over a member path",
       "struct R { std::vector<int> items; };\nvoid f(R* r) { std::vector<int> v; for (int x : r->items) "
       "v.push_back(x); }",
       "v", "r->items.size()", "std::vector<int> v;"},
      {"range loop over a dereference is parenthesised",
       "void f(std::vector<int>* p) { std::vector<int> v; for (int x : *p) v.push_back(x); }", "v",
       "(*p).size()", "std::vector<int> v;"},
      {"range loop over a call has no bound",
       "std::vector<int> get();\nvoid f() { std::vector<int> v; for (int x : get()) v.push_back(x); }", "v",
       std::nullopt, "std::vector<int> v;"},
      {"!= condition has no bound",
       "void f(int n) { std::vector<int> v; for (int i = 0; i != n; ++i) v.push_back(i); }", "v",
       std::nullopt, "std::vector<int> v;"},
      {"reservation after the loop",
       "void f(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); "
       "v.reserve(3); }",
       std::nullopt, std::nullopt, ""},
      {"reserved vector passed over, later one found",
       "void f(int n) { std::vector<int> a; a.reserve(n); std::vector<int> b;\n"
       " for (int i = 0; i < n; ++i) { a.push_back(i); b.push_back(i); } }",
       "b", "n", "std::vector<int> b;"},
      {"while loop is not a loop", "void f(int n) { std::vector<int> v; while (n--) v.push_back(n); }",
       std::nullopt, std::nullopt, ""},
      {"outer loop wins",
       "void f(int n, int m) { std::vector<int> v; for (int i = 0; i < n; ++i) for (int j = 0; j < m; ++j) "
       "v.push_back(j); }",
       "v", "n", "std::vector<int> v;"},
      {"declared inside the outer loop",
       "void f(int n, int m) { for (int i = 0; i < n; ++i) { std::vector<int> v; for (int j = 0; j < m; ++j) "
       "v.push_back(j); } }",
       "v", "n", "std::vector<int> v;"},
      {"first of two grown vectors",
       "void f(int n) { std::vector<int> a; std::vector<int> b; for (int i = 0; i < n; ++i) { "
       "b.push_back(i); "
       "a.push_back(i); } }",
       "a", "n", "std::vector<int> a;"},
      {"arrow growth does not count",
       "void f(int n) { std::vector<int> v; std::vector<int>* p = &v; for (int i = 0; i < n; ++i) "
       "p->push_back(i); }",
       std::nullopt, std::nullopt, ""},
      {"semicolon in a string and a lambda of the initialiser",
       "void f(int n) { std::vector<int> v = [&] { const char* s = \";\"; (void)s; return "
       "std::vector<int>(); }();\n"
       " for (int i = 0; i < n; ++i) v.push_back(i); }",
       "v", "n", "return std::vector<int>(); }();"},
      {"comment between name and semicolon",
       "void f(int n) { std::vector<int> v /* ; */ ; for (int i = 0; i < n; ++i) v.push_back(i); }", "v", "n",
       "/* ; */ ;"},
      {"multibyte text before the site",
       "// größe: ü\nvoid f(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); }", "v",
       "n", "std::vector<int> v;"},
      {"const reference is not a candidate",
       "void f(const std::vector<int>& src, int n) { for (int i = 0; i < n; ++i) (void)src; }", std::nullopt,
       std::nullopt, ""},
  };
  check(cases, an::all_growth);
}

TEST(VectorGrowth, ElementTypeAndCollectorOrder) {
  // Two functions that grow a vector and one that does not, to check the order of the list and the
  // forms that return a single site.
  std::string src =
      prelude() +
      "void f(int n) { std::vector<double> v; for (int i = 0; i < n; ++i) v.push_back(i); }\n"
      "void g(int n) { std::vector<std::string> w; for (int i = 0; i < n; ++i) w.push_back(\"x\"); }\n"
      "void h() {}\n";
  auto sites = an::all_growth(src);
  // Each growing function adds one site, in source order, and `h` adds none.
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].elem_type, "double");
  EXPECT_EQ(sites[1].func, "g");
  // The element type is given as written in the source, not as the template behind std::string.
  EXPECT_EQ(sites[1].elem_type, "std::string");
  // The form without a name returns the first site of the list; the named form picks the site of
  // that function.
  EXPECT_EQ(an::growth_ast(src), sites[0]);
  EXPECT_EQ(an::growth_in_ast(src, "g"), sites[1]);
  EXPECT_FALSE(an::growth_in_ast(src, "h"));
  // Names are matched with regard to case: `g` has a site, `G` is no function here.
  EXPECT_FALSE(an::growth_in_ast(src, "G"));
}

TEST(StringGrowth, Cases) {
  // For strings, `+=`, append and push_back inside a loop count as growth. Building a new string
  // with `s = s + 'c'` and inserting at the front do not. A wide string is a different type and is
  // left out, and a reserve rules the variable out as it does for vectors.
  std::vector<Case> cases = {
      {"+= in a loop", "void f(int n) { std::string s; for (int i = 0; i < n; ++i) s += 'c'; }", "s", "n",
       "std::string s;"},
      {"append", "void f(int n) { std::string s; for (int i = 0; i < n; ++i) s.append(\"ab\"); }", "s", "n",
       "std::string s;"},
      {"push_back", "void f(int n) { std::string s; for (int i = 0; i < n; ++i) s.push_back('a'); }", "s",
       "n", "std::string s;"},
      {"assignment of a concatenation is not growth",
       "void f(int n) { std::string s; for (int i = 0; i < n; ++i) s = s + 'c'; }", std::nullopt,
       std::nullopt, ""},
      {"insert is not growth",
       "void f(int n) { std::string s; for (int i = 0; i < n; ++i) s.insert(0, \"a\"); }", std::nullopt,
       std::nullopt, ""},
      {"wide strings are not strings",
       "void f(int n) { std::wstring s; for (int i = 0; i < n; ++i) s += L'c'; }", std::nullopt, std::nullopt,
       ""},
      {"reserved", "void f(int n) { std::string s; s.reserve(n); for (int i = 0; i < n; ++i) s += 'c'; }",
       std::nullopt, std::nullopt, ""},
  };
  check(cases, an::all_string_growth);
  std::string src = prelude() + "void f(int n) { std::string s; for (int i = 0; i < n; ++i) s += 'c'; }";
  // A string declaration has no template argument to read an element type from, so the expected
  // type is char.
  EXPECT_EQ(an::string_growth_in_ast(src, "f")->elem_type, "char");
}

TEST(UmapGrowth, Cases) {
  // The bound is mandatory for maps. A `!=` condition, which leaves a vector site without a bound,
  // here means no site at all. For the same reason a loop over `get()` is passed over in favour of
  // a loop that has a bound, whether that one comes later or is nested inside. Reading `m[i]`
  // counts as growth because the subscript inserts a missing key.
  std::vector<Case> cases = {
      {"subscript assignment",
       "void f(int n) { std::unordered_map<int, int> m; for (int i = 0; i < n; ++i) m[i] = i; }", "m", "n",
       "std::unordered_map<int, int> m;"},
      {"insert",
       "void f(int n) { std::unordered_map<int, int> m; for (int i = 0; i < n; ++i) m.insert({i, i}); }", "m",
       "n", "std::unordered_map<int, int> m;"},
      {"emplace",
       "void f(int n) { std::unordered_map<int, int> m; for (int i = 0; i < n; ++i) m.emplace(i, i); }", "m",
       "n", "std::unordered_map<int, int> m;"},
      {"try_emplace does not count",
       "void f(int n) { std::unordered_map<int, int> m; for (int i = 0; i < n; ++i) m.try_emplace(i, i); }",
       std::nullopt, std::nullopt, ""},
      {"a read through a subscript counts",
       "int f(int n) { std::unordered_map<int, int> m; int t = 0; for (int i = 0; i < n; ++i) t += m[i]; "
       "return t; }",
       "m", "n", "std::unordered_map<int, int> m;"},
      {"an unbounded loop gives way to a later bounded one",
       "std::vector<int> get();\nvoid f(int n) { std::unordered_map<int, int> m;\n"
       " for (int x : get()) m[x] = 1;\n for (int i = 0; i < n; ++i) m[i] = 2; }",
       "m", "n", "std::unordered_map<int, int> m;"},
      {"nested in a range loop over a call",
       "std::vector<int> get();\nvoid f(int n) { std::unordered_map<int, int> m;\n"
       " for (int x : get()) for (int i = 0; i < n; ++i) m[i] = x; }",
       "m", "n", "std::unordered_map<int, int> m;"},
      {"!= condition: no site",
       "void f(int n) { std::unordered_map<int, int> m; for (int i = 0; i != n; ++i) m[i] = i; }",
       std::nullopt, std::nullopt, ""},
      {"reserved map passed over",
       "void f(int n) { std::unordered_map<int, int> m; m.reserve(n); for (int i = 0; i < n; ++i) m[i] = i; "
       "}",
       std::nullopt, std::nullopt, ""},
      {"while loop", "void f(int n) { std::unordered_map<int, int> m; while (n--) m[n] = n; }", std::nullopt,
       std::nullopt, ""},
  };
  // The same checks as for vectors and strings: one site at most in `f`, placed right after the
  // declaration of the map.
  check(cases, an::all_umap_growth);
  std::string src =
      prelude() + "void f(int n) { std::unordered_map<int, int> m; for (int i = 0; i < n; ++i) m[i] = i; }";
  auto site = an::umap_growth_in_ast(src, "f");
  // Fatal, since the next line looks into the optional.
  ASSERT_TRUE(site);
  // A map has a key and a value type instead of one element type, so the field stays empty.
  EXPECT_EQ(site->elem_type, "");
}

// Real library headers: the shapes the detectors read are those of libstdc++, not just of the prelude.
TEST(Growth, RealStandardHeaders) {
  // Built without the prelude: the includes in the text bring in the installed headers, so the
  // parse has to find them for any site to appear.
  std::string src =
      "#include <string>\n#include <unordered_map>\n#include <vector>\n"
      "std::vector<int> f(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); return v; "
      "}\n"
      "std::string g(int n) { std::string s; for (int i = 0; i < n; ++i) s += 'x'; return s; }\n"
      "int h(int n) { std::unordered_map<int, int> m; for (int i = 0; i < n; ++i) m[i] = i; return m[0]; }\n";
  auto v = an::growth_in_ast(src, "f");
  ASSERT_TRUE(v);
  // The element type must come out as plain int here too, although the real vector has a second
  // template parameter with a default.
  EXPECT_EQ(v->elem_type, "int");
  EXPECT_EQ(v->bound, "n");
  EXPECT_EQ(an::string_growth_in_ast(src, "g")->var, "s");
  EXPECT_EQ(an::umap_growth_in_ast(src, "h")->bound, "n");
}
