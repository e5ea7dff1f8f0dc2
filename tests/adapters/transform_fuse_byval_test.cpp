// The fused look-up (one find in the if's init-statement) and the const-reference parameter, with the cases
// where either would change what the function does.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/fuse_map_lookup.hpp"
#include "adapters/language/cpp/transforms/pass_by_const_ref.hpp"
#include "support/temp_dir.hpp"
#include "transform_table.hpp"

namespace q = quorvane::adapters::cpp;
namespace t = quorvane::adapters::cpp::transforms;

namespace {

using Case = quorvane::testutil::TransformCase;

using quorvane::testutil::run_transform_table;

// The rewrite looks the key up once, before the then-branch runs, so each read it replaces must
// still mean the same element. That is why assigning k, incrementing it or passing it to
// bump(int&) before the read refuses the rewrite. An inner k in its own block refuses as well,
// although the outer k keeps its value. Any use of the map besides the reads also refuses, as
// erase(k + 1) shows. In the else branch the iterator equals end(), so m[k] has to stay there: it
// inserts the missing key.
TEST(FuseMapLookup, Table) {
  const Case cases[] = {
      {"braced then-branch, two reads of two forms", R"SRC(#include <map>
int f(const std::map<int, int>& m, int k) {
  int s = 0;
  if (m.count(k)) {
    s = m.at(k) + m.at(k);
  }
  return s;
}
)SRC",
       R"SRC(#include <map>
int f(const std::map<int, int>& m, int k) {
  int s = 0;
  if (auto quorvane_it = m.find(k); quorvane_it != m.end()) {
    s = quorvane_it->second + quorvane_it->second;
  }
  return s;
}
)SRC"},
      {"after `} else` and in an unbraced body; the else branch keeps its read", R"SRC(#include <map>
int f(std::map<int, int>& m, int k, int j) {
  if (j > 0) {
    return 1;
  } else if (m.count(k) != 0)
    return m[k];
  else
    return m[k] + 1;
}
)SRC",
       R"SRC(#include <map>
int f(std::map<int, int>& m, int k, int j) {
  if (j > 0) {
    return 1;
  } else if (auto quorvane_it = m.find(k); quorvane_it != m.end())
    return quorvane_it->second;
  else
    return m[k] + 1;
}
)SRC"},
      {"the then-branch names the container outside the reads", R"SRC(#include <map>
int f(std::map<int, int>& m, int k) {
  if (m.count(k)) { m.erase(k + 1); return m.at(k); }
  return 0;
}
)SRC",
       std::nullopt},
      {"the key is assigned before the read", R"SRC(#include <map>
int f(std::map<int, int>& m, int k) {
  if (m.count(k)) { k = 3; return m.at(k); }
  return 0;
}
)SRC",
       std::nullopt},
      {"the key is incremented before the read", R"SRC(#include <map>
int f(std::map<int, int>& m, int k) {
  if (m.count(k)) { ++k; return m.at(k); }
  return 0;
}
)SRC",
       std::nullopt},
      {"the key is redeclared before the read", R"SRC(#include <map>
int f(std::map<int, int>& m, int k) {
  if (m.count(k)) { int s = 0; { int k = 2; s = k; } return s + m.at(k); }
  return 0;
}
)SRC",
       std::nullopt},
      {"the key is passed to a call before the read", R"SRC(#include <map>
void bump(int& x);
int f(std::map<int, int>& m, int k) {
  if (m.count(k)) { bump(k); return m.at(k); }
  return 0;
}
)SRC",
       std::nullopt},
  };
  // The detector's optional only has to say whether it found the pattern; what it found plays no
  // part in the table.
  run_transform_table(t::FuseMapLookup(), std::begin(cases), std::end(cases),
                      [](const std::string& s) { return q::detect_fuse(s).has_value(); });
}

