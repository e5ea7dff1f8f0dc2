// Double look-ups and by-value record parameters on real parses.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/analysis/detect.hpp"
#include "detect_prelude.hpp"

namespace an = quorvane::adapters::cpp::analysis;
using quorvane::adapters::cpp::Span;

namespace {

using quorvane::testutil::prelude;

// Text of a half-open span. substr wants a length, hence the difference of the two ends.
std::string slice(const std::string& s, Span sp) { return s.substr(sp.first, sp.second - sp.first); }

}  // namespace

TEST(FuseDetector, ConditionsAndKeys) {
  // A condition counts when it is the bare look-up or a comparison that means "present" for a
  // count of 0 or 1: `> 0`, `!= 0`, `>= 1`, `== 1`. Negation, `&&`, extra parentheses and access
  // through a pointer rule it out. The key must be a plain name or a plain decimal number, so `k +
  // 1`, `0x10`, `42u` and `o.id` give no site.
  struct Case {
    const char* cond;
    bool site;
  } cases[] = {
      {"m.count(k)", true},       {"m.count(k) > 0", true},   {"m.count(k) != 0", true},
      {"m.count(k) >= 1", true},  {"m.count(k) == 1", true},  {"m . count ( k )", true},
      {"m.count(42)", true},      {"m.count(k) == 0", false}, {"m.count(k) > 1", false},
      {"m.count(k) >= 2", false}, {"m.count(k) != 1", false}, {"m.count(k) < 1", false},
      {"m.count(k) <= 1", false}, {"m.count(k) > -1", false}, {"m.count(k) && ok", false},
      {"!m.count(k)", false},     {"(m.count(k))", false},    {"p->count(k)", false},
      {"m.count(k + 1)", false},  {"m.count(0x10)", false},   {"m.count(42u)", false},
      {"m.count(o.id)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    // The key of the accesses follows the condition's key so that only the condition decides.
    std::string code =
        std::string(
            "struct O { int id; };\nint f(std::map<int, int>& m, std::map<int, int>* p, int k, "
            "bool ok, O o) {\n  if (") +
        c.cond + ") return m.at(k) + m.at(42);\n  return (void)p, (void)ok, (void)o, 0;\n}\n";
    // The body reads both m.at(k) and m.at(42), so either accepted key finds a matching access.
    std::string src = prelude() + code;
    auto site = an::fuse_ast(src);
    EXPECT_EQ(site.has_value(), c.site);
    if (site) {
      // The span must give back the condition exactly as written, inner spaces included and
      // without the parentheses of the if.
      EXPECT_EQ(src.substr(site->cond_start, site->cond_end - site->cond_start), c.cond);
    }
  }
}

TEST(FuseDetector, SpansAccessesAndIndent) {
  std::string src = prelude() +
                    "int f(std::map<int, int>& m, int k) {\n"
                    "\tint a = 0, b = 0;\n"
                    "\tif (m.count(k) > 0) { a = m[k]; b = m . at ( k ); a += other(m, k); }\n"
                    "\treturn a + b;\n"
                    "}\n"
                    "int other(std::map<int, int>& m, int k);\n";
  // Inserted between the prelude and `f`, this declares `other` before its use. It also adds
  // characters of more than one byte in UTF-8, so offsets counted in characters instead of bytes
  // would miss the text checked below.
  src.insert(prelude().size(), "int other(std::map<int, int>& m, int k);\n// ÷ é\n");
  auto site = an::fuse_in_ast(src, "f");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->var, "m");
  EXPECT_EQ(site->key, "k");
  // The white space in front of the if is kept as it stands, here one tab.
  EXPECT_EQ(site->indent, "\t");
  EXPECT_EQ(src.substr(site->if_start, 2), "if");
  EXPECT_EQ(src.substr(site->cond_start, site->cond_end - site->cond_start), "m.count(k) > 0");
  // The call `other(m, k)` mentions both the map and the key but is not a look-up, so two accesses
  // remain out of the three uses.
  ASSERT_EQ(site->accesses.size(), 2u);
  EXPECT_EQ(slice(src, site->accesses[0]), "m[k]");
  EXPECT_EQ(slice(src, site->accesses[1]), "m . at ( k )");
  EXPECT_LT(site->cond_end, site->accesses[0].first);
}

