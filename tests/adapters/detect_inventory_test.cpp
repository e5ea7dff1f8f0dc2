// Function inventory and spans, the per-file collectors' contract, loop bounds and the text helpers, and the
// entry points over the real analyses.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "adapters/language/cpp/analysis/analysis_testing.hpp"
#include "adapters/language/cpp/analysis/detect.hpp"
#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "detect_prelude.hpp"

namespace an = quorvane::adapters::cpp::analysis;
namespace cpp = quorvane::adapters::cpp;

namespace {

using quorvane::testutil::prelude;

// The first loop of the first in-file function of `src`, with the unit kept alive and locked.
struct FirstLoop {
  // Members are destroyed in reverse order, so the lock is released before the list it was taken
  // from goes away. Keep the list declared first; the cursor is usable only while that list lives.
  an::FunctionListPtr list;
  std::unique_lock<std::recursive_mutex> lock;
  CXCursor loop{};
};

// Takes the lock before walking any cursor and hands it over with the result, so the caller can go
// on querying the loop. A source without an in-file function makes funcs.at(0) throw
// std::out_of_range instead.
FirstLoop first_loop(const std::string& src) {
  FirstLoop out;
  out.list = an::infile_funcs(src);
  out.lock = out.list->lock();
  auto loops = an::detail::loops(an::detail::subtree(out.list->funcs.at(0)));
  if (loops.empty()) throw std::runtime_error("no loop in: " + src);
  out.loop = loops.front();
  return out;
}

}  // namespace

TEST(Inventory, NamesAndSpans) {
  // The first line holds two multibyte characters, ü with two bytes and ✓ with three. The spans
  // below are cut out with substr, which counts bytes, so a span counted in characters would start
  // three positions too early.
  std::string src =
      "// übersicht ✓\n"
      "int proto(int);\n"
      "namespace a { int f() { return 1; } }\n"
      "int f() { return 2; }\n"
      "int g(int) { return 0; }\n"
      "int g(double) { return 1; }\n"
      "int proto(int x) { return x; }\n"
      "struct S { int m() { return 0; } };\n"
      "template <class T> T t(T x) { return x; }\n"
      "int only_declared();\n";
  EXPECT_EQ(an::all_functions(src), (std::vector<std::string>{"f", "g", "proto"}));
  auto span = an::func_span(src, "f");
  ASSERT_TRUE(span);
  // With two definitions of one name the first in the text wins, here the one inside namespace a,
  // and the span covers the function alone without the namespace around it.
  EXPECT_EQ(src.substr(span->first, span->second - span->first), "int f() { return 1; }");
  auto g = an::func_span(src, "g");
  EXPECT_EQ(src.substr(g->first, g->second - g->first), "int g(int) { return 0; }");
  auto p = an::func_span(src, "proto");
  EXPECT_EQ(src.substr(p->first, p->second - p->first), "int proto(int x) { return x; }");
  // Lookup is by exact, bare name: a qualifier, a parameter list or another case finds nothing,
  // and neither do members, templates and mere declarations.
  for (const char* absent : {"m", "t", "only_declared", "a::f", "f()", "F"})
    EXPECT_FALSE(an::func_span(src, absent));
  EXPECT_TRUE(an::all_functions("struct X { int a; };").empty());
}

TEST(Collectors, EmptyTextsAndFreshResults) {
  std::string none = "struct X { int a; }; int g = 0; int decl();";
  EXPECT_TRUE(an::all_growth(none).empty());
  EXPECT_TRUE(an::all_fuse(none).empty());
  EXPECT_TRUE(an::byval_params(none).empty());
  EXPECT_FALSE(an::growth_ast(none));
  EXPECT_FALSE(an::list_ast(none));
  std::string src = prelude() + "void f() { std::list<int> a; a.push_back(1); }";
  auto one = an::all_list(src);
  // Emptying the returned vector must not affect a later call: the caller owns its result, even if
  // the analysis remembers earlier answers.
  one.clear();
  EXPECT_EQ(an::all_list(src).size(), 1u);
}

