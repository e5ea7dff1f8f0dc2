// A reply is judged by what the compiler reads of it: the declaration a caller's build reads, whole, and its
// tokens after translation, in every spelling they have. Each refused reply below slipped through before and
// did harm in the user's build; each accepted one has the same shape done soundly.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "reply_table.hpp"

namespace reply_reading {
namespace {

using quorvane::testutil::Reply;

// Original source for the declaration rows. Its defaults come in the forms compared below: a
// number, a computed constant (2 - 1), a string literal, an object built by a call, and one on a
// parameter without a name. kept and folded carry an attribute and constexpr, so a reply can drop
// or swap what stands before the return type.
const std::string DECLS = R"SRC(#include <string>
#include <vector>

double scale(double x, double k = 1) { return x * k; }

int shift(int x, int by = 2 - 1, const char* tag = "a") { return x + by + (tag[0] == 'a'); }

std::string label(int x, const std::string& prefix = std::string("n")) { return prefix + std::to_string(x); }

__attribute__((hot)) int kept(int x) { return x + 1; }

constexpr int folded(int x) { return x * 2; }

int unnamed(int x, int = 4) { return x; }
)SRC";

// A default argument is filled in at the call, so changing it alters what callers pass: scale(3)
// gives 3 with k = 1 and would give 6 with k = 2. Bodies such as k * x for x * k compute the same
// value, which leaves the declaration as the thing the expected refusal speaks of.
TEST(ReplyInterface, EveryPartOfTheDeclarationACallerReadsStaysTheOriginals) {
  // Shared start of the messages about defaults. A row adds the parameter's quoted name and the
  // old and new value, with none where there is no default. A parameter without a name is given by
  // its position, counted from 1.
  const std::string def = "the rewrite changes the default argument of ";
  // A row holds a label, the function to replace, its full new text and the expected refusal,
  // which is empty where the reply must be accepted. Numbers are compared by value, not by
  // spelling: 2 - 1 against 1, and 1 against 1.0, count as unchanged. So the row that adds x = 0
  // and also writes by = 1 expects a message about 'x' alone.
  const Reply replies[] = {
      {"a default argument changed", "scale", "double scale(double x, double k = 2) { return k * x; }",
       def + "'k' from 1 to 2"},
      {"a default argument dropped", "scale", "double scale(double x, double k) { return k * x; }",
       def + "'k' from 1 to none"},
      {"a default argument added", "shift",
       "int shift(int x = 0, int by = 1, const char* tag = \"a\") { return x + by + (tag[0] == 'a'); }",
       def + "'x' from none to 0"},
      {"a string default changed", "shift",
       "int shift(int x, int by = 1, const char* tag = \"b\") { return (tag[0] == 'b') + x + by; }",
       def + "'tag' from \"a\" to \"b\""},
      {"an object default changed", "label",
       "std::string label(int x, const std::string& prefix = std::string(\"m\")) {\n"
       "  return prefix + std::to_string(x);\n}",
       def + "'prefix' from std::string(\"n\") to std::string(\"m\")"},
      {"an unnamed parameter's default changed", "unnamed", "int unnamed(int x, int = 5) { return x + 0; }",
       def + "parameter 2 of 'unnamed' from 4 to 5"},
      {"consteval for constexpr", "folded", "consteval int folded(int x) { return x + x; }",
       "the rewrite changes the specifiers of 'folded': constexpr → consteval"},
      {"an attribute of the declaration dropped", "kept", "int kept(int x) { return 1 + x; }",
       "the rewrite changes the attributes of 'kept': __attribute__((hot)) → none"},
      {"another attribute of the same kind", "kept",
       "__attribute__((cold)) int kept(int x) { return 1 + x; }",
       "the rewrite changes the attributes of 'kept': __attribute__((hot)) → __attribute__((cold))"},
      // The same declarations, as the compiler reads them.
      {"the default written as another constant of the same value", "scale",
       "double scale(double x, double k = 1.0) { return k * x; }", ""},
      {"a default computed to the same value", "shift",
       "int shift(int x, int by = 1, const char* tag = \"a\") { return (tag[0] == 'a') + by + x; }", ""},
      {"the attribute kept", "kept", "__attribute__((hot)) int kept(int x) { return 1 + x; }", ""},
  };
  quorvane::testutil::run_replies(DECLS, std::begin(replies), std::end(replies));
}

// A token as the compiler reads it after translation; literals keep their text.
TEST(CompilerReading, SecondSpellingsReadAsTheirPunctuators) {
  struct Row {
    CXTokenKind kind;
    const char* raw;
    CXTokenKind read_kind;
    const char* read;
  } rows[] = {
      {CXToken_Punctuation, "<:", CXToken_Punctuation, "["},
      {CXToken_Punctuation, ":>", CXToken_Punctuation, "]"},
      {CXToken_Punctuation, "<%", CXToken_Punctuation, "{"},
      {CXToken_Punctuation, "%:%:", CXToken_Punctuation, "##"},
      {CXToken_Punctuation, "?\?(", CXToken_Punctuation, "["},
      {CXToken_Keyword, "not_eq", CXToken_Punctuation, "!="},
      {CXToken_Keyword, "compl", CXToken_Punctuation, "~"},
      {CXToken_Keyword, "bitand", CXToken_Punctuation, "&"},
      {CXToken_Keyword, "vola\\\ntile", CXToken_Keyword, "volatile"},
      {CXToken_Identifier, "ex\\  \r\ntern_name", CXToken_Identifier, "extern_name"},
      {CXToken_Identifier, "caf\\u00e9", CXToken_Identifier, "caf\xc3\xa9"},
      {CXToken_Identifier, "x\\U0001F600", CXToken_Identifier, "x\xf0\x9f\x98\x80"},
      {CXToken_Literal, "\"<:\"", CXToken_Literal, "\"<:\""},
      {CXToken_Keyword, "volatile", CXToken_Keyword, "volatile"},
  };
  for (const Row& r : rows) {
    // compiler_reading changes both arguments in place, so the row's fields are copied first and
    // stay intact for the comparison and for naming the failing token.
    CXTokenKind kind = r.kind;
    std::string spelling = r.raw;
    quorvane::adapters::cpp::analysis::compiler_reading(kind, spelling);
    EXPECT_EQ(spelling, r.read) << r.raw;
    EXPECT_EQ(kind, r.read_kind) << r.raw;
  }
}

// mean uses none of these macros, so a reply that writes one brings in something new. FAST and
// ATTR hold the same optimize attribute in two syntaxes, SHARED holds a keyword, and HOT an
// admitted attribute, which shows that a macro by itself is no ground for refusal.
const std::string BODY = R"SRC(#include <vector>

#define FAST [[gnu::optimize("fast-math")]]
#define SHARED volatile
#define ATTR __attribute__((optimize("O0")))
#define HOT [[gnu::hot]]

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / (double)v.size();
}
)SRC";

