// The three reservations: the guarded statement after the declaration, the bound filter, and push_back
// becoming push_back only on the variable itself inside the site's function.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "adapters/language/cpp/transforms/reserve.hpp"
#include "transform_table.hpp"

namespace t = quorvane::adapters::cpp::transforms;

namespace {

using Case = quorvane::testutil::TransformCase;

// The first row of the table and DisplayPatchAndCandidates both use this source, so a change to
// the function name, the vector's name or the bound has to be repeated in the expected text and in
// the patch string. The trailing comment on the declaration is part of the check: the new line has
// to land below it and leave it on the declaration.
const std::string DEMO = R"SRC(#include <vector>
std::vector<int> build_histogram(int n) {
  std::vector<int> out;   // filled below
  for (int i = 0; i < n; ++i) {
    out.push_back(i % 7);
  }
  return out;
}
)SRC";

// Where a row expects a rewrite, the whole text is compared, so one moved blank or one touched
// push_back fails it. The guard matters because n is a signed int: for n = -1 the loop runs zero
// times, but reserve(-1) would convert to a huge size_t and throw std::length_error. With 'if (n >
// 0)' the function still returns an empty vector.
TEST(ReserveBeforePushback, Table) {
  // The rows with std::nullopt are sources that must yield no rewrite. limit() would be called one
  // more time by the reservation, and n = k * 2 would be read above its own declaration, which
  // does not compile. The while loop gives no count up front: for n = 20 it pushes 20, 10 and 5,
  // three elements, and nothing in its condition says so.
  const Case cases[] = {
      {"demo: guarded reservation after the declaration, push_back kept", DEMO,
       R"SRC(#include <vector>
std::vector<int> build_histogram(int n) {
  std::vector<int> out;   // filled below
  if (n > 0) out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(i % 7);
  }
  return out;
}
)SRC"},
      {"member push_back, a literal, a comment and a braced argument are kept",
       R"SRC(#include <vector>
#include <string>
struct H { std::vector<int> v; };
std::vector<int> f(int n, H obj) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(i);
    obj.v.push_back(i);
    v.push_back({i});
  }
  // v.push_back(1)
  std::string s = "v.push_back(2)";
  v.push_back (3);
  return v;
}
)SRC",
       R"SRC(#include <vector>
#include <string>
struct H { std::vector<int> v; };
std::vector<int> f(int n, H obj) {
  std::vector<int> v;
  if (n > 0) v.reserve(n);
  for (int i = 0; i < n; ++i) {
    v.push_back(i);
    obj.v.push_back(i);
    v.push_back({i});
  }
  // v.push_back(1)
  std::string s = "v.push_back(2)";
  v.push_back (3);
  return v;
}
)SRC"},
      {"a same-named vector in another function keeps push_back",
       R"SRC(#include <vector>
std::vector<int> f(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}
void g(std::vector<int>& v) { v.push_back(1); }
)SRC",
       R"SRC(#include <vector>
std::vector<int> f(int n) {
  std::vector<int> v;
  if (n > 0) v.reserve(n);
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}
void g(std::vector<int>& v) { v.push_back(1); }
)SRC"},
      {"a function on one line: the reservation goes after the ';'",
       R"SRC(#include <vector>
std::vector<int> f(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); return v; }
void g(std::vector<int>& v) { v.push_back(1); }
)SRC",
       R"SRC(#include <vector>
std::vector<int> f(int n) { std::vector<int> v; if (n > 0) v.reserve(n); for (int i = 0; i < n; ++i) v.push_back(i); return v; }
void g(std::vector<int>& v) { v.push_back(1); }
)SRC"},
      {"a literal bound is reserved without a guard",
       R"SRC(#include <vector>
std::vector<int> f() {
  std::vector<int> v;
  for (int i = 0; i < 100; ++i) v.push_back(i);
  return v;
}
)SRC",
       R"SRC(#include <vector>
