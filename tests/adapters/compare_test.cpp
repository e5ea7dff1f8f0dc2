#include "adapters/domain/performance/compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapters/domain/performance/compare_internal.hpp"
#include "adapters/domain/performance/harness/program.hpp"
#include "runtime/harness_protocol.hpp"
#include "util/errors.hpp"

namespace perf = quorvane::adapters::performance;

TEST(Compare, MatchTable) {
  struct Case {
    const char* a;
    const char* b;
    double tol;
    bool want;
  } cases[] = {
      // Exact mode: every byte counts.
      {"a \n", "a\n", 0, false},
      {"1\n", "1", 0, false},
      {"1\r\n", "1\n", -1, false},
      {"", "", 0, true},
      {"1 2\n", "1 2\n", 0, true},
      // Tolerant mode: only tokens count.
      {"a \n", "a\n", 1e-3, true},
      {"1\n", "1", 1e-3, true},
      {"1\r\n", "1\n", 1e-3, true},
      {"1 2\n3\n", "1\n2 3\n", 1e-3, true},
      {"1 2\n", "1 2 2\n", 0.5, false},
      {"", "", 1e-3, true},
      {"2.0", "4.0", 0.5, true},
      {"1.0", "3.0", 0.5, false},
      {"1000000.0", "1000001.0", 1e-6, true},
      {"1000000.0", "1000002.0", 1e-6, false},
      {"1e6", "1.000001e6", 1e-6, true},
      {"0.0", "-0.0", 1e-9, true},
      {"0.0", "1e-13", 0.05, false},
      // Integer tokens (counts, checksums, integer results) must be equal text under any tolerance.
      {"2", "4", 0.5, false},
      {"1000000", "1000001", 1e-6, false},
      {"0", "-0", 1e-3, false},
      {"5", "5.0", 1e-3, false},
      {"3 1.0 2.0", "4 1.0 2.0", 1e-3, false},
      // Words and forms that are not numbers.
      {"1.5", "x", 1e-3, false},
      {"abc", "abc", 1e-3, true},
      {"0x10", "16", 1e-3, false},
      {"0x1.8p+1", "3.0", 1e-3, false},
      {"1_000.5", "1000.5", 1e-9, true},
      {"1__000.5", "1000.5", 1e-9, false},
      {"5.", ".5e1", 1e-9, true},
      {"1e400", "inf", 1e-9, true},
      // NaN matches only NaN, an infinity only the same infinity.
      {"nan", "1.5", 1e-3, false},
      {"1.5", "NaN", 1e-3, false},
      {"nan", "NAN", 1e-3, true},
      {"inf", "-inf", 1e-3, false},
      {"inf", "3.0", 1e-3, false},
      {"inf", "Infinity", 1e-3, true},
      {"-inf", "-INF", 1e-3, true},
      // Unicode white space separates tokens.
      {"1.0\xc2\xa0"
       "2.0",
       "1.0 2.0", 1e-9, true},
      {"1.0\xe2\x80\xa8"
       "2.0",
       "1.0\n2.0", 1e-9, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perf::outputs_match(c.a, c.b, c.tol), c.want)
        << "'" << c.a << "' vs '" << c.b << "' tol " << c.tol;
  }
}

TEST(Compare, ReadNumberGrammar) {
  struct Case {
    const char* tok;
    bool ok;
    bool floating;
    double value;
  } cases[] = {
      {"5", true, false, 5},      {"-5", true, false, -5},   {"+5", true, false, 5},
      {"5.", true, true, 5},      {".5", true, true, 0.5},   {"1e3", true, true, 1000},
      {"1E+3", true, true, 1000}, {"1_0", true, false, 10},  {"1e1_0", true, true, 1e10},
      {"1e-400", true, true, 0},  {"", false, false, 0},     {"-", false, false, 0},
      {".", false, false, 0},     {"1e", false, false, 0},   {"_1", false, false, 0},
      {"1_", false, false, 0},    {"1._5", false, false, 0}, {"nan(1)", false, false, 0},
      {"1,000", false, false, 0}, {"++1", false, false, 0},
  };
  for (const auto& c : cases) {
    auto n = perf::detail::read_number(c.tok);
    EXPECT_EQ(n.ok, c.ok) << c.tok;
    if (!c.ok || !n.ok) continue;
    EXPECT_EQ(n.floating, c.floating) << c.tok;
    EXPECT_EQ(n.value, c.value) << c.tok;
  }
  EXPECT_TRUE(std::isinf(perf::detail::read_number("-1e999").value));
  EXPECT_LT(perf::detail::read_number("-1e999").value, 0);
}

