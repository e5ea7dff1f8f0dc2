// std::map declarations and std::list candidates on real parses.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/analysis/detect.hpp"
#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/detect_list.hpp"
#include "adapters/language/cpp/analysis/detect_map.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "detect_prelude.hpp"

namespace an = quorvane::adapters::cpp::analysis;

namespace {

using quorvane::testutil::prelude;

}  // namespace

TEST(MapDetector, Cases) {
  struct Case {
    const char* name;
    std::string code;
    std::optional<std::string> var;
    std::string key, val;
    // The span covers just the template's name as spelled, so "std :: map" includes its spaces. A
    // type that comes through an alias or a macro has no such text at the declaration; start then
    // equals end and the cut-out text is empty.
    std::string written = "std::map";  // the span's text; empty for an alias
  } cases[] = {
      {"plain map", "int f() { std::map<int, int> m; return m[1]; }", "m", "int", "int"},
      {"first of two", "void f() { std::map<int, double> a; std::map<int, int> b; }", "a", "int", "double"},
      {"map of maps takes the outer", "void f() { std::map<int, std::map<int, int>> mm; }", "mm", "int",
       "std::map<int, int>"},
      {"leading :: keeps only std::map in the span", "void f() { ::std::map<int, int> m; }", "m", "int",
       "int"},
      {"const map is not a site", "void f() { const std::map<int, int> m{}; (void)m; }", std::nullopt, "",
       ""},
      {"alias gives a site with an empty span", "using M = std::map<int, int>;\nvoid f() { M m; }", "m",
       "int", "int", ""},
      {"a written map wins over an earlier alias one",
       "using M = std::map<int, int>;\nvoid f() { M a; std::map<int, int> b; }", "b", "int", "int"},
      {"a macro's map has no span of its own", "#define DICT std::map<int, int>\nvoid f() { DICT m; }", "m",
       "int", "int", ""},
      {"using-declaration", "using std::map;\nvoid f() { map<int, int> m; }", "m", "int", "int", "map"},
      {"spaced qualifier", "void f() { std :: map<int, int> m; }", "m", "int", "int", "std :: map"},
      {"auto is not a site", "std::map<int, int> make();\nvoid f() { auto m = make(); }", std::nullopt, "",
       ""},
      {"parameter is not a site", "void f(std::map<int, int> m) { (void)m; }", std::nullopt, "", ""},
      {"namespace scope is not a site", "std::map<int, int> g;\nvoid f() {}", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = prelude() + c.code;
    auto sites = an::all_map(src);
    if (!c.var) {
      EXPECT_TRUE(sites.empty());
      continue;
    }
    // One function yields at most one site, even where two maps are declared: the first whose type
    // is written out, or the alias one when there is no other.
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].var, *c.var);
    EXPECT_EQ(sites[0].key, c.key);
    EXPECT_EQ(sites[0].val, c.val);
    EXPECT_EQ(src.substr(sites[0].type_start, sites[0].type_end - sites[0].type_start), c.written);
    // The lookup by function, the first site of the text and the full list must give equal
    // records. This works for each row with a site because its function is named f.
    EXPECT_EQ(an::map_in_ast(src, "f"), sites[0]);
    EXPECT_EQ(an::map_ast(src), sites[0]);
  }
}

TEST(MapDetector, OffsetAfterLeadingScopeIsThatOfStd) {
  std::string src = prelude() + "void f() { ::std::map<int, int> m; }";
  auto list = an::infile_funcs(src);
  auto lk = list->lock();
  std::optional<std::size_t> off;
  for (CXCursor c : an::detail::subtree(list->funcs.at(0)))
    if (clang_getCursorKind(c) == CXCursor_VarDecl) off = an::detail::written_container(c)->first;
  ASSERT_TRUE(off);
  // The source has "::std::map", and the offset must point at the s of std, two bytes after the
  // leading colons begin, so that replacing the span leaves them in place.
  EXPECT_EQ(*off, src.find("std::map<int, int> m;"));
}

TEST(MapDetector, MultibyteCommentBeforeDeclaration) {
  // The comment line takes five more bytes than characters: one each for ö and ß, three for the
  // clef. Offsets must count bytes to agree with find.
  std::string src = prelude() + "// Größenordnung 𝄞\nvoid f() {\n  std::map<int, int> m;\n}\n";
  auto site = an::map_ast(src);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->type_start, src.find("std::map<int, int> m;"));
}