std::vector<int> f() {
  std::vector<int> v;
  v.reserve(100);
  for (int i = 0; i < 100; ++i) v.push_back(i);
  return v;
}
)SRC"},
      {"a bound that calls a function makes no site",
       R"SRC(#include <vector>
int limit();
std::vector<int> f() {
  std::vector<int> v;
  for (int i = 0; i < limit(); ++i) v.push_back(i);
  return v;
}
)SRC",
       std::nullopt},
      {"a bound declared after the container is not reserved ahead of its declaration",
       R"SRC(#include <vector>
int count_of(int k);
std::vector<int> f(int k) {
  std::vector<int> v;
  const int n = k * 2;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}
)SRC",
       std::nullopt},
      {"a loop without a trip count makes no site",
       R"SRC(#include <vector>
std::vector<int> f(int n) {
  std::vector<int> v;
  while (n > 3) { v.push_back(n); n /= 2; }
  return v;
}
)SRC",
       std::nullopt},
  };
  t::ReserveBeforePushback tr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = tr.rewrite(c.source);
    // matches and rewrite must agree on whether a source has a site. The ASSERT after this also
    // protects the two dereferences below it; when it fails it leaves the test body, so the later
    // rows do not run.
    EXPECT_EQ(tr.matches(c.source), c.expected.has_value());
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) {
      EXPECT_EQ(r->first, *c.expected);
    }
  }
}

// The reservation reads as a person writes it: a guard only where the count can be negative, parentheses only
// where precedence asks, the declaration's own indentation and its comment left whole.
TEST(ReserveBeforePushback, TheReservationLineAsWrittenByHand) {
  // The functions differ in the type of the bound as well as in layout. n in f and in.size() in g
  // are unsigned, so they need no guard, while n * 2 in h is an int and gets one. The indentation
  // is two blanks in f, four in g and a tab in h, which shows that it is copied and not set to a
  // fixed width.
  const std::string src = R"SRC(#include <string>
#include <vector>
std::vector<int> f(std::size_t n) {
  std::vector<int> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(1);
  return v;
}
std::vector<int> g(const std::vector<int>& in) {
    std::vector<int> v;  // copy
    for (std::size_t i = 0; i < in.size(); ++i) v.push_back(in[i]);
    return v;
}
std::vector<int> h(int n) {
	std::vector<int> v; /* doubled */
	for (int i = 0; i < n * 2; ++i) v.push_back(i);
	return v;
}
std::vector<int> k(int a, int b) {
  std::vector<int> v;
  for (int i = 0; i < (a < b ? a : b); ++i) v.push_back(i);
  return v;
}
)SRC";
  // Each fragment runs from the declaration's indentation to the first word of the loop, so
  // finding it pins both the place and the indentation of the new line. In h the bound comes out
  // as n*2, and the guard needs no parentheses because * binds tighter than >: n = 3 gives 6 > 0
  // and reserve(6).
  const std::pair<const char*, const char*> cases[] = {
      {"f", "  std::vector<int> v;\n  v.reserve(n);\n  for"},
      {"g", "    std::vector<int> v;  // copy\n    v.reserve(in.size());\n    for"},
      {"h", "\tstd::vector<int> v; /* doubled */\n\tif (n*2 > 0) v.reserve(n*2);\n\tfor"},
  };
  t::ReserveBeforePushback tr;
  for (const auto& [func, want] : cases) {
    // bind limits the rewrite to one function, which is needed because this source has several
    // with a site. The result is still the text of the whole file, hence the search for a
    // fragment.
    auto r = tr.bind(func)->rewrite(src);
    ASSERT_TRUE(r) << func;
    EXPECT_NE(r->first.find(want), std::string::npos) << func << "\n" << r->first;
    EXPECT_EQ(r->first.find("emplace_back"), std::string::npos) << func;
  }
  // A conditional bound is refused as a side-effect risk; had it been taken it would need parentheses.
  EXPECT_FALSE(tr.bind("k")->rewrite(src));
}

