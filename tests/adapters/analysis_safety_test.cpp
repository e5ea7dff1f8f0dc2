/*
 * Pins down the exact reasons given when a function has effects beyond its result, and the list of
 * function templates picked as candidates. A test writes a C++ source as a string and asks about
 * its functions by name; no value means that no effect was found. Reasons nest: for a call, the
 * callee's own reason follows the callee's name, so one long sentence traces the path down to the
 * state or I/O at its end. A unit that cannot be parsed throws from the reason query but gives an
 * empty template list.
 */
#include <gtest/gtest.h>

#include "adapters/language/cpp/analysis/safety.hpp"

namespace an = quorvane::adapters::cpp::analysis;

namespace {

// Goes in with -I so that helper.hpp, included by the template source, is found.
const std::string FIXTURES = std::string(QUORVANE_FIXTURES) + "/analysis";

// Takes the bare name, so ns::named is reported as 'named'. The reasons for calls that reach a
// global are built on this sentence too.
std::string global_reason(const char* name) {
  return std::string("touches non-const file-scope global '") + name +
         "' (a change outside the function that the check cannot see)";
}

}  // namespace

TEST(AnalysisSafety, SideEffectReasons) {
  // Two functions are called clean and the second reads counter, yet no reason is wanted, so the
  // first definition answers for a name. M::method reads counter too and wants none: a method is
  // not found by its bare name.
  const std::string src =
      "#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n#include <algorithm>\n#include <list>\n"
      "#include <vector>\n#include <iostream>\n#include <fstream>\n"
      "int counter = 0;\n"
      "const int limit = 10;\n"
      "constexpr int cap = 4;\n"
      "const char* message = \"hi\";\n"
      "const int table[2][2] = {{1, 2}, {3, 4}};\n"
      "typedef const int CRow[2];\n"
      "CRow crow[1] = {};\n"
      "int grid[2] = {0, 0};\n"
      "namespace ns { int named = 0; }\n"
      "namespace { int hidden = 0; }\n"
      "struct K { static int shared; };\n"
      "int K::shared = 0;\n"
      "int reads_global() { return counter; }\n"
      "void writes_named() { ns::named = 1; }\n"
      "int reads_hidden() { return hidden + 1; }\n"
      "int reads_consts() { return limit + cap; }\n"
      "const char* reads_ptr_to_const() { return message; }\n"
      "int reads_tables(int i) { return table[i][i] + crow[0][i] + grid[i]; }\n"
      "int local_static() { static int calls = 0; return ++calls; }\n"
      "int member_static() { return K::shared; }\n"
      "int plain(int p) { int q = p; return q + p; }\n"
      "int prints() { printf(\"%d\", counter); return 0; }\n"
      "void erases(std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), 0), v.end()); }\n"
      "int named_cin(int cin) { return cin; }\n"
      "void streams() { std::cerr << 1; std::cout << 2; }\n"
      "int stream_names(int cerr, int cout) { return 0; }\n"
      "void mentions_ofstream() { using T = std::ofstream; }\n"
      "auto address() { return &printf; }\n"
      "int clean(int x) { return x * 2; }\n"
      "int clean(long y) { return counter + y; }\n"
      "struct M { int method() { return counter; } };\n"
      "int removes_file() { return remove(\"out.txt\"); }\n"
      "int removes_file_std() { return std::remove(\"out.txt\"); }\n"
      "void drops_list_item(std::list<int>& l) { l.remove(3); }\n"
      "int seeded() { srand(7); return 1; }\n"
      "int draws() { return std::rand() % 6; }\n"
      "int tokenizes(char* s) { return strtok(s, \",\") != nullptr; }\n"
      "auto rand_address() { return &rand; }\n"
      "long* const slot = new long(0);\n"
      "const char* const names[] = {\"a\"};\n"
      "long bumps_slot() { return ++*slot; }\n"
      "char reads_names() { return names[0][0]; }\n";
  // For globals it matters what exactly is const: message is a writable pointer to const text and
  // is reported, while limit, cap, table and crow are not. A function's own static and a static
  // class member give no reason in this check. The body of prints also reads counter, yet its
  // reason names printf. Taking an address is enough without a call, as address and rand_address
  // show.
  struct Case {
    const char* func;
    std::optional<std::string> want;
  } cases[] = {
      {"reads_global", global_reason("counter")},
      {"writes_named", global_reason("named")},
      {"reads_hidden", global_reason("hidden")},
      {"reads_consts", std::nullopt},
      {"reads_ptr_to_const", global_reason("message")},
      {"reads_tables", global_reason("grid")},  // the const table alone is no side effect
      {"local_static", std::nullopt},
      {"member_static", std::nullopt},
      {"plain", std::nullopt},
      {"prints", "performs I/O (printf)"},
      // Names resolve through the parse: the algorithm std::remove and a list's remove are no file I/O, a
      // parameter called `cin` is no stream; C's remove is, however it is named.
      {"erases", std::nullopt},
      {"drops_list_item", std::nullopt},
      {"removes_file", "performs I/O (remove)"},
      {"removes_file_std", "performs I/O (remove)"},
      {"named_cin", std::nullopt},
      {"streams", "performs I/O (cerr)"},  // the first stream object met in the walk
      {"stream_names", std::nullopt},
      {"mentions_ofstream", "performs I/O (ofstream)"},
      {"address", "performs I/O (printf)"},
      {"seeded", "uses hidden global state (srand)"},
      {"draws", "uses hidden global state (rand)"},
      {"tokenizes", "uses hidden global state (strtok)"},
      {"rand_address", "uses hidden global state (rand)"},
      // A const pointer to writable storage is state all the same; a table of literal strings is not.
      {"bumps_slot",
       "touches file-scope global 'slot', which points to other storage (a change outside the function that "
       "the check cannot see)"},
      {"reads_names", std::nullopt},
      {"clean", std::nullopt},
      {"method", std::nullopt},
      {"missing", std::nullopt},
  };
  ASSERT_TRUE(an::parse_errors(src).empty()) << an::parse_errors(src).at(0);
  for (const auto& c : cases) EXPECT_EQ(an::side_effect_reason(src, c.func), c.want) << c.func;
}

