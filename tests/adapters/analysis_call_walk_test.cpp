// The walk that the side-effect and shared-state questions share: each definition once per walk, recursion
// that ends, clean answers remembered only when they are final, and a depth limit that is never taken as
// clean.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/call_walk.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace an = quorvane::adapters::cpp::analysis;

namespace {

// Finds a use of `g`, following calls into the file; counts how often each definition is walked.
class UsesOfG : public an::CallRules {
 public:
  std::optional<std::string> look(CXCursor c, std::vector<an::Callee>& next) override {
    const CXCursorKind k = clang_getCursorKind(c);
    if (k != CXCursor_DeclRefExpr && k != CXCursor_CallExpr) return std::nullopt;
    CXCursor ref = clang_getCursorReferenced(c);
    if (an::is_null(ref)) return std::nullopt;
    if (clang_getCursorKind(ref) == CXCursor_VarDecl && an::spelling(ref) == "g") return "uses g";
    if (k != CXCursor_CallExpr) return std::nullopt;
    CXCursor def = clang_getCursorDefinition(ref);
    std::optional<std::string> file = an::file_name(def);
    if (!an::is_null(def) && file && *file == an::IN_FILE) next.push_back({def, ref, "calls"});
    return std::nullopt;
  }
  std::optional<std::string> after(CXCursor def) override {
    ++walked[an::spelling(def)];
    return std::nullopt;
  }
  std::map<std::string, int> walked;
};

struct Unit {
  explicit Unit(const std::string& src) : list(an::infile_funcs(src)), lock(list->lock()) {}
  CXCursor fn(const std::string& name) const {
    CXCursor c = an::detail::find_function(*list, name);
    EXPECT_FALSE(an::is_null(c)) << name;
    return c;
  }
  an::FunctionListPtr list;
  std::unique_lock<std::recursive_mutex> lock;
};

}  // namespace

// Eight functions that all call each other: a walk that re-walked what it had found clean under an open
// cycle would take factorial time here.
TEST(AnalysisCallWalk, EachDefinitionOncePerWalkAndCleanAnswersKept) {
  const int n = 8;
  std::string decls;
  std::string defs;
  std::string calls;
  for (int i = 0; i < n; ++i) calls += (i ? " + c" : "c") + std::to_string(i) + "(n - 1)";
  for (int i = 0; i < n; ++i) {
    decls += "int c" + std::to_string(i) + "(int n);\n";
    defs += "int c" + std::to_string(i) + "(int n) { return n ? " + calls + " : 0; }\n";
  }
  Unit u(decls + defs);
  UsesOfG rules;
  an::CallMemo memo;
  EXPECT_EQ(an::walk_calls(u.fn("c0"), rules, memo), std::nullopt);
  ASSERT_EQ(rules.walked.size(), std::size_t{n});
  for (const auto& [name, times] : rules.walked) EXPECT_EQ(times, 1) << name;
  // The whole cycle ended clean: every answer is final, and the next walk reads them.
  EXPECT_EQ(memo.size(), std::size_t{n});
  rules.walked.clear();
  EXPECT_EQ(an::walk_calls(u.fn("c7"), rules, memo), std::nullopt);
  EXPECT_TRUE(rules.walked.empty());
}

// `a` uses g only after its calls: what was found clean below it, while it was still being walked, leaned
// on it and must not be remembered as clean.
TEST(AnalysisCallWalk, CleanAnswersUnderAFindingAreNotKept) {
  Unit u(
      "int g = 0;\nint a(int n);\nint b(int n);\nint c(int n);\nint d(int n);\n"
      "int a(int n) { int r = n ? b(n - 1) : 0; return r + g; }\n"
      "int b(int n) { return n ? c(n - 1) + d(n - 1) : 0; }\n"
      "int c(int n) { return n ? a(n - 1) : 0; }\n"
      "int d(int n) { return n ? c(n - 1) : 0; }\n"
      "int e(int n) { return d(n); }\n");
  UsesOfG rules;
  an::CallMemo memo;
  std::optional<an::CallFinding> top = an::walk_calls(u.fn("a"), rules, memo);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->via.empty());
  EXPECT_EQ(top->what, "uses g");
  for (const auto& [def, answer] : memo) EXPECT_TRUE(answer) << an::spelling(def) << " kept as clean";

  const struct {
    const char* func;
    std::vector<std::string> via;
  } cases[] = {
      {"b", {"c", "a"}},
      {"c", {"a"}},
      {"d", {"c", "a"}},
      {"e", {"d", "c", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    std::optional<an::CallFinding> found = an::walk_calls(u.fn(c.func), rules, memo);
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const an::CallStep& s : found->via) names.push_back(s.name);
    EXPECT_EQ(names, c.via);
    EXPECT_EQ(found->what, "uses g");
  }
}

TEST(AnalysisCallWalk, TheDepthLimitIsAFindingNeverKept) {
  std::string src = "int f0(int x) { return x; }\n";
  for (int i = 1; i <= 40; ++i)
    src += "int f" + std::to_string(i) + "(int x) { return f" + std::to_string(i - 1) + "(x) + 1; }\n";
  Unit u(src);
  UsesOfG rules;
  an::CallMemo memo;
  std::optional<an::CallFinding> found = an::walk_calls(u.fn("f40"), rules, memo);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->via.size(), std::size_t{an::MAX_CALL_DEPTH});
  EXPECT_EQ(found->what,
            "calls 'f7' through more than 32 nested functions of the file, whose effects are not "
            "followed");
  EXPECT_TRUE(memo.empty());
  EXPECT_EQ(an::walk_calls(u.fn("f20"), rules, memo), std::nullopt);
}