TEST(ReserveBeforePushback, DisplayPatchAndCandidates) {
  t::ReserveBeforePushback tr;
  auto r = tr.rewrite(DEMO);
  ASSERT_TRUE(r);
  // The second half of the result is a patch for display, not a slice of the new text: it names
  // the function in its header and shows the added line with four blanks after the '+', where the
  // rewritten source has two.
  EXPECT_EQ(r->second, "@@ build_histogram() @@\n+    if (n > 0) out.reserve(n);\n");
  EXPECT_EQ(tr.candidates(DEMO), std::vector<std::string>{"build_histogram"});
  // Scoped to a function without a site: nothing, although the file has one.
  auto bound = tr.bind("other");
  EXPECT_FALSE(bound->matches(DEMO));
  EXPECT_FALSE(bound->rewrite(DEMO));
  // A binding narrows matches and rewrite but not candidates, which still lists the functions of
  // the whole file that have a site.
  EXPECT_EQ(bound->candidates(DEMO), std::vector<std::string>{"build_histogram"});
}

// The reservation evaluates the bound again ahead of the loop, and twice when it carries a guard,
// so a bound with an effect would change the program. The check gets the bound as bare text and
// has no types to look up.
TEST(ReserveBound, SideEffectFreeCounts) {
  struct B {
    const char* bound;
    bool ok;
  };
  // Calls pass only in known forms: size() and length() without arguments, casts, and sizeof. Thus
  // v.size() is taken while v.size(1) and limit() are not. m[k] is refused because on a map the
  // subscript can insert an element. The logical operators, the conditional and the comma are
  // refused too, and so is an empty bound.
  const B table[] = {
      {"n", true},
      {"v.size()", true},
      {"s.length() * 2 + 1", true},
      {"static_cast<int>(x.size())", true},
      {"std::size_t(n) / 2", true},
      {"(n - 1) << 2", true},
      {"obj->count", true},
      {"sizeof(buf)", true},
      {"limit()", false},
      {"v.size(1)", false},
      {"std::min(n, m)", false},
      {"f<int>(n)", false},
      {"n++", false},
      {"--n", false},
      {"n = 3", false},
      {"a && b", false},
      {"a || b", false},
      {"c ? n : m", false},
      {"(a, n)", false},
      {"m[k]", false},
      {"g()()", false},
      {"", false},
  };
  for (const B& b : table) EXPECT_EQ(t::side_effect_free_bound(b.bound), b.ok) << b.bound;
}

// A bound may be free of side effects and still be unusable, because the reservation stands right
// after the container's declaration and can name only what is declared by then.
TEST(ReserveBound, NamesSpelledBeforeTheInsertion) {
  // This is the text up to the insertion point, so its length is passed as the offset. It spells
  // n, w and obj but not m, and one missing name is enough to refuse n + m. The member names size
  // and count, and the type name size_t, do not occur in it either, yet bounds that use them pass:
  // those names are not required here.
  const std::string before =
      "void f(int n, const std::vector<int>& w, const Obj* obj) {\n  std::vector<int> v;";
  struct B {
    const char* bound;
    bool ok;
  } table[] = {
      {"n", true},
      {"w.size() * 2", true},
      {"static_cast<int>(w.size())", true},
      {"std::size_t(n) / 2", true},
      {"obj->count", true},
      {"sizeof(int)", true},
      {"m", false},  // declared after the container
      {"n + m", false},
  };
  for (const B& b : table) EXPECT_EQ(t::bound_visible_at(before, before.size(), b.bound), b.ok) << b.bound;
}

