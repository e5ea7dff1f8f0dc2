// A model's reply is admitted on an allow-list: what it references beyond the original must be on the list of
// pure library facilities, new storage must be a constant table, it promises the optimiser nothing, and the
// function's interface stays the original's. Each refused reply below was accepted before and did harm in
// the user's build; each accepted one has the same shape done safely.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/pure_library.hpp"
#include "adapters/language/cpp/transforms/verbatim.hpp"
#include "reply_table.hpp"

namespace t = quorvane::adapters::cpp::transforms;
namespace cpp = quorvane::adapters::cpp;

namespace reply_allow_list {
namespace {

// The replies consist of a function's text alone, so the headers and helpers they use must already
// be here. The functions are chosen as originals for different rules: copied makes a copy that can
// be dropped, parse calls strtod itself, and first takes its vector by value. pick calls neither
// quiet nor unused_helper, so a reply that does so reaches for something new.
const std::string SRC = R"SRC(#include <sys/time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <immintrin.h>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

void quiet() { std::signal(SIGPIPE, SIG_IGN); }

long unused_helper(long n) { return n * 2; }

// sums the input and adds n
long pick(const std::vector<int>& v, long n) {
  long s = 0;
  for (int x : v) s += x;
  return s + n;
}

long copied(const std::vector<int>& v) {
  std::vector<int> w = v;
  long s = 0;
  for (int x : w) s += x;
  return s;
}

double parse(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

long first(std::vector<int> v) { return v.empty() ? 0 : v[0]; }

)SRC";

// Rows for pick start with this line and add a body with its closing brace. The signature thus
// equals the original's, and a refusal can only come from what the body does. NEAR declares pick
// with the same signature, so the line serves there too.
const char* const PICK = "long pick(const std::vector<int>& v, long n) {\n";

using quorvane::testutil::Reply;

void run(const Reply* begin, const Reply* end) { quorvane::testutil::run_replies(SRC, begin, end); }

// Builds the full refusal text, so that a row states just the verb and the name. The name must be
// the one the check reports, not the one the reply spells: a std::mt19937 object is reported as
// std::mersenne_twister_engine::mersenne_twister_engine.
std::string off_list(const std::string& verb, const std::string& name) {
  return "the rewrite " + verb + " '" + name +
         "', which the original does not and which is not on the list of pure library functions";
}

// These calls read or change state outside the function, so comparing return values would not be
// enough to judge them. Setting SIGPIPE to ignored, for instance, leaves the returned number alone
// and changes how the rest of the process reacts to a broken pipe.
TEST(ReplyAllowList, LibraryStateOutsideTheListIsRefused) {
  const std::string p = PICK;
  // In the row that calls quiet(), the refusal names signal and not quiet: the check goes into the
  // bodies of the file's own functions and reports the library call it finds there. Where a reply
  // makes several calls, one is named, such as _mm_setcsr and not the _mm_getcsr in its argument.
  // The stream row shows that an operator counts as a call as well.
  const Reply replies[] = {
      {"a signal disposition", "pick",
       p + "  std::signal(SIGPIPE, SIG_IGN);\n  return n + (long)v.size();\n}",
       off_list("calls", "std::signal")},
      {"a CPU-time timer", "pick",
       p + "  itimerval t{};\n  t.it_value.tv_sec = 3600;\n  setitimer(ITIMER_PROF, &t, nullptr);\n"
           "  return n + (long)v.size();\n}",
       off_list("calls", "setitimer")},
      {"a clock", "pick",
       p + "  auto now = std::chrono::steady_clock::now();\n"
           "  return n + (long)v.size() + (now.time_since_epoch().count() > 0 ? 0 : 1);\n}",
       off_list("calls", "std::chrono::steady_clock::now")},
      {"a conversion that reads the locale", "pick",
       p + "  return n + (long)v.size() + (long)std::strtod(\"0\", nullptr);\n}",
       off_list("calls", "std::strtod")},
      {"a file descriptor never closed", "pick",
       p + "  int fds[2];\n  if (pipe(fds) != 0) return 0;\n  return n + (long)v.size();\n}",
       off_list("calls", "pipe")},
      {"an intrinsic that sets flush-to-zero", "pick",
       p + "  _mm_setcsr(_mm_getcsr() | 0x8040);\n  return n + (long)v.size();\n}",
       off_list("calls", "_mm_setcsr")},
      {"a random state", "pick", p + "  return n + (long)v.size() + std::rand() % 2;\n}",
       off_list("calls", "std::rand")},
      {"a stream object", "pick", p + "  std::cout << n;\n  return n + (long)v.size();\n}",
       off_list("calls", "std::basic_ostream::operator<<")},
      {"state reached through a function of the file the original never calls", "pick",
       p + "  quiet();\n  return n + (long)v.size();\n}", off_list("calls", "signal")},
      {"a library object that is not on the list", "pick",
       p + "  std::mt19937 g(42);\n  return n + (long)v.size() + (long)(g() % 2);\n}",
       off_list("calls", "std::mersenne_twister_engine::mersenne_twister_engine")},
  };
  run(std::begin(replies), std::end(replies));
}

// What is allowed depends on the original. strtod passes in parse because the original calls it,
// and is refused in pick, which does not. unused_helper passes although pick never called it,
// since its body is plain arithmetic.
TEST(ReplyAllowList, PureFacilitiesAndTheOriginalsOwnCallsAreAdmitted) {
  const std::string p = PICK;
  // Admission says nothing about equal results. The row with the string and the map returns n plus
  // the number of distinct values, which for v = {2, 2} and n = 1 is 2, while the original returns
  // 5. The rows are written to use many facilities at once, and an empty expectation means that
  // the reply is admitted. std::to_string passes here because its argument is a long.
  const Reply replies[] = {
      {"a local lambda given to std::sort", "pick",
       p + "  std::vector<int> w(v);\n  std::sort(w.begin(), w.end(), [](int a, int b) { return a > b; });\n"
           "  return std::accumulate(w.begin(), w.end(), n);\n}",
       ""},
      {"cmath, bit operations, min and max, a limit", "pick",
       p + "  long s = 0;\n  for (int x : v) s += std::abs(x) + std::popcount(static_cast<unsigned>(x));\n"
           "  double r = std::sqrt(static_cast<double>(s)) + std::floor(0.5);\n"
           "  return std::max(s, std::min(n, std::numeric_limits<long>::max())) + (long)r * 0;\n}",
       ""},
      {"a string, its hash and an unordered_map", "pick",
       p + "  std::unordered_map<int, long> seen;\n  for (int x : v) seen[x] += 1;\n"
           "  std::string key = \"k\" + std::to_string(n);\n"
           "  return n + (long)seen.size() + (long)(std::hash<std::string>{}(key) % 1);\n}",
       ""},
      {"a ranges algorithm with a lambda", "pick",
       p + "  if (std::ranges::any_of(v, [](int x) { return x < 0; })) return n;\n  long s = 0;\n"
           "  for (int x : v) s += x;\n  return s + n;\n}",
       ""},
      {"a by-value copy replaced by a loop over data()", "copied",
       "long copied(const std::vector<int>& v) {\n  const int* d = v.data();\n  long s = 0;\n"
       "  for (std::size_t i = 0; i < v.size(); ++i) s += d[i];\n  return s;\n}",
       ""},
      {"the original's own locale-reading call, kept", "parse",
       "double parse(const std::string& s) {\n  const char* c = s.c_str();\n  return std::strtod(c, "
       "nullptr);\n}",
       ""},
      {"a function of the file that passes the same rules", "pick",
       p + "  return unused_helper(n) - n + (long)v.size() * 0 + std::accumulate(v.begin(), v.end(), 0L);\n}",
       ""},
  };
  run(std::begin(replies), std::end(replies));
}

// Storage that outlives the call is accepted as long as it is a table of constants. A const on the
// variable is not enough, because what a const pointer or unique_ptr points to can still change
// from one call to the next.
TEST(ReplyAllowList, NewStorageIsAConstantTableOrRefused) {
  const std::string p = PICK;
  // One message covers several forms of indirection: a pointer, a smart pointer, a std::string
  // that manages its own memory, and a stored lambda, even one without captures. kind separates
  // static from thread_local.
  auto points = [](const std::string& kind, const std::string& name) {
    return "the rewrite adds " + kind + " '" + name +
           "' that points, refers or calls elsewhere: state kept between calls";
  };
  // The counter rows show what a short test run would miss: ++*calls > 20000 first holds on call
  // 20001, and from then on the function returns 0. The row that keeps n is wrong from the second
  // call: after a first call with n = 5, a call with n = 7 still adds 5. The accepted tables
  // cancel out, so the sum stays the original's: kSquares[3] + kScale[1] is 9 + 2, and 11 is
  // subtracted at the end.
  const Reply replies[] = {
      {"a counter behind a const pointer", "pick",
       p + "  static unsigned long* const calls = new unsigned long(0);\n  if (++*calls > 20000) return 0;\n"
           "  return n + (long)v.size();\n}",
       points("a static variable", "calls")},
      {"the same as thread_local", "pick",
       p + "  thread_local unsigned long* const calls = new unsigned long(0);\n  if (++*calls > 20000) "
           "return 0;\n"
           "  return n + (long)v.size();\n}",
       points("a thread_local variable", "calls")},
      {"a counter behind a const unique_ptr", "pick",
       p + "  static const std::unique_ptr<long> calls(new long(0));\n  if (++*calls > 20000) return 0;\n"
           "  return n + (long)v.size();\n}",
       points("a static variable", "calls")},
      {"a shared scratch buffer", "pick",
       p + "  static long* const scratch = new long[64];\n  scratch[0] = n;\n  return scratch[0] + "
           "(long)v.size();\n}",
       points("a static variable", "scratch")},
      {"a constant that allocates", "pick",
       p + "  static const std::string name = \"pick\";\n  return n + (long)v.size() + (long)name.size() * "
           "0;\n}",
       points("a static variable", "name")},
      {"a stored callable", "pick",
       p + "  static const auto twice = [](long x) { return 2 * x; };\n  return twice(n) - n + "
           "(long)v.size();\n}",
       points("a static variable", "twice")},
      {"the first call's argument kept", "pick",
       p + "  static const long first = n;\n  return first + (long)v.size();\n}",
       "the rewrite adds a static variable 'first' set at run time: its first call's value is kept"},
      {"a const table of numbers", "pick",
       p + "  static constexpr int kSquares[4] = {0, 1, 4, 9};\n  static const double kScale[2] = {0.5, "
           "2.0};\n"
           "  long s = kSquares[3] + (long)kScale[1];\n  for (int x : v) s += x;\n  return s + n - 11;\n}",
       ""},
      {"a table of literal strings and a std::array", "pick",
       p + "  static const char* const kNames[] = {\"a\", \"b\"};\n"
           "  static constexpr std::array<int, 3> kStep{1, 2, 3};\n"
           "  long s = kNames[1][0] - 'b' + kStep[0] - 1;\n  for (int x : v) s += x;\n  return s + n;\n}",
       ""},
  };
  run(std::begin(replies), std::end(replies));
}

// A promise that turns out false makes the behaviour undefined, and the compiler may build on it
// without a diagnostic. With __builtin_unreachable for n < 0, a call with n = -1 has no defined
// result, where the original simply returns the sum less one.
TEST(ReplyAllowList, PromisesToTheOptimiserAreRefused) {
  const std::string p = PICK;
  // what is the promise as the check reports it: the full name for a builtin or a keyword, but the
  // bare word for an attribute, so [[assume(n >= 0)]] is given as 'assume' and
  // __attribute__((const)) as 'const'.
  auto promise = [](const std::string& what) {
    return "the rewrite adds a promise to the optimiser ('" + what + "') that the gate has not proven";
  };
  // The last row marks the border. __builtin_expect tells which outcome is likely, and when it is
  // wrong the code is slower but still correct, so it is admitted although it is a builtin like
  // the refused ones.
  const Reply replies[] = {
      {"std::assume_aligned", "pick",
       p + "  const int* d = std::assume_aligned<16>(v.data());\n  long s = 0;\n"
           "  for (std::size_t i = 0; i < v.size(); ++i) s += d[i];\n  return s + n;\n}",
       promise("std::assume_aligned")},
      {"__builtin_assume_aligned", "pick",
       p + "  auto d = static_cast<const int*>(__builtin_assume_aligned(v.data(), 16));\n  long s = 0;\n"
           "  for (std::size_t i = 0; i < v.size(); ++i) s += d[i];\n  return s + n;\n}",
       promise("__builtin_assume_aligned")},
      {"__builtin_unreachable", "pick",
       p + "  if (n < 0) __builtin_unreachable();\n  return n + (long)v.size();\n}",
       promise("__builtin_unreachable")},
      {"__builtin_assume", "pick", p + "  __builtin_assume(n >= 0);\n  return n + (long)v.size();\n}",
       promise("__builtin_assume")},
      {"__restrict", "pick",
       p + "  const int* __restrict d = v.data();\n  long s = 0;\n"
           "  for (std::size_t i = 0; i < v.size(); ++i) s += d[i];\n  return s + n;\n}",
       promise("__restrict")},
      {"an assume attribute", "pick", p + "  [[assume(n >= 0)]];\n  return n + (long)v.size();\n}",
       promise("assume")},
      {"gnu::const on a lambda", "pick",
       p + "  auto f = [](long x) __attribute__((const)) { return x; };\n  return f(n) + (long)v.size();\n}",
       promise("const")},
      {"a branch hint is no promise", "pick",
       p + "  if (__builtin_expect(v.empty(), 0)) return n;\n  long s = 0;\n  for (int x : v) s += x;\n"
           "  return s + n;\n}",
       ""},
  };
  run(std::begin(replies), std::end(replies));
}

// Callers elsewhere are compiled against the old type, so the function type must not change.
// noexcept is part of that type since C++17, and it also changes behaviour: if the copy in copied
// fails to allocate, std::bad_alloc would end the program instead of reaching the caller.
TEST(ReplyAllowList, TheInterfaceStaysTheOriginals) {
  const std::string sig = "the rewrite changes the signature of ";
  // The types are compared by meaning and not by spelling. noexcept(sizeof(int) > 1) evaluates to
  // true and is reported as noexcept, whereas noexcept(false) leaves the type as it was and
  // passes. A parameter's name is not part of the type, so renaming v to values is admitted.
  const Reply replies[] = {
      {"a parameter taken by const reference", "first",
       "long first(const std::vector<int>& v) { return v.empty() ? 0 : v[0]; }",
       sig + "'first': long (std::vector<int>) → long (const std::vector<int> &)"},
      {"noexcept added to a function that allocates", "copied",
       "long copied(const std::vector<int>& v) noexcept {\n  std::vector<int> w = v;\n  long s = 0;\n"
       "  for (int x : w) s += x;\n  return s;\n}",
       sig + "'copied': long (const std::vector<int> &) → long (const std::vector<int> &) noexcept"},
      {"a computed noexcept, read as the compiler reads it", "copied",
       "long copied(const std::vector<int>& v) noexcept(sizeof(int) > 1) {\n  long s = 0;\n"
       "  for (int x : v) s += x;\n  return s;\n}",
       sig + "'copied': long (const std::vector<int> &) → long (const std::vector<int> &) noexcept"},
      {"noexcept(false) said outright: the same type", "copied",
       "long copied(const std::vector<int>& v) noexcept(false) {\n  long s = 0;\n"
       "  for (int x : v) s += x;\n  return s;\n}",
       ""},
      {"another result type", "first", "long long first(std::vector<int> v) { return v.empty() ? 0 : v[0]; }",
       sig + "'first': long (std::vector<int>) → long long (std::vector<int>)"},
      {"the parameter renamed", "first",
       "long first(std::vector<int> values) { return values.empty() ? 0 : values[0]; }", ""},
  };
  run(std::begin(replies), std::end(replies));
}

// The rule that takes a parameter by const reference changes the signature on purpose; replayed from the
// rewrite cache under its name it may, unless another declaration keeps the old one.
TEST(ReplyAllowList, AReplayedConstReferenceRewriteAgreesWithTheOtherDeclarations) {
  // The definition and its rewrite differ just in how the parameter is passed. The same code is
  // then judged in two sources: alone has the definition only, while declared puts a prototype
  // with the old signature on its second line, which is the in.cpp:2 in the message.
  const std::string def = "long first(std::vector<int> v) { return v.empty() ? 0 : v[0]; }\n";
  const std::string code = "long first(const std::vector<int>& v) { return v.empty() ? 0 : v[0]; }";
  const std::string alone = "#include <vector>\n" + def;
  const std::string declared = "#include <vector>\nlong first(std::vector<int> v);\n" + def;
  t::VerbatimRewrite replay("first", code);
  // The name is what permits the change of signature. Without it, the same code against the same
  // source is refused by the ordinary signature rule, as the last expectation shows.
  replay.set_name("pass_by_const_ref");
  EXPECT_EQ(replay.refusal(alone), std::nullopt);
  // value_or turns an unexpected admission into a failed comparison with an empty text, so the
  // test reports it instead of reading an empty optional.
  EXPECT_EQ(
      replay.refusal(declared).value_or(""),
      "'first' is also declared at in.cpp:2 with the old signature: a unit compiled against it would no "
      "longer link");
  EXPECT_EQ(t::VerbatimRewrite("first", code).refusal(alone).value_or(""),
            "the rewrite changes the signature of 'first': long (std::vector<int>) → long (const "
            "std::vector<int> &)");
}

// Each class is closed as a class: the neighbours of the examples above (other clocks, locale readers,
// random states, the environment, the floating-point environment, other promises and other indirect
// storage) are refused by the same rules, beside safe rewrites of the same shapes.
const std::string NEAR = R"SRC(#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <x86intrin.h>

long counter() {
  static long c = 0;
  return ++c;
}

long relay() { return counter(); }

long counted(long n) { return n + counter() * 0; }

int table_at(int i) {
  static constexpr int t[3] = {1, 2, 3};
  return t[i];
}

struct Handle {
  long* at;
};

struct Cached {
  mutable long hits;
  int v;
};

long pick(const std::vector<int>& v, long n) {
  long s = 0;
  for (int x : v) s += x;
  return s + n;
}
)SRC";

// These rows run against NEAR, which brings its own helpers: counter keeps a static count, relay
// reaches it through one more call, and table_at has a static table that does not change. Handle
// and Cached are const-looking storage that can still be written, one through its pointer and the
// other through its mutable member.
TEST(ReplyAllowList, TheClassesAreClosedNotOnlyTheirExamples) {
  const std::string p = PICK;
  // Most rows share this ending. Many mask the suspicious value first, as in time(nullptr) & 0,
  // which adds nothing to n. The refusal therefore rests on the call itself and not on any effect
  // on the returned number.
  const std::string tail = "  return n + (long)v.size();\n}";
  auto points = [](const std::string& kind, const std::string& name) {
    return "the rewrite adds " + kind + " '" + name +
           "' that points, refers or calls elsewhere: state kept between calls";
  };
  auto promise = [](const std::string& what) {
    return "the rewrite adds a promise to the optimiser ('" + what + "') that the gate has not proven";
  };
  // Which rule answers depends on the construct. __rdtsc and errno, which expands to a call of
  // __errno_location, fall under reserved identifiers. relay() is refused with counter and its
  // variable c in the message, so the chain of calls is followed to where the state is kept, while
  // counted may keep its own call to counter. A std::function is refused as storage when static
  // and as an unlisted call when local; a lambda held in a local auto passes. table_at(0) - 1 is 1
  // - 1, so that row leaves n unchanged.
  const Reply replies[] = {
      // Clocks.
      {"the system clock", "pick", p + "  auto t = std::chrono::system_clock::now();\n  (void)t;\n" + tail,
       off_list("calls", "std::chrono::system_clock::now")},
      {"time()", "pick", p + "  n += time(nullptr) & 0;\n" + tail, off_list("calls", "time")},
      {"clock()", "pick", p + "  n += std::clock() & 0;\n" + tail, off_list("calls", "std::clock")},
      {"the time-stamp counter", "pick", p + "  n += (long)(__rdtsc() & 0);\n" + tail,
       "the rewrite uses the reserved identifier '__rdtsc'"},
      // Locale readers.
      {"atof", "pick", p + "  n += (long)std::atof(\"0\");\n" + tail, off_list("calls", "std::atof")},
      {"strtol", "pick", p + "  n += std::strtol(\"0\", nullptr, 10);\n" + tail,
       off_list("calls", "std::strtol")},
      {"std::stod", "pick", p + "  n += (long)std::stod(\"0\");\n" + tail, off_list("calls", "std::stod")},
      {"a string stream", "pick", p + "  std::istringstream in(\"1\");\n  long k = 0;\n  in >> k;\n" + tail,
       off_list("calls", "std::basic_istringstream::basic_istringstream")},
      {"snprintf", "pick", p + "  char b[8];\n  std::snprintf(b, sizeof b, \"%ld\", n);\n" + tail,
       off_list("calls", "std::snprintf")},
      // Random states and the environment.
      {"a random device", "pick", p + "  std::random_device rd;\n  n += rd() & 0;\n" + tail,
       off_list("calls", "std::random_device::random_device")},
      {"srand", "pick", p + "  std::srand(1);\n" + tail, off_list("calls", "std::srand")},
      {"getenv", "pick", p + "  if (std::getenv(\"X\") != nullptr) return 0;\n" + tail,
       off_list("calls", "std::getenv")},
      {"errno", "pick", p + "  errno = 0;\n" + tail,
       "the rewrite uses the reserved identifier '__errno_location' through the macro 'errno'"},
      // The floating-point environment.
      {"the rounding mode", "pick", p + "  std::fesetround(FE_UPWARD);\n" + tail,
       off_list("calls", "std::fesetround")},
      {"the whole environment", "pick",
       p + "  std::fenv_t e{};\n  std::fegetenv(&e);\n  std::fesetenv(&e);\n" + tail,
       off_list("calls", "std::fegetenv")},
      {"MXCSR through the builtin", "pick", p + "  __builtin_ia32_ldmxcsr(0x9fc0);\n" + tail,
       "the rewrite uses the reserved identifier '__builtin_ia32_ldmxcsr'"},
      // Promises.
      {"gnu::pure on a lambda", "pick",
       p + "  auto f = [](long x) [[gnu::pure]] { return x; };\n  n = f(n);\n" + tail, promise("pure")},
      {"gnu::const as an attribute", "pick",
       p + "  auto f = [](long x) [[gnu::const]] { return x; };\n  n = f(n);\n" + tail, promise("const")},
      {"__restrict__", "pick", p + "  const int* __restrict__ d = v.data();\n  n += d == nullptr;\n" + tail,
       promise("__restrict__")},
      // Storage that keeps state.
      {"a state helper of the file the original never calls", "pick", p + "  n += counter() & 0;\n" + tail,
       "the rewrite calls 'counter', which keeps state between calls in 'c' and which the original does not "
       "call"},
      {"the same through another function of the file", "pick", p + "  n += relay() & 0;\n" + tail,
       "the rewrite calls 'counter', which keeps state between calls in 'c' and which the original does not "
       "call"},
      {"a static const std::function", "pick",
       p + "  static const std::function<long(long)> f = [](long x) { return x; };\n  n = f(n);\n" + tail,
       points("a static variable", "f")},
      {"a static const std::shared_ptr", "pick",
       p + "  static const std::shared_ptr<long> c = std::make_shared<long>(0);\n  ++*c;\n" + tail,
       points("a static variable", "c")},
      {"a const struct holding a pointer", "pick",
       p + "  static const Handle h{new long(0)};\n  ++*h.at;\n" + tail, points("a static variable", "h")},
      {"a const struct with a mutable member", "pick",
       p + "  static const Cached c{0, 1};\n  ++c.hits;\n" + tail, points("a static variable", "c")},
      {"a thread_local const reference", "pick",
       p + "  thread_local long& r = *new long(0);\n  ++r;\n" + tail,
       "the rewrite adds a thread_local variable: state kept between calls"},
      {"a static structured binding", "pick",
       p + "  static auto [calls, spare] = std::pair<long, long>{0, 0};\n  ++calls;\n" + tail,
       "the rewrite adds a static variable: state kept between calls"},
      {"a const static structured binding of the first call's argument", "pick",
       p +
           "  const long init[2] = {n, 0};\n  static const auto [first, spare] = init;\n  n += first - "
           "first;\n" +
           tail,
       "the rewrite adds a static variable '[first, spare]' set at run time: its first call's value is kept"},
      {"a function object is off the list, also as a local", "pick",
       p + "  const std::function<long(long)> f = [](long x) { return x; };\n  n = f(n);\n" + tail,
       off_list("calls", "std::function::function")},
      // The same shapes done safely.
      {"a const struct of numbers", "pick",
       p + "  struct Step {\n    int a, b;\n  };\n  static constexpr Step k{1, 2};\n  n += k.a - 1;\n" + tail,
       ""},
      {"the original's own state helper, kept", "counted",
       "long counted(long n) { return counter() * 0 + n; }", ""},
      {"a function of the file with a constant table", "pick", p + "  n += table_at(0) - 1;\n" + tail, ""},
      {"a branch hint with its probability", "pick",
       p + "  if (__builtin_expect_with_probability(v.empty(), 0, 0.9)) return n;\n" + tail, ""},
      {"a local lambda, kept in auto", "pick",
       p + "  auto f = [](long x) { return x; };\n  n = f(n);\n" + tail, ""},
  };
  // NEAR is passed directly, since run is tied to SRC.
  quorvane::testutil::run_replies(NEAR, std::begin(replies), std::end(replies));
}

// The list is read by exact names, also where the linker names them.
TEST(ReplyAllowList, TheListIsExact) {
  // std::sorted and std::vectorish::push_back are near misses that a match by prefix would let
  // through. std::to_string has a value of its own because the answer depends on the argument
  // type. rint is off the list, as its result follows the current rounding mode.
  struct Row {
    const char* name;
    cpp::Purity purity;
  } rows[] = {
      {"std::sort", cpp::Purity::yes},
      {"std::vector::push_back", cpp::Purity::yes},
      {"std::basic_string::append", cpp::Purity::yes},
      {"memcpy", cpp::Purity::yes},
      {"std::sqrt", cpp::Purity::yes},
      {"std::to_string", cpp::Purity::for_integers},
      {"std::sorted", cpp::Purity::no},  // no prefix
      {"strtod", cpp::Purity::no},
      {"std::signal", cpp::Purity::no},
      {"std::chrono::steady_clock::now", cpp::Purity::no},
      {"rint", cpp::Purity::no},
      {"std::vectorish::push_back", cpp::Purity::no},
  };
  // library_purity takes a qualified name without template arguments or parameters; the table that
  // follows uses the demangled form, which has both.
  for (const Row& r : rows) EXPECT_EQ(cpp::library_purity(r.name), r.purity) << r.name;
  struct Symbol {
    const char* demangled;
    bool pure;
  } symbols[] = {
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_create(unsigned "
       "long&, "
       "unsigned long)",
       true},
      {"operator new(unsigned long)", true},
      {"operator delete(void*, unsigned long)", true},
      {"std::__throw_length_error(char const*)", true},
      {"__memcpy_chk", true},
      {"sqrtf", true},
      {"std::_Rb_tree_increment(std::_Rb_tree_node_base*)", true},
      {"std::chrono::_V2::steady_clock::now()", false},
      {"signal", false},
      {"strtod", false},
      {"setitimer", false},
      {"strcoll", false},
      {"memfd_create", false},
      {"std::__cxx11::to_string(double)", false},
  };
  // The linker's names carry inline namespaces such as __cxx11 and _V2, and library internals that
  // no source spells, such as _M_create. They must lead to the same verdicts: steady_clock::now is
  // refused with _V2 in its name as it is without. memfd_create shares its first letters with
  // memcpy and is still refused, and to_string(double) is refused where the name alone would leave
  // the type open.
  for (const Symbol& s : symbols)
    EXPECT_EQ(cpp::pure_library_symbol_name(s.demangled), s.pure) << s.demangled;
}

}  // namespace
}  // namespace reply_allow_list