// Every kind of site has its row in the detector table, holding its own record list.
TEST(Collectors, EveryKindHasADetector) {
  using cpp::SiteKind;
  struct Case {
    SiteKind kind;
    std::size_t alternative;
  } cases[] = {{SiteKind::growth, 0}, {SiteKind::string_growth, 0}, {SiteKind::umap_growth, 0},
               {SiteKind::map, 1},    {SiteKind::list, 2},          {SiteKind::fuse, 3},
               {SiteKind::byval, 4}};
  std::string src = prelude() + "void f(std::string s) { std::list<int> a; a.push_back(1); }";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The source offers a list and a by-value parameter but no map or vector, so the alternative
    // has to be right even when its record list is empty.
    cpp::Sites found = an::sites(c.kind, src);
    EXPECT_EQ(found.index(), c.alternative);
  }
  EXPECT_EQ(std::get<std::vector<cpp::ListSite>>(an::sites(SiteKind::list, src)), an::all_list(src));
  EXPECT_EQ(std::get<std::vector<cpp::ByValSite>>(an::sites(SiteKind::byval, src)).size(), 1u);
}

TEST(Collectors, MethodsAndTemplatesNeverYieldSites) {
  // The same loop in a plain function gives one growth site, as the next test shows, so the empty
  // result comes from the method and the template. The constructor's parameter does the same job
  // for the by-value collector.
  std::string src =
      prelude() +
      "struct S { void m(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); } "
      "S(std::string s) {} };\n"
      "template <class T> void t(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) "
      "v.push_back(i); }\n";
  EXPECT_TRUE(an::all_growth(src).empty());
  EXPECT_TRUE(an::byval_params(src).empty());
}

TEST(Collectors, FlagsOfTheQuestionPickTheParse) {
  std::string src = prelude() +
                    "#ifdef GROW\n"
                    "void f(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); }\n"
                    "#else\n"
                    "void f(int n) { (void)n; }\n"
                    "#endif\n";
  std::size_t with = 9, without = 9;
  // The same text is asked about with and without the flag at once, so an answer remembered by
  // text alone would leak from one question to the other. Each thread writes its own variable, and
  // both are joined before the values are read.
  std::thread a([&] { with = an::all_growth(src, {"-DGROW"}).size(); });
  std::thread b([&] { without = an::all_growth(src).size(); });
  a.join();
  b.join();
  EXPECT_EQ(with, 1u);
  EXPECT_EQ(without, 0u);
}

TEST(LoopBounds, Table) {
  struct Case {
    const char* loop;
    // Empty when no bound can be given. A counting loop needs its counter on the left of a plain
    // <; the tokens from there to the end of the condition form the bound, so "i < n && ok" gives
    // "n&&ok". A range loop gets one from a name, a member access or a dereferenced name, but not
    // from a call, a parenthesised name or a subscript.
    std::optional<std::string> bound;
  } cases[] = {
      {"for (int i = 0; i < n; ++i) {}", "n"},
      {"for (std::size_t i = 0; i < v.size(); i++) {}", "v.size()"},
      {"for (int i = 0; i < n - 1; ++i) {}", "n-1"},
      {"for (int i = 0; i < static_cast<int>(n); ++i) {}", "static_cast<int>(n)"},
      {"for (unsigned i = 0; i < static_cast<unsigned long>(n); ++i) {}", "static_cast<unsigned long>(n)"},
      {"for (i = 0; i < n; ++i) {}", "n"},
      {"for (int i = 0; i <= n; ++i) {}", std::nullopt},
      {"for (int i = n; i > 0; --i) {}", std::nullopt},
      {"for (int i = 0; n > i; ++i) {}", std::nullopt},
      {"for (;;) { break; }", std::nullopt},
      {"for (int i = 0; i < n && ok; ++i) {}", "n&&ok"},
      {"for (int i = 0; i < n / *d; ++i) {}", "n/ *d"},
      {"for (int i = 0; i < n - -i; ++i) {}", "n- -i"},
      {"for (auto x : v) {}", "v.size()"},
      {"for (const auto& e : obj.items) {}", "obj.items.size()"},
      {"for (auto& e : q->items) {}", "q->items.size()"},
      {"for (auto x : *p) {}", "(*p).size()"},
      {"for (auto x : get()) {}", std::nullopt},
      {"for (auto x : (v)) {}", std::nullopt},
      {"for (auto x : rows[i]) {}", std::nullopt},
  };
  // Declares the names the rows use, so that each loop resolves in the parse. get() has no body,
  // which leaves f as the function that first_loop picks.
  const std::string head =
      "struct O { std::vector<int> items; };\nstd::vector<int> get();\n"
      "void f(int n, int i, bool ok, std::vector<int>& v, O& obj, O* q, std::vector<int>* p, "
      "std::vector<int>* rows, int* d) {\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    std::string src = prelude() + head + "  " + c.loop + "\n}\n";
    auto fl = first_loop(src);
    EXPECT_EQ(an::detail::loop_bound(fl.loop), c.bound);
    bool range = clang_getCursorKind(fl.loop) == CXCursor_CXXForRangeStmt;
    EXPECT_EQ(an::detail::loop_bound(fl.loop),
              range ? an::detail::range_bound(fl.loop) : an::detail::for_bound(fl.loop));
  }
}