TEST(ReserveString, InsertsOnlyTheGuardedReservation) {
  // The loop appends two characters a round, yet the reservation is the trip count: for n = 10 the
  // string ends with 20 characters and 10 are reserved. That cannot change the result, since
  // reserve affects capacity and not contents. Both appends must come through unchanged.
  const std::string src = R"SRC(#include <string>
std::string f(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) { s += 'a'; s.push_back('b'); }
  return s;
}
)SRC";
  t::ReserveString tr;
  auto r = tr.rewrite(src);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, R"SRC(#include <string>
std::string f(int n) {
  std::string s;
  if (n > 0) s.reserve(n);
  for (int i = 0; i < n; ++i) { s += 'a'; s.push_back('b'); }
  return s;
}
)SRC");
  EXPECT_EQ(r->second, "@@ f() @@\n+    if (n > 0) s.reserve(n);\n");
  EXPECT_EQ(tr.candidates(src), std::vector<std::string>{"f"});
}

// Here the growth is an insertion through operator[], not a push_back. The rewrite is checked by a
// fragment that joins the declaration line to the guarded line, so nothing may come between them.
// Binding to f, which holds the site, must leave the match in place.
TEST(ReserveUnorderedMap, InsertsTheGuardedReservation) {
  const std::string src = R"SRC(#include <unordered_map>
int f(int n) {
  std::unordered_map<int, int> m;
  for (int i = 0; i < n; ++i) m[i] = i;
  return (int)m.size();
}
)SRC";
  t::ReserveUnorderedMap tr;
  auto r = tr.rewrite(src);
  ASSERT_TRUE(r);
  EXPECT_NE(r->first.find("std::unordered_map<int, int> m;\n  if (n > 0) m.reserve(n);\n"),
            std::string::npos);
  EXPECT_TRUE(tr.bind("f")->matches(src));
}

// The reservation is a line of its own after the declaration's whole line, indented like it; a trailing
// comment stays on the declaration. With more code after the ';' it stays on that line.
TEST(ReserveInsertion, LineAndIndentation) {
  // The rows vary what follows the ';' on the declaration's line. In the last one the comment runs
  // on to the next line, so a new line after the first would fall inside the comment and have no
  // effect; the reservation therefore goes directly after the ';', ahead of the comment.
  const Case cases[] = {
      {"tab indent and a block comment",
       "#include <string>\nstd::string f(int n) {\n\tstd::string s; /* built here */\n\tfor (int i = 0; i < "
       "n; "
       "++i) s += 'a';\n\treturn s;\n}\n",
       "#include <string>\nstd::string f(int n) {\n\tstd::string s; /* built here */\n\tif (n > 0) "
       "s.reserve(n);\n\tfor (int i = 0; i < n; ++i) s += 'a';\n\treturn s;\n}\n"},
      {"nested block keeps its deeper indent",
       "#include <string>\nstd::string f(int n, bool b) {\n  if (b) {\n    std::string s;  // out\n    for "
       "(int i "
       "= 0; i < n; ++i) s += 'a';\n    return s;\n  }\n  return {};\n}\n",
       "#include <string>\nstd::string f(int n, bool b) {\n  if (b) {\n    std::string s;  // out\n    if "
       "(n > "
       "0) s.reserve(n);\n    for (int i = 0; i < n; ++i) s += 'a';\n    return s;\n  }\n  return {};\n}\n"},
      {"code after the declaration on its line",
       "#include <string>\nstd::string f(int n) { std::string s; for (int i = 0; i < n; ++i) s += 'a'; "
       "return s; "
       "}\n",
       "#include <string>\nstd::string f(int n) { std::string s; if (n > 0) s.reserve(n); for (int i = 0; "
       "i < "
       "n; ++i) s += 'a'; return s; }\n"},
      {"a declaration over two lines: the indentation of the line it starts on",
       "#include <string>\nstd::string f(int n) {\n    std::string s =\n        \"\";\n    for (int i = 0; i "
       "< n; "
       "++i) s += 'a';\n    return s;\n}\n",
       "#include <string>\nstd::string f(int n) {\n    std::string s =\n        \"\";\n    if (n > 0) "
       "s.reserve(n);\n    for (int i = 0; i < n; ++i) s += 'a';\n    return s;\n}\n"},
      {"a comment that is not closed on the line counts as code",
       "#include <string>\nstd::string f(int n) {\n  std::string s; /* built\n  here */\n  for (int i = 0; i "
       "< n; "
       "++i) s += 'a';\n  return s;\n}\n",
       "#include <string>\nstd::string f(int n) {\n  std::string s; if (n > 0) s.reserve(n); /* built\n  "
       "here "
       "*/\n  for (int i = 0; i < n; ++i) s += 'a';\n  return s;\n}\n"},
  };
  // The detector passed here answers true for any source, so the runner's first expectation holds
  // trivially and the rows test the transform alone.
  quorvane::testutil::run_transform_table(t::ReserveString(), std::begin(cases), std::end(cases),
                                          [](const std::string&) { return true; });
}