TEST(ListDetector, Cases) {
  struct Case {
    const char* name;
    std::string code;
    // A candidate is a local, non-const list grown by push_back or emplace_back, in a loop or not.
    // It is ruled out when a call with an unsafe member name after a dot mentions it, as receiver
    // or in the arguments: s.insert(a.front()) rules out a although it leaves a unchanged. Names
    // match as whole tokens, so aa.sort() says nothing about a.
    std::optional<std::string> var;
  } cases[] = {
      {"grown in a loop", "void f(int n) { std::list<int> a; for (int i = 0; i < n; ++i) a.push_back(i); }",
       "a"},
      {"grown outside a loop", "void f() { std::list<int> a; a.push_back(1); }", "a"},
      {"emplace_back", "void f() { std::list<int> a; a.emplace_back(1); }", "a"},
      {"only push_front", "void f() { std::list<int> a; a.push_front(1); }", std::nullopt},
      {"sort rules out", "void f() { std::list<int> a; a.push_back(1); a.sort(); }", std::nullopt},
      {"reverse rules out", "void f() { std::list<int> a; a.push_back(1); a.reverse(); }", std::nullopt},
      {"erase rules out", "void f() { std::list<int> a; a.push_back(1); a.erase(a.begin()); }", std::nullopt},
      {"splice argument rules out",
       "void f() { std::list<int> a; std::list<int> b; a.push_back(1); b.push_back(2); b.splice(b.end(), a); "
       "}",
       std::nullopt},
      {"unsafe call on another object naming the list",
       "void f() { std::list<int> a; std::set<int> s; a.push_back(1); s.insert(a.front()); }", std::nullopt},
      {"std::sort is not a list call",
       "void f() { std::list<int> a; std::vector<int> v; a.push_back(1); std::sort(v.begin(), v.end()); }",
       "a"},
      {"arrow call is not seen", "void f(std::list<int>* p) { std::list<int> a; a.push_back(1); p->sort(); }",
       "a"},
      {"whole tokens only", "void f() { std::list<int> a; std::list<int> aa; a.push_back(1); aa.sort(); }",
       "a"},
      {"const list is not a candidate", "void f() { const std::list<int> a{}; (void)a; }", std::nullopt},
      {"parameter is not a candidate", "void f(std::list<int> a) { a.push_back(1); }", std::nullopt},
      {"first of two", "void f() { std::list<int> a; std::list<int> b; b.push_back(1); a.push_back(2); }",
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = prelude() + c.code;
    auto site = an::list_ast(src);
    if (!c.var) {
      EXPECT_FALSE(site);
      continue;
    }
    ASSERT_TRUE(site);
    // Declaration order decides between two candidates: in the last row a is declared first and
    // wins although b is grown first.
    EXPECT_EQ(site->var, *c.var);
    EXPECT_EQ(site->elem, "int");
    EXPECT_EQ(src.substr(site->type_start, site->type_end - site->type_start), "std::list");
  }
}

TEST(ListDetector, OverloadsShareAName) {
  // The first f holds no list, so the search by name has to go on to the next overload.
  std::string second_only = prelude() +
                            "void f(int) {}\n"
                            "void f(double) { std::list<int> b; b.push_back(1); }\n";
  EXPECT_EQ(an::list_in_ast(second_only, "f")->var, "b");
  std::string both = prelude() +
                     "void f(int) { std::list<int> a; a.push_back(1); }\n"
                     "void f(double) { std::list<int> b; b.push_back(1); }\n";
  // With a candidate in each overload the lookup by name takes the first, while the full list has
  // one entry per function.
  EXPECT_EQ(an::list_in_ast(both, "f")->var, "a");
  EXPECT_EQ(an::all_list(both).size(), 2u);
  EXPECT_FALSE(an::list_in_ast(both, "f(int)"));
  EXPECT_FALSE(an::list_in_ast(both, "::f"));
}

TEST(ListDetector, UnsafeCallTable) {
  // Pins the size of the set, so adding or removing a member name has to be matched here.
  EXPECT_EQ(an::detail::LIST_UNSAFE.size(), 12u);
  struct Case {
    // A call counts as unsafe when a dot is followed by a whole token from the set, at any
    // position: ".erase" inside the arguments is enough, while "->", "::" and insert_or_assign,
    // which merely starts with insert, are not. The lone dot checks that nothing is read past the
    // last token.
    std::vector<std::string> toks;
    bool unsafe;
  } cases[] = {
      {{"a", ".", "sort", "(", ")"}, true},
      {{"f", "(", "a", ",", "x", ".", "erase", "(", "it", ")", ")"}, true},
      {{"std", "::", "sort", "(", "b", ")"}, false},
      {{"p", "->", "sort", "(", ")"}, false},
      {{"m", ".", "insert_or_assign", "(", "k", ")"}, false},
      {{"."}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(an::detail::is_list_unsafe_call(c.toks), c.unsafe);
}