TEST(FuseMapLookup, DisplayPatch) {
  // The then-branch is unbraced and stands on the line of the condition, and the map's type is
  // written without a blank after the comma; neither may keep the pattern from being found.
  const std::string src =
      "#include <map>\nint f(std::map<int,int>& m, int k) {\n  if (m.count(k)) return m.at(k);\n  return "
      "0;\n}\n";
  auto r = t::FuseMapLookup().rewrite(src);
  ASSERT_TRUE(r);
  // The patch is a summary and not a line diff: it joins the condition and the read with an
  // ellipsis and leaves out the statement around them.
  EXPECT_EQ(r->second,
            "@@ f() @@\n-    if (m.count(k)) … m.at(k)\n+    if (auto quorvane_it = m.find(k); quorvane_it "
            "!= m.end()) "
            "… quorvane_it->second\n");
}

// The parameter itself must only be read: moving from it, assigning it or assigning a member rules
// the change out. The last rows refuse for another reason. There the parameter is only read, but
// the function writes through a Rec&, through a pointer to non-const or to a global, so it has
// effects beyond its return value. In the accepted rows only the signature changes and the body
// stays the same, and an existing const is not doubled.
TEST(PassByConstRef, Table) {
  const Case cases[] = {
      {"read only: every by-value parameter becomes a const reference", R"SRC(#include <string>
#include <vector>
long total(std::vector<int> v, std::string s) {
  long t = (long)s.size();
  for (int x : v) t += x;
  return t;
}
)SRC",
       R"SRC(#include <string>
#include <vector>
long total(const std::vector<int>& v, const std::string& s) {
  long t = (long)s.size();
  for (int x : v) t += x;
  return t;
}
)SRC"},
      // A caller compiled against the by-value declaration would call a function that no longer exists.
      {"a declaration with the old signature: no rewrite", R"SRC(#include <string>
#include <vector>
long total(std::vector<int> v, std::string s);
long total(std::vector<int> v, std::string s) {
  long t = (long)s.size();
  for (int x : v) t += x;
  return t;
}
)SRC",
       std::nullopt},
      {"already const by value: one const", R"SRC(#include <string>
int len(const std::string s) { return (int)s.size(); }
)SRC",
       R"SRC(#include <string>
int len(const std::string& s) { return (int)s.size(); }
)SRC"},
      {"moved from: a const& would silently copy", R"SRC(#include <utility>
#include <vector>
std::vector<int> keep(std::vector<int> v) { std::vector<int> out = std::move(v); return out; }
)SRC",
       std::nullopt},
      {"assigned", R"SRC(#include <vector>
int f(std::vector<int> v) { v = {}; return (int)v.size(); }
)SRC",
       std::nullopt},
      {"a member assigned", R"SRC(struct P { int x; int y; };
int f(P p) { p.x = 3; return p.x + p.y; }
)SRC",
       std::nullopt},
      {"a by-value parameter beside a Rec& output", R"SRC(#include <vector>
struct Rec { long sum = 0; };
void fill(std::vector<int> v, Rec& out) { for (int x : v) out.sum += x; }
)SRC",
       std::nullopt},
      {"beside a pointer to non-const", R"SRC(#include <vector>
void fill(std::vector<int> v, long* out) { for (int x : v) *out += x; }
)SRC",
       std::nullopt},
      {"a function that writes a global", R"SRC(#include <vector>
long g_calls = 0;
long f(std::vector<int> v) { ++g_calls; return (long)v.size(); }
)SRC",
       std::nullopt},
  };
  // The by-value detector returns a list, so finding at least one parameter counts as a yes.
  run_transform_table(t::PassByConstRef(), std::begin(cases), std::end(cases),
                      [](const std::string& s) { return !q::detect_byval_params(s).empty(); });
}

TEST(PassByConstRef, SkipsAnUnsafeParameterForASafeOneAndListsCandidates) {
  const std::string src = R"SRC(#include <string>
#include <utility>
std::string f(std::string a, std::string b) { std::string r = std::move(a); return r + b; }
int g(std::string s) { return (int)s.size(); }
)SRC";
  // Left unbound so that it can list candidates for the whole source; only the copy used for the
  // rewrite is limited to f.
  t::PassByConstRef tr;
  auto r = tr.bind("f")->rewrite(src);
  ASSERT_TRUE(r);
  // Parameters are judged one by one: a is moved from and stays by value, b is only read and
  // becomes a const reference.
  EXPECT_NE(r->first.find("std::string f(std::string a, const std::string& b)"), std::string::npos);
  // The patch names the changed parameter alone, so a does not appear in it.
  EXPECT_EQ(r->second, "@@ f() @@\n-    std::string b\n+    const std::string& b\n");
  // One convertible parameter is enough to list a function, which is why f is here despite its
  // moved-from a. The names come in source order.
  EXPECT_EQ(tr.candidates(src), (std::vector<std::string>{"f", "g"}));
}