TEST(LoopBounds, OverloadedLessThanOnClassIteratorsHasNoBound) {
  std::string src =
      "#include <list>\nvoid f(std::list<int>& l) { for (auto it = l.begin(); it != l.end(); ++it) { } }\n"
      "void g(std::list<int>& l) { for (auto it = l.begin(); it < l.end(); ++it) { } }\n";
  auto fl = first_loop(src);
  EXPECT_EQ(an::detail::loop_bound(fl.loop), std::nullopt);
}

TEST(LoopBounds, OnlyForLoopsAreLoops) {
  std::string src =
      "void f(int n) { while (n) --n; do { --n; } while (n > 0); for (;;) { for (;;) break; break; } }";
  auto list = an::infile_funcs(src);
  auto lk = list->lock();
  auto loops = an::detail::loops(an::detail::subtree(list->funcs.at(0)));
  // While and do loops are not counted, so the two nested for loops remain. The test stops here on
  // another count, since the next line indexes both.
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_LT(clang_getCursorExtent(loops[0]).begin_int_data, clang_getCursorExtent(loops[1]).begin_int_data);
}

TEST(TextHelpers, TemplateArgumentSplit) {
  using an::detail::template_arg_text;
  EXPECT_EQ(template_arg_text("std::map<std::string, std::vector<int>>", 0), "std::string");
  EXPECT_EQ(template_arg_text("std::map<std::string, std::vector<int>>", 1), "std::vector<int>");
  EXPECT_EQ(template_arg_text("std::map<std::string, std::vector<int>>", 2), "");
  // Angle brackets protect a comma but parentheses do not, so "void(int, int)" is cut in two at
  // its comma.
  EXPECT_EQ(template_arg_text("std::function<void(int, int)>", 0), "void(int");
  EXPECT_EQ(template_arg_text("std::function<void(int, int)>", 1), "int)");
  EXPECT_EQ(template_arg_text("int", 0), "");
  EXPECT_EQ(template_arg_text("Pair< A , B >", 0), "A");
  EXPECT_EQ(template_arg_text("Pair< A , B >", 1), "B");
  // The numbers are a half-open token range, here all eight tokens. Two words side by side keep
  // their space, or "unsigned long" would become one identifier.
  EXPECT_EQ(an::detail::join_tokens({"static_cast", "<", "unsigned", "long", ">", "(", "n", ")"}, 0, 8),
            "static_cast<unsigned long>(n)");
  EXPECT_EQ(an::detail::join_tokens({"n", "-", "1"}, 0, 3), "n-1");
  // Tokens that would run together into other tokens keep a space: a comment opener, a decrement, a number.
  EXPECT_EQ(an::detail::join_tokens({"n", "/", "*", "p"}, 0, 4), "n/ *p");
  EXPECT_EQ(an::detail::join_tokens({"n", "-", "-", "k"}, 0, 4), "n- -k");
  EXPECT_EQ(an::detail::join_tokens({"n", "+", "+", "k"}, 0, 4), "n+ +k");
  EXPECT_EQ(an::detail::join_tokens({"n", "&", "&", "k"}, 0, 4), "n& &k");
  // Without the space "0xE+1" would be read as one malformed number, because a + after an E
  // continues a numeric token.
  EXPECT_EQ(an::detail::join_tokens({"0xE", "+", "1"}, 0, 3), "0xE +1");
  // "<:" is an alternative spelling of "[", so < and :: are kept apart.
  EXPECT_EQ(an::detail::join_tokens({"a", "<", "::", "b"}, 0, 4), "a< ::b");
  EXPECT_EQ(an::detail::join_tokens({"v", ".", "size", "(", ")", "*", "2"}, 0, 7), "v.size()*2");
}