// Calls into the file's own functions are followed through the parse, to any depth, and a cycle of calls
// ends.
TEST(AnalysisSafety, SideEffectsOfCalledFunctions) {
  // The global g_budget is reached through spend by pays, by way of relay by pays_through, through
  // a comparator handed to std::sort by sorts, and through a method by meters. The function
  // measures uses the same class but calls just size, so it is the method reached that counts and
  // not its class. Both fact and even call in circles without touching state and get no reason.
  const std::string src =
      "#include <algorithm>\n#include <cstdio>\n#include <vector>\n"
      "long g_budget = 100;\n"
      "const int k_limit = 3;\n"
      "static void spend(long n) { g_budget -= n; }\n"
      "static void relay(long n) { spend(n); }\n"
      "static int twice(int x) { return 2 * x + k_limit; }\n"
      "static int log_it(int x) { std::printf(\"%d\", x); return x; }\n"
      "int pays(long n) { spend(n); return 1; }\n"
      "int pays_through(long n) { relay(n); return 1; }\n"
      "int pure_helper(int x) { return twice(x) + twice(x + 1); }\n"
      "int logs(int x) { return log_it(x); }\n"
      "int fact(int n) { return n <= 1 ? 1 : n * fact(n - 1); }\n"
      "int odd(int n);\n"
      "int even(int n) { return n == 0 ? 1 : odd(n - 1); }\n"
      "int odd(int n) { return n == 0 ? 0 : even(n - 1); }\n"
      "int ping(int n);\n"
      "int pong(int n) { if (n == 0) spend(1); return n == 0 ? 0 : ping(n - 1); }\n"
      "int ping(int n) { return n == 0 ? 0 : pong(n - 1); }\n"
      "static bool by_budget(int a, int b) { --g_budget; return a < b; }\n"
      "void sorts(std::vector<int>& v) { std::sort(v.begin(), v.end(), by_budget); }\n"
      "struct Meter { void tick() { spend(1); } int size() const { return 1; } };\n"
      "int meters() { Meter m; m.tick(); return m.size(); }\n"
      "int measures() { Meter m; return m.size(); }\n"
      "int cycle_b(int n);\n"
      "int cycle_a(int n) { int r = n ? cycle_b(n - 1) : 0; --g_budget; return r; }\n"
      "int cycle_b(int n) { return n ? cycle_a(n - 1) : 0; }\n"
      "int remove(int x) { return x - 1; }\n"
      "int own_remove(int x) { return remove(x); }\n";
  const std::string spend_reason = "calls 'spend', which " + global_reason("g_budget");
  // For cycle_a the walk enters cycle_b first, which leads back to cycle_a and so adds nothing;
  // the decrement after that call then gives cycle_a a reason of its own. The pair ping and pong
  // is a cycle as well, but pong calls spend before it goes back to ping.
  struct Case {
    const char* func;
    std::optional<std::string> want;
  } cases[] = {
      {"pays", spend_reason},
      {"pays_through", "calls 'relay', which " + spend_reason},
      {"pure_helper", std::nullopt},
      {"logs", "calls 'log_it', which performs I/O (printf)"},
      {"fact", std::nullopt},
      {"even", std::nullopt},
      {"ping", "calls 'pong', which " + spend_reason},
      {"pong", spend_reason},
      {"sorts", "refers to 'by_budget', which " + global_reason("g_budget")},
      {"meters", "calls 'tick', which " + spend_reason},
      {"measures", std::nullopt},
      {"own_remove", std::nullopt},  // the file's own remove, not C's
      // Asked in this order: cycle_b, walked while cycle_a was, must not be remembered as clean.
      {"cycle_a", global_reason("g_budget")},
      {"cycle_b", "calls 'cycle_a', which " + global_reason("g_budget")},
  };
  ASSERT_TRUE(an::parse_errors(src).empty()) << an::parse_errors(src).at(0);
  for (const auto& c : cases) EXPECT_EQ(an::side_effect_reason(src, c.func), c.want) << c.func;
}