// What the body does with a by-value parameter, read from the parse: each use that would not build (or would
// change behaviour) against a const reference is refused with its words, and the precondition says them;
// reading uses, const members and const-reference hand-offs keep the rewrite.
TEST(PassByConstRef, UsesOfTheParameterDecideAndThePreconditionSaysWhy) {
  const std::string head =
      "#include <algorithm>\n#include <string>\n#include <vector>\n"
      "void touch(std::string& s);\n"
      "int peek(const std::string& s);\n"
      "struct Box { std::vector<int> items; int n = 0; };\n";
  // Each refused row expects the complete wording, including the function, the parameter and the
  // member or callee involved. Uses through a reference or a loop variable are traced back:
  // r.clear() and s.push_back('x') are both reported as calls on 'a'. The same forms are accepted
  // when they only read, as the last rows show.
  struct Row {
    const char* what;
    const char* body;                    // the definition of f, whose parameter is `a`
    std::optional<std::string> refusal;  // none: offered
  } rows[] = {
      {"erase", "int f(std::string a) { a.erase(0, 1); return (int)a.size(); }",
       "'f' calls the non-const member 'erase' on 'a'"},
      {"push_back on a member", "int f(Box a) { a.items.push_back(1); return a.n; }",
       "'f' calls the non-const member 'push_back' on 'a'"},
      {"operator assignment", "int f(std::string a) { a = \"x\"; return (int)a.size(); }",
       "'f' writes or moves from 'a'"},
      {"compound assignment through an operator",
       "int f(std::string a) { a += \"x\"; return (int)a.size(); }", "'f' writes or moves from 'a'"},
      {"increment of a member", "int f(Box a) { ++a.n; return a.n; }", "'f' writes or moves from 'a'"},
      {"element written through a subscript", "int f(std::vector<int> a) { a.at(0) = 2; return a[0]; }",
       "'f' writes or moves from 'a'"},
      {"passed to a T& parameter", "int f(std::string a) { touch(a); return (int)a.size(); }",
       "'f' passes 'a' on by non-const reference to 'touch'"},
      {"a non-const reference bound to it, then changed",
       "int f(std::string a) { std::string& r = a; r.clear(); return (int)a.size(); }",
       "'f' calls the non-const member 'clear' on 'a'"},
      {"changed through a range-for reference",
       "int f(std::vector<std::string> a) { for (auto& s : a) s.push_back('x'); return (int)a.size(); }",
       "'f' calls the non-const member 'push_back' on 'a'"},
      {"sorted in place", "int f(std::vector<int> a) { std::sort(a.begin(), a.end()); return a[0]; }",
       "'f' passes 'a.begin()' to 'sort', which writes through it"},
      {"its address taken", "int f(std::string a) { std::string* p = &a; return (int)p->size(); }",
       "'f' takes the address of 'a'"},
      {"declared again with the old signature",
       "int f(std::string a);\nint f(std::string a) { return (int)a.size(); }",
       "'f' is also declared at in.cpp:7 with the old signature: a unit compiled against it would no longer "
       "link"},
      {"the original writes a global",
       "long g_calls = 0;\nint f(std::string a) { ++g_calls; return (int)a.size(); }",
       "the original touches non-const file-scope global 'g_calls' (a change outside the function that the "
       "check cannot see)"},
      {"const members and reading", "int f(std::string a) { return (int)a.size() + (a.empty() ? 0 : a[0]); }",
       std::nullopt},
      {"passed to a const T& parameter", "int f(std::string a) { return peek(a) + peek(a.substr(1)); }",
       std::nullopt},
      {"read by a range-for and by find",
       "int f(std::vector<int> a) { int t = 0; for (int x : a) t += x;\n"
       "  return t + (int)(std::find(a.begin(), a.end(), 3) - a.begin()); }",
       std::nullopt},
      {"a const reference bound to it",
       "int f(std::string a) { const std::string& r = a; return (int)r.size(); }", std::nullopt},
      {"read through a range-for reference",
       "int f(std::vector<std::string> a) { int t = 0; for (auto& s : a) t += (int)s.size(); return t; }",
       std::nullopt},
  };
  t::PassByConstRef tr;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string src = head + r.body + "\n";
    // A row that does not parse could be refused for the wrong reason, so the source is checked
    // first. The at(0) in the message is evaluated only when the assertion fails, when the list
    // has an element.
    ASSERT_TRUE(q::detect_parse_errors(src).empty()) << q::detect_parse_errors(src).at(0);
    // The detector must find the by-value parameter in each row, the refused ones included. A
    // refusal below is then about how the parameter or the function is used, and not about a
    // parameter that was never seen.
    ASSERT_TRUE(q::detect_byval_in(src, "f").has_value());
    auto bound = tr.bind("f");
    // Only the source is set; the other fields of the evidence keep their defaults.
    quorvane::engine::Evidence ev{.source = src};
    // The three questions must agree: matches and check_precondition say yes exactly when
    // precondition_refusal has nothing to say.
    EXPECT_EQ(bound->matches(src), !r.refusal);
    EXPECT_EQ(bound->check_precondition(ev), !r.refusal);
    // Compares two optionals, so an offered row needs an empty result and a refused row the exact
    // text.
    EXPECT_EQ(bound->precondition_refusal(ev), r.refusal);
    // Asked of the unbound transform, yet the answer depends on f alone: touch and peek in the
    // head take references and offer no by-value parameter.
    EXPECT_EQ(tr.candidates(src).empty(), r.refusal.has_value());
  }
}

}  // namespace