// The entry points over the real analyses, and with the analysis facade failing to load.
TEST(EntryPoints, RealAnalysesAndMissingLibclang) {
  std::string src = prelude() +
                    "int f(std::map<int, int>& m, int k, int n) {\n"
                    "  std::vector<int> v; std::list<int> l; std::map<int, int> local; std::string s;\n"
                    "  std::unordered_map<int, int> u;\n"
                    "  for (int i = 0; i < n; ++i) { v.push_back(i); l.push_back(i); s += 'c'; u[i] = i; }\n"
                    "  if (m.count(k)) return m.at(k) + local[0];\n"
                    "  return 0;\n"
                    "}\n"
                    "void g(std::vector<int> by_value) {}\n";
  EXPECT_EQ(cpp::detect_growth(src)->var, "v");
  EXPECT_EQ(cpp::detect_all_growth(src).size(), 1u);
  EXPECT_EQ(cpp::detect_growth_in(src, "f")->func, "f");
  EXPECT_EQ(cpp::detect_map_in(src, "f")->var, "local");
  EXPECT_EQ(cpp::detect_list_in(src, "f")->var, "l");
  EXPECT_EQ(cpp::detect_string_growth_in(src, "f")->var, "s");
  EXPECT_EQ(cpp::detect_umap_growth_in(src, "f")->var, "u");
  EXPECT_EQ(cpp::detect_fuse_in(src, "f")->key, "k");
  EXPECT_EQ(cpp::detect_byval_in(src, "g")->new_text, "const std::vector<int>& by_value");
  EXPECT_EQ(cpp::detect_all_functions(src), (std::vector<std::string>{"f", "g"}));
  EXPECT_TRUE(cpp::detect_func_span(src, "g"));
  EXPECT_TRUE(cpp::detect_parse_errors(src).empty());
  EXPECT_FALSE(cpp::detect_parse_errors("int f( {").empty());

  // The replacement stays in force until the loader is set again below, so the calls in between
  // run without libclang.
  an::testing::set_facade_loader(
      []() -> std::shared_ptr<an::Facade> { throw an::LibclangUnavailable("not here"); });
  EXPECT_TRUE(cpp::detect_all_functions(src).empty());
  EXPECT_FALSE(cpp::detect_fuse(src));
  // The same broken text gave errors above. An empty result here means that nothing could be
  // parsed, not that the text is valid.
  EXPECT_TRUE(cpp::detect_parse_errors("int f( {").empty());
  auto fallback = cpp::detect_growth(src);  // the pattern fallback still answers
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->var, "v");
  EXPECT_NO_THROW(cpp::detect_all_functions(src, {"-DX"}));
  // An empty function brings back the normal loader. The next check shows that the failed load
  // left no empty answer behind: the same text gives two functions again.
  an::testing::set_facade_loader({});
  EXPECT_EQ(cpp::detect_all_functions(src).size(), 2u);
}