// The reservation does not depend on how the declaration spells its container.
TEST(ReserveSpellings, EverySpellingOfEachContainer) {
  // The transforms are held through their common base, which lets one loop drive the three
  // classes.
  struct Kind {
    std::shared_ptr<const t::Transform> transform;
    std::string header, name, args, grow, grown;  // `grown`: the loop body after the rewrite
  };
  const Kind kinds[] = {
      {std::make_shared<t::ReserveBeforePushback>(), "vector", "vector", "<int>", "v.push_back(i);",
       "v.push_back(i);"},
      {std::make_shared<t::ReserveString>(), "string", "string", "", "v += 'a';", "v += 'a';"},
      {std::make_shared<t::ReserveUnorderedMap>(), "unordered_map", "unordered_map", "<int, int>",
       "v[i] = i;", "v[i] = i;"},
  };
  for (const Kind& k : kinds) {
    // Each pair is the text that goes above the function and the type name used inside it. For
    // vector the aliases give 'using Alias = std::vector<int>;' with the declaration 'Alias v;',
    // so the type has to be resolved and cannot be read off the declaration.
    const std::pair<std::string, std::string> spellings[] = {
        {"", "std::" + k.name + k.args},
        {"using namespace std;\n", k.name + k.args},
        {"using std::" + k.name + ";\n", k.name + k.args},
        {"using Alias = std::" + k.name + k.args + ";\n", "Alias"},
        {"typedef std::" + k.name + k.args + " Alias;\n", "Alias"},
    };
    for (const auto& [head, type] : spellings) {
      SCOPED_TRACE(k.name + ": " + head + type);
      // top ends with the declaration's line, so the expected text is top, the reservation, and
      // the rest of the source. This keeps the source and the expectation in step for each
      // spelling.
      std::string top = "#include <" + k.header + ">\n" + head + "int f(int n) {\n  " + type + " v;\n";
      std::string src = top + "  for (int i = 0; i < n; ++i) " + k.grow + "\n  return (int)v.size();\n}\n";
      auto r = k.transform->rewrite(src);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first, top + "  if (n > 0) v.reserve(n);\n  for (int i = 0; i < n; ++i) " + k.grown +
                              "\n  return (int)v.size();\n}\n");
    }
  }
}

// Emptying the list taken from one call must not show in the next, which still has to report three
// preconditions. The string and map transforms report two each, so a change to a contract has to
// be matched here.
TEST(ReserveContracts, FreshListsEachCall) {
  t::ReserveBeforePushback tr;
  auto a = tr.contract();
  a.precondition.clear();
  auto b = tr.contract();
  EXPECT_EQ(b.precondition.size(), 3u);
  EXPECT_EQ(b.postcondition, "output-equivalent");
  EXPECT_EQ(t::ReserveString().contract().precondition.size(), 2u);
  EXPECT_EQ(t::ReserveUnorderedMap().contract().precondition.size(), 2u);
}

}  // namespace