TEST(Compare, FirstDiffTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"a\nb\nc\n", "a\nX\nc\n", "line 2: 'b' != 'X'"},
      {"a\n", "a", "outputs differ in length"},
      {"a\r\nb\r\n", "a\nb\n", "outputs differ in length"},
      {"a\nb\n", "a\n", "outputs differ in length"},
      {"", "", "outputs differ in length"},
      {"it's\n", "its\n", "line 1: \"it's\" != 'its'"},
      {"a'b\"c\n", "x\n", "line 1: 'a\\'b\"c' != 'x'"},
      {"\t\x01\\\n", "\x7f\n", "line 1: '\\t\\x01\\\\' != '\\x7f'"},
      {"x\vy\n", "x\ny\n", "outputs differ in length"},
      {"\xc3\xa9\n", "\xc2\x85z\n", "line 1: '\xc3\xa9' != ''"},
      {"\xc2\xa0\n", "\xff\n", "line 1: '\\xa0' != '\\xff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(perf::first_diff(c.a, c.b), c.want) << c.a;
}

// A differing result line names its first differing value and where it stands in the printed containers,
// each text cut to a readable width.
TEST(Compare, FirstDiffNamesThePlace) {
  const std::string wide(8124, '7');
  struct Case {
    std::string a, b;
    double tol;
    std::string want;
  } cases[] = {
      // A transpose that gives one row of three where three rows of one are due.
      {"[3] [1] 1 [1] 2 [1] 3\n", "[1] [3] 1 2 3\n", 0, "line 1 at the length: '[3]' != '[1]'"},
      {"[4] [2] 1 2 [2] 3 4 [2] 5 6 [2] 7 8\n", "[4] [2] 1 2 [2] 3 4 [2] 5 6 [2] 7 9\n", 0,
       "line 1 at [3][1]: '8' != '9'"},
      {"[2] [2] 1 2 [1] 3\n", "[2] [2] 1 2 [2] 3 4\n", 0, "line 1 at the length of [1]: '[1]' != '[2]'"},
      {"[3] 1.0 2.0 3.0\n", "[3] 1.0 2.0000001 3.5\n", 1e-6, "line 1 at [2]: '3.0' != '3.5'"},
      {"[5000] ~2 11 22 33\n", "[5000] ~2 11 23 33\n", 0, "line 1 at values 2 to 3: '22' != '23'"},
      {"[90] ~9 ^ab 1.5 2.5\n", "[90] ~9 ^ac 1.5 2.5\n", 0, "line 1 at the lengths within: '^ab' != '^ac'"},
      // Not printed as containers: the value is counted.
      {"3 99\n", "3 98\n", 0, "line 1, value 2: '99' != '98'"},
      {"#args 4a 7\n", "#args 4a 8\n", 0, "line 1 (#args), value 3: '7' != '8'"},
      {"#throw std::out_of_range at\n", "0\n", 0, "line 1: '#throw std::out_of_range at' != '0'"},
      // One value a side, or equal up to the shorter one's end: the lines, cut.
      {wide + "\n", wide + "8\n", 0,
       "line 1: '" + std::string(61, '7') + "...' != '" + std::string(61, '7') + "...'"},
      // A pass under another rounding mode is named with it, up to the end of its input.
      {"[1] 2\n#again\n#round FE_UPWARD\n[1] 2\n#same\n#end\n",
       "[1] 2\n#again\n#round FE_UPWARD\n[1] 3\n#same\n#end\n", 0,
       "line 4 at [0]: '2' != '3' (only under FE_UPWARD)"},
      {"1\n#again\n#round FE_DOWNWARD\n1.5\n#round FE_TOWARDZERO\n1.25\n#same\n#end\n",
       "1\n#again\n#round FE_DOWNWARD\n1.5\n#round FE_TOWARDZERO\n1.5\n#same\n#end\n", 1e-9,
       "line 6: '1.25' != '1.5' (only under FE_TOWARDZERO)"},
      {"#round FE_UPWARD\n1\n#same\n#end\n5\n", "#round FE_UPWARD\n1\n#same\n#end\n6\n", 0,
       "line 5: '5' != '6'"},
      {"[2] " + wide + " 1\n", "[2] " + wide + " 2\n", 0, "line 1 at [1]: '1' != '2'"},
  };
  for (const auto& c : cases) EXPECT_EQ(perf::first_diff(c.a, c.b, c.tol), c.want) << c.a << " / " << c.b;
}