// A parameter that could become a const reference but for another declaration of its function is a skip that
// names where, since the change needs that declaration too; any other refusal stays as it was.
TEST(PassByConstRef, ADeclarationElsewhereIsASkipThatNamesIt) {
  // Has to live until the loop is done, because the rows that include metrics.h need the header to
  // be found in this directory.
  const quorvane::testutil::TempDir inc("qv-header-");
  // The header holds the old by-value signature, so changing only the definition would leave the
  // two declarations apart.
  quorvane::testutil::write_file(inc.path() / "metrics.h", "#include <string>\nint total(std::string a);\n");
  const std::string header = "#include \"metrics.h\"\n";
  struct Row {
    const char* what;
    std::string source;
    // Empty both for a function that can be rewritten and for one refused because of its body; the
    // candidate flag tells the two apart.
    std::vector<std::string> reasons;  // of the skips, in order
    bool candidate;
  } rows[] = {
      {"declared in a header",
       header + "int total(std::string a) { return (int)a.size(); }\n",
       {"declared in " + (inc.path() / "metrics.h").string() + "; the signature change needs the header too"},
       false},
      {"declared again in the file",
       "#include <string>\nint total(std::string a);\nint total(std::string a) { return (int)a.size(); }\n",
       {"declared again at line 2 of the file; the signature change needs that declaration too"},
       false},
      {"written as well: the write is what refuses it",
       header + "int total(std::string a) { a += \"x\"; return (int)a.size(); }\n",
       {},
       false},
      {"declared nowhere else",
       "#include <string>\nint total(std::string a) { return (int)a.size(); }\n",
       {},
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // No function is named, so the refusals cover the whole file. The include path is passed as
    // two separate arguments. The transform it is bound from is a temporary that is gone after
    // this line, so the bound copy must stand on its own.
    const auto tr = t::PassByConstRef().bind(std::nullopt, {"-I", inc.str()});
    std::vector<std::string> reasons;
    for (const quorvane::engine::Skip& s : tr->refusals(r.source)) {
      EXPECT_EQ(s.func, "total");
      reasons.push_back(s.reason);
    }
    // Comparing the whole list checks the number, the order and the text of the skips together, so
    // an unexpected extra skip fails as well.
    EXPECT_EQ(reasons, r.reasons);
    // A function with a skip must not be a candidate at the same time. The row that writes the
    // parameter is neither: it has no skip and is not offered.
    EXPECT_EQ(!tr->candidates(r.source).empty(), r.candidate);
  }
}
