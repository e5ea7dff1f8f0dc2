// The model's whole-function rewrite: spliced only when it is exactly one definition of the target function,
// adds no function, no side effect, no directive and no assembly.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/language/cpp/transforms/verbatim.hpp"
#include "engine/words.hpp"

namespace t = quorvane::adapters::cpp::transforms;

namespace {

// The target sits between an include and a comment above and another function below, so a splice
// that disturbs text on either side shows up in the comparison in Table.
const std::string SRC = R"SRC(#include <vector>
// sums the input
long sum(const std::vector<int>& v) {
  long s = 0;
  for (int x : v) s += x;
  return s;
}
int other() { return 2; }
)SRC";

// Differs from the function in SRC only by "auto x" for "int x", which is enough to count as a
// change. It has no blank space at either end, so it is also the exact text expected after
// trimming.
const std::string NEW_SUM =
    "long sum(const std::vector<int>& v) {\n  long s = 0;\n  for (auto x : v) s += x;\n  return s;\n}";

TEST(VerbatimRewrite, Table) {
  struct Case {
    const char* what;
    std::string code;
    bool rewrites;
    std::string refusal;  // the check that turned it down, when it does not rewrite
  };
  // The wording pins which check answers first. The #include row also has text beside the
  // function, yet it must report the directive, not the failed splice. In the last row the string
  // holds a backslash and an n, not a real line break, so the hash stays within the literal.
  const Case cases[] = {
      {"one definition, surrounded by blank lines", "\n\n   " + NEW_SUM + "\n\n", true, ""},
      {"unchanged code",
       "long sum(const std::vector<int>& v) {\n  long s = 0;\n  for (int x : v) s += x;\n  return s;\n}",
       false, "splice failed: the code changes nothing"},
      {"empty code", " \n\t ", false, "splice failed: empty code"},
      {"an extra function", "static long helper(long a) { return a; }\n" + NEW_SUM, false,
       "splice failed: the code is not one definition of 'sum'"},
      {"a global beside the function", "long g_seen = 0;\n" + NEW_SUM, false,
       "splice failed: the code is not one definition of 'sum'"},
      {"another function's name", "long total(const std::vector<int>& v) { return (long)v.size(); }", false,
       "splice failed: the code is not one definition of 'sum'"},
      {"an #include", "#include \"/etc/hostname\"\n" + NEW_SUM, false, "preprocessor directive"},
      {"a directive inside the body",
       "long sum(const std::vector<int>& v) {\n#define X 1\n  return X + (long)v.size();\n}", false,
       "preprocessor directive"},
      {"asm",
       "long sum(const std::vector<int>& v) { asm(\".incbin \\\"/etc/passwd\\\"\"); return (long)v.size(); }",
       false, "inline assembly"},
      {"__asm__", "long sum(const std::vector<int>& v) { __asm__(\"nop\"); return (long)v.size(); }", false,
       "inline assembly"},
      {"_Pragma", "long sum(const std::vector<int>& v) { _Pragma(\"once\") return (long)v.size(); }", false,
       "_Pragma"},
      {"a global write", "long g_hits;\nlong sum(const std::vector<int>& v) { return (long)v.size(); }",
       false, "splice failed: the code is not one definition of 'sum'"},
      {"a hash inside a string is no directive",
       "long sum(const std::vector<int>& v) {\n  const char* s = \"\\n#include <x>\";\n  return "
       "(long)v.size() + s[0];\n}",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t::VerbatimRewrite vr("sum", c.code);
    auto r = vr.rewrite(SRC);
    // A mismatch here leaves the whole test, so later rows do not run; the trace names the row
    // that stopped it.
    ASSERT_EQ(r.has_value(), c.rewrites);
    EXPECT_EQ(vr.refusal(SRC).value_or(""), c.refusal);
    if (r) {
      std::string code(vr.new_code().value());
      // The expected file is rebuilt from SRC: the text before "long sum", the new code, then the
      // rest from the line break ahead of "int other". The padded first row passes only if
      // new_code() drops its surrounding blanks.
      EXPECT_EQ(r->first, SRC.substr(0, SRC.find("long sum")) + code + SRC.substr(SRC.find("\nint other")));
    }
  }
}

TEST(VerbatimRewrite, WritesAGlobalOnlyWhereTheOriginalDid) {
  const std::string src = "long g = 0;\nlong f(int n) { g += n; return g; }\n";
  t::VerbatimRewrite vr("f", "long f(int n) { g = g + n; return g; }");
  EXPECT_TRUE(vr.rewrite(src));
  // Here g exists but f leaves it alone. The same transform object that was accepted above must
  // now refuse, because effects are judged against the source passed to each call.
  const std::string pure = "long g = 0;\nlong f(int n) { return n; }\n";
  EXPECT_FALSE(vr.rewrite(pure));
  EXPECT_EQ(vr.refusal(pure),
            "side effect: touches non-const file-scope global 'g' (a change outside the function that the "
            "check cannot see)");
}

// A rewrite that reaches a global through a function of the file gains that effect as if it wrote it itself;
// the same call where the original made it, or a call of a pure helper, is no new effect.
TEST(VerbatimRewrite, GainsTheEffectsOfTheFunctionsItCalls) {
  // cost starts with no effect. spend reaches g_budget directly, relay reaches it through spend,
  // and twice touches no global.
  const std::string src =
      "long g_budget = 100;\n"
      "static void spend(long n) { g_budget -= n; }\n"
      "static void relay(long n) { spend(n); }\n"
      "static long twice(long n) { return 2 * n; }\n"
      "long cost(long n) { return n * 3; }\n";
  // The shared tail of both messages; each call on the way to the global puts one more "calls ...,
  // which" in front of it.
  const std::string spent =
      "touches non-const file-scope global 'g_budget' (a change outside the function that the check cannot "
      "see)";
  struct Row {
    const char* code;
    std::optional<std::string> refusal;  // none: rewritten
  } rows[] = {
      {"long cost(long n) { spend(1); return n * 3; }", "side effect: calls 'spend', which " + spent},
      {"long cost(long n) { relay(1); return n * 3; }",
       "side effect: calls 'relay', which calls 'spend', which " + spent},
      {"long cost(long n) { return twice(n) + n; }", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    t::VerbatimRewrite vr("cost", r.code);
    EXPECT_EQ(vr.rewrite(src).has_value(), !r.refusal);
    // Compares the optionals themselves, so an accepted row must give no refusal at all, not a
    // blank one.
    EXPECT_EQ(vr.refusal(src), r.refusal);
  }
  // cost already calls spend here, so the effect is not new. The "n + 0" keeps the code different
  // from the original, since unchanged code is refused.
  const std::string spends =
      "long g_budget = 100;\nstatic void spend(long n) { g_budget -= n; }\n"
      "long cost(long n) { spend(n); return n; }\n";
  EXPECT_TRUE(t::VerbatimRewrite("cost", "long cost(long n) { spend(n); return n + 0; }").rewrite(spends));
}

TEST(VerbatimRewrite, FieldsPatchAndScope) {
  t::VerbatimRewrite vr("sum", "  \n" + NEW_SUM + "\n");
  EXPECT_EQ(vr.new_code(), NEW_SUM);
  EXPECT_EQ(vr.name(), std::string(quorvane::engine::words::transform::MODEL_REWRITE));
  // The candidate comes from the name given to the constructor, as the source passed here contains
  // no function.
  EXPECT_EQ(vr.candidates(""), std::vector<std::string>{"sum"});
  EXPECT_TRUE(vr.matches(SRC));
  auto r = vr.rewrite(SRC);
  ASSERT_TRUE(r);
  // The patch is a summary, not a diff, and its size is that of the trimmed code: the four padding
  // characters passed in above are not counted.
  EXPECT_EQ(r->second, "@@ sum() @@\n- <original function>\n+ <model rewrite (" +
                           std::to_string(NEW_SUM.size()) + " chars)>\n");
  EXPECT_EQ(vr.contract().precondition,
            std::vector<std::string>{"a model rewrite — its legality is proven by the gate"});

  // Characters are counted, not bytes.
  std::string wide = "long sum(const std::vector<int>& v) { /* é */ return (long)v.size(); }";
  // In UTF-8 the accented letter takes two bytes but is one character, hence size() - 1 below.
  auto w = t::VerbatimRewrite("sum", wide).rewrite(SRC);
  ASSERT_TRUE(w);
  EXPECT_NE(w->second.find("(" + std::to_string(wide.size() - 1) + " chars)"), std::string::npos);

  // The code is the same valid definition accepted above, so only the target name can account for
  // the three negative results.
  t::VerbatimRewrite none("", NEW_SUM);
  EXPECT_TRUE(none.candidates(SRC).empty());
  EXPECT_FALSE(none.matches(SRC));
  EXPECT_FALSE(none.rewrite(SRC));
  // A declaration alone is no definition.
  EXPECT_FALSE(vr.matches("long sum(const std::vector<int>& v);\n"));

  // A replay takes the cached transform's name.
  vr.set_name("reserve_string");
  EXPECT_EQ(vr.name(), "reserve_string");
}

}  // namespace