// Under a tolerance the line named is one that fails it; the harness's own state and representation lines are
// named by what changed.
TEST(Compare, FirstDiffNamesWhatFailed) {
  const std::string state =
      "#state fenv=1f80 errno=0 locale=9a signals=5 sigmask=7 timers=3 fds=5 rlimits=1 umask=22 cwd=4 "
      "environ=8 threads=1\n";
  auto with = [&](const std::string& key, const std::string& value) {
    std::string s = state;
    const std::size_t at = s.find(" " + key + "=") + key.size() + 2;
    return s.replace(at, s.find(' ', at) - at, value);
  };
  struct Case {
    std::string a, b;
    double tol;
    std::string want;
  } cases[] = {
      {"1.6584752033117649\n5.0\n", "1.6584752033117651\n6.0\n", 1e-9, "line 2: '5.0' != '6.0'"},
      {"1.6584752033117649\n5.0\n", "1.6584752033117651\n6.0\n", 0,
       "line 1: '1.6584752033117649' != "
       "'1.6584752033117651'"},
      // Tokens split into other lines: no single line fails, the first that differs is named.
      {"1.0 2.0\n", "1.0\n2.0\n", 1e-9, "line 1: '1.0 2.0' != '1.0'"},
      {"3\n" + state, "3\n" + with("fenv", "9f80"), 0,
       "the rewrite left the floating-point environment changed for the caller"},
      {state, with("signals", "6"), 1e-9, "the rewrite left a signal's disposition changed for the caller"},
      {state, with("timers", "4"), 0, "the rewrite left an interval timer changed for the caller"},
      {state, with("fds", "6"), 0, "the rewrite left the open descriptors changed for the caller"},
      {state, with("threads", "2"), 0, "the rewrite left the running threads changed for the caller"},
      {"#shapes = = =\n", "#shapes 1a = =\n", 0,
       "the rewrite gives another result than the original for strings and containers grown by push_back"},
      {"#shapes = = =\n", "#shapes = = 7\n", 0,
       "the rewrite gives another result than the original for argument objects on the heap and pointer "
       "buffers one element past an aligned start"},
  };
  for (const auto& c : cases) EXPECT_EQ(perf::first_diff(c.a, c.b, c.tol), c.want) << c.a << " / " << c.b;
  // Every part the harness prints has its words, in the order it prints them.
  const std::string_view prelude = quorvane::adapters::performance::harness::PRELUDE;
  std::size_t at = prelude.find("\"#state ");
  ASSERT_NE(at, std::string::npos);
  for (const auto& part : quorvane::runtime::harness_protocol::STATE_PARTS) {
    at = prelude.find(std::string(part.key) + "=%", at);
    EXPECT_NE(at, std::string::npos) << part.key;
  }
}