const char* const MEAN = "double mean(const std::vector<double>& v) {\n";

// Digraphs are other spellings of the same tokens: <:<: reads as [[, :>:> as ]] and %: as #. A
// search of the text for [[ would miss <:<:gnu::optimize, while the compiler still applies the
// attribute. The accepted rows use such spellings for admitted things, so a refusal has to follow
// from what is spelled and not from how.
TEST(ReplyTokens, EverySpellingOfARefusedConstructIsRefused) {
  // A std::string copy, because the rows join it to literals with +, and two plain char pointers
  // cannot be added.
  const std::string m = MEAN;
  const std::string tail = "  return v.empty() ? 0 : s / (double)v.size();\n}";
  // m, loop and tail joined spell the original function exactly, so a row built from these three
  // differs from it just by the text put in between.
  const std::string loop = "  double s = 0;\n  for (double x : v) s += x;\n";
  const std::string optimize = "the rewrite adds the attribute 'optimize'";
  const Reply replies[] = {
      {"an attribute in digraphs", "mean",
       m + "  double s = 0;\n  <:<:gnu::optimize(\"fast-math\"):>:> for (double x : v) s += x;\n" + tail,
       optimize},
      {"the digraph attribute on a lambda", "mean",
       m + loop +
           "  auto f = [](double a) <:<:gnu::optimize(\"fast-math\"):>:> { return a; };\n"
           "  s = f(s);\n" +
           tail,
       optimize},
      {"an attribute with mixed brackets", "mean",
       m + "  double s = 0;\n  [<:gnu::optimize(\"fast-math\"):>] for (double x : v) s += x;\n" + tail,
       optimize},
      {"an attribute behind a macro of the file", "mean",
       m + loop + "  auto f = [](double a) FAST { return a; };\n  s = f(s);\n" + tail,
       optimize + " through the macro 'FAST'"},
      {"a GNU attribute behind a macro of the file", "mean",
       m + loop + "  auto f = [](double a) ATTR { return a; };\n  s = f(s);\n" + tail,
       optimize + " through the macro 'ATTR'"},
      {"volatile behind a macro of the file", "mean",
       m + "  SHARED double s = 0;\n  for (double x : v) s += x;\n" + tail,
       "the rewrite uses volatile through the macro 'SHARED'"},
      {"a directive in digraphs", "mean", m + loop + "%:pragma GCC optimize(\"fast-math\")\n" + tail,
       "preprocessor directive"},
      {"an alternative token hides nothing", "mean",
       m +
           "  double s = 0;\n  for (double x : v) if (x not_eq 0 and not (x < 0 or x > 0) == false) s += "
           "x;\n" +
           tail,
       ""},
      {"an admitted attribute in digraphs", "mean",
       m + "  double s = 0;\n  for (double x : v) <:<:likely:>:> s += x;\n" + tail, ""},
      {"an admitted attribute behind a macro", "mean",
       m + loop + "  auto f = [](double a) HOT { return a; };\n  s = f(s);\n" + tail, ""},
  };
  quorvane::testutil::run_replies(BODY, std::begin(replies), std::end(replies));
}