// A chain of calls deeper than the check follows is refused, not taken as clean.
TEST(AnalysisSafety, AVeryDeepCallChainIsRefused) {
  std::string src = "int f0(int x) { return x; }\n";
  // Each function calls the one before it, so f40 stands 40 calls above f0 and f20 stands 20 above
  // it.
  for (int i = 1; i <= 40; ++i)
    src += "int f" + std::to_string(i) + "(int x) { return f" + std::to_string(i - 1) + "(x) + 1; }\n";
  std::optional<std::string> r = an::side_effect_reason(src, "f40");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("nested functions of the file, whose effects are not followed"), std::string::npos) << *r;
  // A chain of 20 calls must still be followed to its end. f20 also lies on the path just refused
  // from f40, and that refusal must not stick to it.
  EXPECT_EQ(an::side_effect_reason(src, "f20"), std::nullopt);
}

TEST(AnalysisSafety, SideEffectCheckPassesParseFailuresOn) {
  const an::ParseFlags bogus{"--target=bogus-none"};
  EXPECT_THROW(an::side_effect_reason("int f() { return 0; }", "f", bogus), an::ParseFailure);
  // The same bad flags are no error here: the list is just empty, although a += in a template body
  // is enough for adds in the next test.
  EXPECT_TRUE(an::template_candidates("template <class T> void f(T& t) { t += 1; }", bogus).empty());
}

TEST(AnalysisSafety, TemplateCandidates) {
  const std::string src =
      "#include \"helper.hpp\"\n"  // helper_sum uses += but lives in a header
      "#include <map>\n#include <unordered_map>\n#include <vector>\n"
      "template <class K> int uses_map(const std::map<K, int>& m) { return (int)m.size(); }\n"
      "template <class K> int uses_umap(const std::unordered_map<K, int>& m) { return (int)m.size(); }\n"
      "template <class T> T adds(T a) { a += 1; return a; }\n"
      "template <class T> void grows(std::vector<T>& v) { v.push_back(T{}); }\n"
      "template <class T> void declared_only(std::vector<T>& v);\n"
      "struct Box { template <class T> void put(std::vector<T>& v) { v.emplace_back(); } };\n"
      "template <class T> T adds(T a, T b) { a += b; return a; }\n"
      "int concrete(int a) { a += 1; return a; }\n";
  // Names come in source order and an overload adds its own entry, so adds stands twice. A
  // std::map parameter, a += or a growing vector makes a candidate. Left out are the unordered_map
  // version, the template without a body, the plain function concrete and helper_sum from the
  // header.
  EXPECT_EQ(an::template_candidates(src, {"-I" + FIXTURES}),
            (std::vector<std::string>{"uses_map", "adds", "grows", "put", "adds"}));
}