TEST(FuseDetector, ElseIfNestingAndOrder) {
  std::string src =
      prelude() +
      "int f(std::map<int, int>& m, int k, int j, bool c) {\n"
      "  if (c) {\n"
      "    return 1;\n"
      "  } else if (m.count(k)) {\n"
      "    return m.at(k);\n"
      "  }\n"
      "  return 0;\n"
      "}\n"
      "int g(std::map<int, int>& m, int k, int j) {\n"
      "  if (m.count(k)) { if (m.count(j)) return m[j]; } else { return m.at(k); }\n"
      "  if (m.count(k)) return m.at(j);\n"
      "  return 0;\n"
      "}\n"
      "int h(std::map<int, int>& m, int k) { if (m.count(k)) return m.at(k) + 1; if (m.count(k)) "
      "return m[k]; return 0; }\n"
      "int i0(std::map<int, int>& m, int k) { return m.count(k) ? m.at(k) : 0; }\n";
  auto all = an::all_fuse(src);
  // Four functions, three sites. `h` has two matching ifs but gives one site, and `i0` uses a
  // conditional expression instead of an if.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].func, "f");
  // The line starts with two spaces, but a brace and `else` also stand before this if, so the
  // expected indent is empty.
  EXPECT_EQ(all[0].indent, "");
  EXPECT_EQ(all[1].func, "g");
  EXPECT_EQ(all[1].key, "j");  // the outer if has no access in its then-branch; the nested one is the site
  EXPECT_EQ(all[2].func, "h");
  // The first matching if in `h` is the one reported: its access is m.at(k), while the second
  // would show m[k].
  EXPECT_EQ(slice(src, all[2].accesses.at(0)), "m.at(k)");
  EXPECT_FALSE(an::fuse_in_ast(src, "i0"));
}

TEST(FuseDetector, IfOnFirstLine) {
  // There is no line break before this if, so a search for the start of its line reaches the start
  // of the text.
  std::string src = "int f(int k) { if (k) return 1; return 0; }";
  EXPECT_TRUE(an::all_fuse(src).empty());
  std::string one_line =
      prelude() + "int g(std::map<int,int>& m, int k) {\nif (m.count(k)) return m[k]; return 0; }";
  // Here the if directly follows a line break, which leaves nothing to indent with.
  EXPECT_EQ(an::fuse_ast(one_line)->indent, "");
}

TEST(ByValDetector, Cases) {
  // The rewrite puts const in front unless it is already there as a whole word, so `const_buffer`
  // still gets one. Aliases are looked through: `Rows` names a vector and counts, `Ref` names a
  // reference and does not. Parameters with a default argument, without a name or of a scalar or
  // enum type are left alone.
  struct Case {
    const char* param;
    std::optional<std::string> new_text;  // none: no site
  } cases[] = {
      {"std::vector<int> v", "const std::vector<int>& v"},
      {"const std::string s", "const std::string& s"},
      {"struct Widget w", "const struct Widget& w"},
      {"Widget w", "const Widget& w"},
      {"Rows r", "const Rows& r"},
      {"std::string /*in*/ s", "const std::string /*in*/& s"},
      {"const_buffer b", "const const_buffer& b"},
      {"constants_t c", "const constants_t& c"},
      {"volatile_t x", "const volatile_t& x"},
      {"std::string s = \"\"", std::nullopt},
      {"Widget w = Widget()", std::nullopt},
      {"int n", std::nullopt},
      {"double d", std::nullopt},
      {"Color c", std::nullopt},
      {"const std::string& s", std::nullopt},
      {"std::string&& s", std::nullopt},
      {"Widget* w", std::nullopt},
      {"Ref r", std::nullopt},
      {"std::string", std::nullopt},
  };
  // Declares the types the table names. The comment at its end puts multibyte characters before
  // the parameter, so the spans must be byte offsets.
  const std::string decls =
      "struct Widget { int a[4]; };\nstruct const_buffer { char b[8]; };\nstruct constants_t { int k; };\n"
      "struct volatile_t { int v; };\nusing Rows = std::vector<Widget>;\nusing Ref = Widget&;\nenum Color { "
      "Red };\n"
      "// é ü\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    std::string src = prelude() + decls + "void f(" + c.param + ") {}\n";
    auto sites = an::byval_params(src);
    if (!c.new_text) {
      EXPECT_TRUE(sites.empty());
      continue;
    }
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].func, "f");
    // The old text is the whole parameter, with type, name and any comment between them.
    EXPECT_EQ(sites[0].old_text, c.param);
    EXPECT_EQ(sites[0].new_text, *c.new_text);
    EXPECT_EQ(src.substr(sites[0].start, sites[0].end - sites[0].start), sites[0].old_text);
  }
}

TEST(ByValDetector, SeveralParametersAndSplice) {
  std::string src = prelude() +
                    "void g(std::string a, int b, std::vector<int> c) {}\n"
                    "void h(std::vector<int> v) {}\n";
  auto sites = an::byval_params(src);
  // The int is passed over, so the sites are a and c of `g`, then v of `h`, in source order.
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].old_text, "std::string a");
  EXPECT_EQ(sites[1].old_text, "std::vector<int> c");
  EXPECT_EQ(sites[2].func, "h");
  EXPECT_EQ(an::byval_in_ast(src, "g"), sites[0]);
  EXPECT_FALSE(an::byval_in_ast(src, "none"));
  // Replaces the half-open span [start, end) with the new text. Only one site is spliced, so the
  // offsets taken from the unchanged source still hold.
  std::string spliced = src.substr(0, sites[2].start) + sites[2].new_text + src.substr(sites[2].end);
  EXPECT_NE(spliced.find("void h(const std::vector<int>& v) {}"), std::string::npos);
}