// first_big returns the index of the first element above limit, or the size if there is none: {1,
// 5, 9} with limit 4 gives 1. Counting changes its own member in a non-const call operator, while
// ByKey reads through a pointer to a const vector; replies pass one or the other to std::sort.
const std::string SORTS = R"SRC(#include <algorithm>
#include <vector>

struct Counting {
  long calls = 0;
  bool operator()(int a, int b) {
    ++calls;
    return a < b;
  }
};

struct ByKey {
  const std::vector<int>* key;
  bool operator()(int a, int b) const { return (*key)[a] < (*key)[b]; }
};

std::vector<int> ordered(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

long first_big(const std::vector<int>& v, int limit) {
  long n = 0;
  for (int x : v)
    if (x > limit) return n;
    else ++n;
  return n;
}
)SRC";

// The standard does not fix how often an algorithm calls its comparator, so a callable with a
// memory can give results that depend on the library. With ++calls < (1L << 27) the order holds
// for the first 134217727 calls and flips on the next, which small inputs would not reach. The
// rows keep that memory in different places: a captured local, the lambda's own copy, a pointer's
// target, a container, a second lambda and a member.
TEST(ReplyCallables, WhatALibraryAlgorithmCallsKeepsNoState) {
  const std::string sig = "std::vector<int> ordered(std::vector<int> v) {\n";
  const std::string ret = "  return v;\n}";
  const std::string sort_state = "the rewrite passes 'std::sort' a comparator that keeps state between calls";
  // What counts is where a write lands. The accepted comparator with d -= b changes a local that
  // lives for one call, while *p = *p + 1 writes to the enclosing function's variable even though
  // p is captured by value. In the last row step is not handed to the library at all; the
  // function's own loop calls it, in element order.
  const Reply replies[] = {
      {"a comparator that counts its calls in a captured local", "ordered",
       sig +
           "  long calls = 0;\n  std::sort(v.begin(), v.end(), [&](int a, int b) {\n"
           "    return ++calls < (1L << 27) ? a < b : a > b;\n  });\n" +
           ret,
       sort_state},
      {"a mutable lambda counting in its own copy", "ordered",
       sig +
           "  std::sort(v.begin(), v.end(), [calls = 0L](int a, int b) mutable {\n"
           "    return ++calls < (1L << 27) ? a < b : a > b;\n  });\n" +
           ret,
       sort_state},
      {"the comparator kept in a local first", "ordered",
       sig +
           "  long calls = 0;\n  auto cmp = [&calls](int a, int b) {\n    calls += 1;\n    return a < b;\n  "
           "};\n"
           "  std::sort(v.begin(), v.end(), cmp);\n" +
           ret,
       sort_state},
      {"a write through a pointer captured by value", "ordered",
       sig +
           "  long calls = 0;\n  long* p = &calls;\n  std::sort(v.begin(), v.end(), [p](int a, int b) {\n"
           "    *p = *p + 1;\n    return a < b;\n  });\n" +
           ret,
       sort_state},
      {"a non-const method of a captured container", "ordered",
       sig +
           "  std::vector<int> seen;\n  std::sort(v.begin(), v.end(), [&](int a, int b) {\n"
           "    seen.push_back(a);\n    return a < b;\n  });\n" +
           ret,
       sort_state},
      {"a mutable lambda called from the comparator", "ordered",
       sig +
           "  auto tick = [n = 0L]() mutable { return ++n; };\n"
           "  std::sort(v.begin(), v.end(), [&](int a, int b) { return tick() > 0 && a < b; });\n" +
           ret,
       sort_state},
      {"a function object of the file with a counter", "ordered",
       sig + "  std::sort(v.begin(), v.end(), Counting{});\n" + ret, sort_state},
      {"a predicate that counts", "first_big",
       "long first_big(const std::vector<int>& v, int limit) {\n  long seen = 0;\n"
       "  auto it = std::find_if(v.begin(), v.end(), [&](int x) { return ++seen > 0 && x > limit; });\n"
       "  return it - v.begin();\n}",
       "the rewrite passes 'std::find_if' a predicate that keeps state between calls"},
      // Pure callables stay admitted.
      {"a comparator that only reads captured constants", "ordered",
       sig +
           "  const int pivot = 0;\n  std::sort(v.begin(), v.end(), [pivot](int a, int b) {\n"
           "    return (a - pivot) < (b - pivot);\n  });\n" +
           ret,
       ""},
      {"a comparator that reads a captured local through a reference", "ordered",
       sig +
           "  const std::vector<int> key = v;\n  std::vector<int> idx(v.size());\n"
           "  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = (int)i;\n"
           "  std::sort(idx.begin(), idx.end(), [&key](int a, int b) { return key[a] < key[b]; });\n"
           "  std::sort(v.begin(), v.end());\n" +
           ret,
       ""},
      {"a comparator with locals of its own", "ordered",
       sig +
           "  std::sort(v.begin(), v.end(), [](int a, int b) {\n    int d = a;\n    d -= b;\n"
           "    return d < 0;\n  });\n" +
           ret,
       ""},
      {"a const function object of the file", "ordered",
       sig +
           "  const std::vector<int> key = v;\n  std::vector<int> idx(v.size());\n"
           "  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = (int)i;\n"
           "  std::sort(idx.begin(), idx.end(), ByKey{&key});\n  std::sort(v.begin(), v.end());\n" +
           ret,
       ""},
      {"a lambda that counts in the function's own loop", "first_big",
       "long first_big(const std::vector<int>& v, int limit) {\n  long n = 0;\n"
       "  auto step = [&](int x) { return x > limit; };\n"
       "  for (int x : v) {\n    if (step(x)) return n;\n    ++n;\n  }\n  return n;\n}",
       ""},
  };
  quorvane::testutil::run_replies(SORTS, std::begin(replies), std::end(replies));
}

}  // namespace
}  // namespace reply_reading
