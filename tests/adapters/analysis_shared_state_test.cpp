// What concurrent calls of a function may share: read from the syntax tree of the function and of what it
// reaches in the file, never from the words of the text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/shared_state.hpp"

namespace an = quorvane::adapters::cpp::analysis;

// A row supplies its own f, and a reason that comes through a call names the function that holds
// the state. In the row two calls deep, f calls mid and mid calls deep, yet just deep is named;
// the step between is left out. A comparator handed to std::sort counts as called. An extern
// declared inside f still means a global and is reported as one.
TEST(AnalysisSharedState, ReasonsFromTheTree) {
  struct Row {
    const char* name;
    std::string source;  // defines f
    std::optional<std::string> reason;
    // Empty by default. The row that includes stateful.hpp sets it, since that header is looked up
    // through the -I folder.
    an::ParseFlags flags = {};
  };
  // Put in front of each row's source. Library code is not held against f: the row with
  // std::malloc, std::free and std::abs has no reason, although their bodies are not in the text
  // either, while helper, declared in the source itself, gives one.
  const std::string head = "#include <vector>\n#include <atomic>\n#include <cstddef>\n";
  // Const is judged by what can still be written through it. scratch and g_slot are const pointers
  // to writable longs and give a reason, while tables of literal strings do not. memo is const
  // too, but get writes its mutable member. Casts follow the same line: (int*)p on a const int*
  // opens a way to write and is reported, (int)x on a const int merely copies a value, and (int*)p
  // on a void* has no const to drop.
  const std::vector<Row> rows = {
      {"a static local counter", "int f(int x) { static int calls = 0; return x + ++calls; }\n",
       "keeps the static variable 'calls'"},
      {"a thread_local counter", "int f(int x) { thread_local int calls = 0; return x + ++calls; }\n",
       "keeps the thread_local variable 'calls'"},
      {"a std::atomic global", "std::atomic<int> hits{0};\nint f(int x) { return x + hits.fetch_add(1); }\n",
       "uses the atomic 'hits'"},
      {"an atomic builtin on a local",
       "int f(int x) { int c = 0; __atomic_fetch_add(&c, 1, __ATOMIC_RELAXED); return x + c; }\n",
       "uses the atomic builtin '__atomic_fetch_add'"},
      {"a global written", "int g_budget = 10;\nint f(int x) { g_budget -= x; return x; }\n",
       "touches the non-const global 'g_budget'"},
      {"a namespace global read",
       "namespace ns { long seen = 0; }\nint f(int x) { return x + (int)ns::seen; }\n",
       "touches the non-const global 'seen'"},
      {"a file function that writes a global",
       "int g_budget = 10;\nstatic void spend() { --g_budget; }\nint f(int x) { spend(); return x; }\n",
       "calls 'spend', which touches the non-const global 'g_budget'"},
      {"two calls deep",
       "int g = 0;\nvoid deep() { ++g; }\nvoid mid() { deep(); }\nint f(int x) { mid(); return x; }\n",
       "calls 'deep', which touches the non-const global 'g'"},
      {"a comparator passed by name",
       "#include <algorithm>\nint g = 0;\nbool less(int a, int b) { ++g; return a < b; }\n"
       "int f(std::vector<int> v) { std::sort(v.begin(), v.end(), less); return v.empty() ? 0 : v[0]; }\n",
       "calls 'less', which touches the non-const global 'g'"},
      {"a method of a file class that keeps state",
       "struct Counter { int next() { static int n = 0; return ++n; } };\n"
       "int f(int x) { Counter c; return x + c.next(); }\n",
       "calls 'next', which keeps the static variable 'n'"},
      {"a mutable member of a const object",
       "struct Memo { mutable int last = 0; int get(int x) const { last = x; return x; } };\n"
       "const Memo memo;\nint f(int x) { return memo.get(x); }\n",
       "calls 'get', which touches the mutable member 'last'"},
      {"a const_cast write to a const reference parameter",
       "int f(const std::vector<int>& v) { auto& w = const_cast<std::vector<int>&>(v); if (!w.empty()) w[0] "
       "= "
       "w[0]; return (int)v.size(); }\n",
       "casts away const (const_cast)"},
      {"a C-style cast that drops const",
       "int f(const std::vector<int>& v) { auto& w = (std::vector<int>&)v; w.clear(); return (int)v.size(); "
       "}\n",
       "casts away const (a C-style cast)"},
      {"a C-style cast of a pointer to const",
       "int f(const int* p, std::size_t n) { if (n) ((int*)p)[0] = 1; return (int)n; }\n",
       "casts away const (a C-style cast)"},
      {"a reinterpret_cast", "int f(long x) { return *reinterpret_cast<int*>(&x); }\n",
       "reinterprets memory (reinterpret_cast)"},
      {"a block-scope extern", "int f(int x) { extern int g_total; g_total += x; return x; }\n",
       "touches the non-const global 'g_total'"},
      {"a project header's function that keeps state",
       "#include \"stateful.hpp\"\nint f(int x) { return x + next_ticket(); }\n",
       "calls 'next_ticket', which keeps the static variable 'ticket'",
       {"-I" + std::string(QUORVANE_FIXTURES) + "/analysis"}},
      {"a declared function whose body is elsewhere",
       "int helper(int);\nint f(int x) { return helper(x); }\n",
       "calls 'helper', whose body is not in the file"},
      // Const storage that points elsewhere shares what it points to: a scratch buffer races.
      {"a static buffer behind a const pointer",
       "int f(int x) { static long* const scratch = new long[64]; scratch[0] = x; return (int)scratch[0]; "
       "}\n",
       "keeps the static variable 'scratch'"},
      {"a global behind a const pointer",
       "long* const g_slot = new long(0);\nint f(int x) { *g_slot += x; return x; }\n",
       "touches the global 'g_slot', which points to shared state"},
      {"a const table of literal strings",
       "const char* const NAMES[] = {\"a\", \"b\"};\n"
       "int f(int x) { static const char* const k[] = {\"c\"}; return x + NAMES[x % 2][0] + k[0][0]; }\n",
       std::nullopt},
      // Nothing beyond the call's own locals and arguments: no race run.
      {"plain pure code",
       "int f(const std::vector<int>& v) { int s = 0; for (int x : v) s += x; return s; }\n", std::nullopt},
      {"the word only in a comment and a string",
       "// static state would race\nint f(int x) { const char* w = \"static\"; return x + (w[0] == 's'); }\n",
       std::nullopt},
      {"a longer name holding the word",
       "int f(int staticity) { int static_count = staticity; return static_count; }\n", std::nullopt},
      {"const static storage and a const global",
       "const int LIMIT = 4;\nint f(int x) { static const int table[3] = {1, 2, 3}; static constexpr int k = "
       "2; "
       "return x + table[x % 3] + k + LIMIT; }\n",
       std::nullopt},
      {"a pure file helper and a value cast",
       "static int twice(int y) { return 2 * y; }\n"
       "int f(const int x) { return twice((int)x) + (int)(long)x; }\n",
       std::nullopt},
      {"a library call and a cast from void",
       "#include <cstdlib>\n"
       "int f(int x) { void* p = std::malloc(4); int* q = (int*)p; *q = x; "
       "int r = *q; std::free(p); return r + std::abs(x); }\n",
       std::nullopt},
      {"static elsewhere in the file, not reached",
       "static int other_calls = 0;\nint other() { return ++other_calls; }\nint f(int x) { return x + 1; }\n",
       std::nullopt},
  };
  for (const auto& r : rows) {
    // The function is called f in all rows, so without the row's name a failure would not show
    // which source it came from.
    SCOPED_TRACE(r.name);
    // The whole optional is compared, so a row fails on a missing reason, an unwanted one or
    // different wording.
    EXPECT_EQ(an::shared_state_reason(head + r.source, "f", r.flags), r.reason);
  }
  // A missing definition is read in two ways: a callee without a body gives a reason, as with
  // helper above, while the function asked about gives none when it has no definition.
  EXPECT_EQ(an::shared_state_reason(head + "int g();\n", "f"), std::nullopt) << "f is not defined";
}

// A chain of calls deeper than the walk follows may hide shared state: it asks for the race run.
TEST(AnalysisSharedState, AVeryDeepCallChainIsNotTakenAsFree) {
  std::string src = "int f0(int x) { return x; }\n";
  for (int i = 1; i <= 40; ++i)
    src += "int f" + std::to_string(i) + "(int x) { return f" + std::to_string(i - 1) + "(x) + 1; }\n";
  // One more level on top: from f down to f0 there are 41 calls.
  src += "int f(int x) { return f40(x); }\n";
  std::optional<std::string> r = an::shared_state_reason(src, "f");
  // Stops the test here on failure, since the next line reads through r and an empty optional must
  // not be dereferenced.
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("nested functions of the file, whose effects are not followed"), std::string::npos) << *r;
  // With 20 calls below it, f20 is followed to the end, so the depth limit has to admit 20 calls
  // and refuse the 41 of f.
  EXPECT_EQ(an::shared_state_reason(src, "f20"), std::nullopt);
}
