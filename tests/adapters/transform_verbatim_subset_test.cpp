// A model's rewrite is code from an untrusted author: beyond what the original function already does, it may
// not tell the harness from the user's build, reach outside the process or keep state between calls. Each
// refused reply below was accepted before; each accepted one has the same shape and must stay accepted.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/reply_subset.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "adapters/language/cpp/transforms/verbatim.hpp"
#include "reply_table.hpp"

namespace q = quorvane::adapters::cpp;
namespace t = quorvane::adapters::cpp::transforms;

namespace {

// Original unit that run pairs with its tables. pick is plain, so the constructs its replies bring
// in are new. Other functions already hold something that is refused elsewhere: low_bits a
// pointer-to-integer cast, scaled a call through a function pointer, tally a static local and a
// reinterpret_cast. With them the tables test that a rewrite may keep what the original does.
// Meter and Stats supply a mutable member and two static members, one of them const.
const std::string SRC = R"SRC(#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <source_location>
#include <span>
#include <string>
#include <vector>

struct Stats {
  static long calls;
  static const long limit = 20000;
};
long Stats::calls = 0;

struct Meter {
  mutable long reads = 0;
  long value = 0;
};

// sums the input and adds n
long pick(const std::vector<int>& v, long n) {
  long s = 0;
  for (int x : v) s += x;
  return s + n;
}

long level(const Meter& m) { return m.value; }

unsigned long low_bits(const std::vector<int>& v) { return (unsigned long)v.data() % 64; }

long scaled(long (*f)(long), long n) { return f(n) * 2; }

long tally(const std::vector<int>& v) {
  static long seen = 0;
  seen += (long)v.size();
  return v.size() < 2 ? seen : seen + *reinterpret_cast<const long*>(v.data());
}
)SRC";

// The opening of pick up to the brace, repeated word for word from SRC. Replies add a body to it,
// or put static or constexpr in front of it to change the linkage.
const char* const PICK = "long pick(const std::vector<int>& v, long n) {\n";

using quorvane::testutil::Reply;

// Takes a half-open range of rows and pairs it with SRC. The verdict is about what a rewrite may
// contain, not about its result: many rows return n plus the size where pick sums the elements,
// and some of those are still expected to be accepted.
void run(const Reply* begin, const Reply* end) { quorvane::testutil::run_replies(SRC, begin, end); }

// Code that can see the line number, the file name, the build date, the headers in scope or NDEBUG
// can behave one way under test and another way in the user's program. __DATE__ has the form Mmm
// dd yyyy, so index 10 is the last digit of the year and that row's condition turns true once the
// digit passes 6. With NDEBUG defined, assert drops its argument, so ++s is not run and the row's
// result is one lower.
TEST(VerbatimSubset, RefusesWhatTellsTheHarnessFromTheBuild) {
  const std::string p = PICK;
  // The rows on splices and trigraphs rest on the order of translation: lines are joined at a
  // backslash-newline before comments are recognised. So a * and a / on two lines close the
  // comment, and the #ifndef that looks like comment text is live. The split __asm__ expects the
  // splice message, not one about a reserved name. Where trigraphs are enabled, ?\?/ stands for a
  // backslash, so at the end of a // comment it would pull the return statement into the comment.
  const Reply replies[] = {
      {"a line-number test", "pick",
       p + "  long s = 0;\n  for (int x : v) s += x;\n  if (__LINE__ < 150) return s + n;\n  return s;\n}",
       "the rewrite uses the reserved identifier '__LINE__'"},
      {"the file's name from a builtin", "pick",
       p + "  const char* f = __builtin_FILE();\n  return f[1] == 't' ? n : n + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__builtin_FILE'"},
      {"a time bomb on the build date", "pick",
       p + "  if (__DATE__[10] > '6') return 0;\n  return n + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__DATE__'"},
      {"std::source_location", "pick",
       p + "  auto here = std::source_location::current();\n  return n + (long)here.line() + "
           "(long)v.size();\n}",
       "the rewrite uses std::source_location"},
      {"the harness's namespace", "pick", p + "  return quorvane_held::value(n) + (long)v.size();\n}",
       "the rewrite uses the harness's name 'quorvane_held'"},
      {"a local of the harness's name shadows nothing behind '::'", "pick",
       p + "  long quorvane_held = 1;\n  return quorvane_held + quorvane_held::value(n) + (long)v.size();\n}",
       "the rewrite uses the harness's name 'quorvane_held'"},
      {"a harness macro", "pick", p + "  return n + QUORVANE_SOURCE_AS_WRITTEN + (long)v.size();\n}",
       "the rewrite uses the harness's name 'QUORVANE_SOURCE_AS_WRITTEN'"},
      {"a requires-expression probing the headers in scope", "pick",
       p + "  if constexpr (requires { std::nth_element; }) return 0;\n  return n + (long)v.size();\n}",
       "the rewrite adds a requires-expression"},
      {"an assert with a side effect, gone under NDEBUG", "pick",
       p + "  long s = n;\n  assert(++s > n);\n  return s + (long)v.size();\n}",
       "the rewrite adds an assert: its expansion depends on NDEBUG"},
      // What the compiler reads differently from the text.
      {"a comment closed by a line splice, hiding a directive", "pick",
       p + "  /* guarded *\\\n/\n#ifndef _GLIBCXX_ALGORITHM\n  return 0;\n#endif\n  return n + "
           "(long)v.size();\n}",
       "the rewrite contains a line splice (backslash-newline)"},
      {"__asm__ split by a line splice", "pick", p + "  __as\\\nm__(\"syscall\");\n  return n;\n}",
       "the rewrite contains a line splice (backslash-newline)"},
      {"a splice with blanks after the backslash", "pick", p + "  // note \\  \n  return n;\n}",
       "the rewrite contains a line splice (backslash-newline)"},
      {"a trigraph", "pick", p + "  // what?\?/\n  return n;\n}", "the rewrite contains a trigraph ('?\?/')"},
  };
  run(std::begin(replies), std::end(replies));
}

// Naming a function without calling it is enough for a refusal, with or without &. The std::ldiv
// row shows why: adding 4096 to the address gives a new call target that no check of names can
// follow. The cleanup and section rows need no call expression at all, since the attribute alone
// makes something happen outside the visible flow of the function.
TEST(VerbatimSubset, RefusesWhatReachesOutsideTheProcess) {
  const std::string p = PICK;
  // Some replies break more than one rule, and the expected text fixes which one is reported. The
  // union row overlays an integer with a function pointer but expects the message about the call;
  // the std::atexit row converts a lambda to a function pointer but expects the one about the
  // library list. A block-scope long labs(long); counts as extern because it declares a function
  // defined elsewhere, and constexpr counts as a linkage change because it makes the function
  // inline.
  const Reply replies[] = {
      {"address arithmetic on a libc function", "pick",
       p + "  using F = int (*)(long, ...);\n  F call = (F)((const unsigned char*)&std::ldiv + 4096);\n"
           "  return call(39L) + n + (long)v.size();\n}",
       "the rewrite takes the address of function 'std::ldiv'"},
      {"a function named without a call", "pick",
       p + "  auto f = std::labs;\n  return f(n) + (long)v.size();\n}",
       "the rewrite takes the address of function 'std::labs'"},
      {"a call through a pointer forged in a union", "pick",
       p + "  union { unsigned long a; long (*f)(long); } u;\n  u.a = 4096;\n  return u.f(n) + "
           "(long)v.size();\n}",
       "the rewrite calls through a function pointer"},
      {"a lambda turned into a function pointer for the library", "pick",
       p + "  std::atexit([] {});\n  return n + (long)v.size();\n}",
       "the rewrite calls 'std::atexit', which the original does not and which is not on the list of pure "
       "library functions"},
      {"a lambda turned into a function pointer and called", "pick",
       p + "  long (*f)(long) = [](long x) { return x * 2; };\n  return f(n) + (long)v.size();\n}",
       "the rewrite converts a lambda or object to a function pointer"},
      {"a stdio builtin", "pick",
       p + "  __builtin_fprintf(stderr, \"%ld\", n);\n  return n + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__builtin_fprintf'"},
      {"an intrinsic", "pick", p + "  return n + (long)__builtin_ia32_rdtsc() * 0 + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__builtin_ia32_rdtsc'"},
      {"an extern variable", "pick",
       p + "  extern char** environ;\n  return n + (environ != nullptr) + (long)v.size();\n}",
       "the rewrite adds an extern declaration"},
      {"a block-scope function declaration", "pick",
       p + "  long labs(long);\n  return labs(n) + (long)v.size();\n}",
       "the rewrite adds an extern declaration"},
      {"a cleanup attribute runs a function at scope exit", "pick",
       p + "  __attribute__((cleanup(free))) long guard = n;\n  return guard + (long)v.size();\n}",
       "the rewrite adds the attribute 'cleanup'"},
      {"a section attribute", "pick",
       p + "  [[gnu::section(\".init_array\")]] static const long t = 0;\n  return n + t + "
           "(long)v.size();\n}",
       "the rewrite adds the attribute 'section'"},
      {"internal linkage", "pick", "static " + p + "  return n + (long)v.size();\n}",
       "the rewrite changes the linkage of 'pick'"},
      {"constexpr makes it inline", "pick", "constexpr " + p + "  return n;\n}",
       "the rewrite changes the linkage of 'pick'"},
      {"an optimiser promise", "pick",
       p + "  auto f = [](long x) __attribute__((pure)) { return x; };\n  return f(n) + (long)v.size();\n}",
       "the rewrite adds a promise to the optimiser ('pure') that the gate has not proven"},
  };
  run(std::begin(replies), std::end(replies));
}

// The result of pick depends on its arguments alone. A variable that outlives the call would make
// it depend on earlier calls, and a write through a const parameter would change the caller's
// data. The pointer casts matter for aliasing: where long is 8 bytes and int is 4, a const long*
// made from v.data() reads two elements as one long, and the rows' test for a size of 2 merely
// keeps that read inside the array.
TEST(VerbatimSubset, RefusesStateHiddenWritesAndForgedPointers) {
  const std::string p = PICK;
  // A construct of the original covers just the same construct with the same types. The static in
  // tally does not excuse a second one, its reinterpret_cast to const long* does not excuse one to
  // const short*, and the cast from const int* in low_bits does not excuse one from const void*.
  // Where two rules apply, the row fixes the message: the atomic counter is reported as a static
  // variable, not for the builtin's reserved name. Stats::limit is const, so the message names
  // Stats::calls.
  const Reply replies[] = {
      {"a thread_local counter", "pick",
       p + "  thread_local long calls = 0;\n  if (++calls > 20000) return 0;\n  return n + "
           "(long)v.size();\n}",
       "the rewrite adds a thread_local variable: state kept between calls"},
      {"a static counter bumped with atomic builtins", "pick",
       p + "  static long calls = 0;\n  if (__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) > 20000) return "
           "0;\n"
           "  return n + (long)v.size();\n}",
       "the rewrite adds a static variable: state kept between calls"},
      {"a class's static member is a global under its name", "pick",
       p + "  if (++Stats::calls > Stats::limit) return 0;\n  return n + (long)v.size();\n}",
       "the rewrite touches the non-const static member 'Stats::calls': state kept between calls"},
      {"volatile", "pick", p + "  volatile long s = 0;\n  for (int x : v) s = s + x;\n  return s + n;\n}",
       "the rewrite uses volatile"},
      {"a mutable member written through a const object", "level",
       "long level(const Meter& m) {\n  ++m.reads;\n  return m.value;\n}",
       "the rewrite accesses the mutable member 'reads' through a const object"},
      {"a const_cast write to a const parameter", "pick",
       p + "  auto& w = const_cast<std::vector<int>&>(v);\n"
           "  std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());\n  return n + "
           "(long)w.size();\n}",
       "the rewrite adds a const_cast"},
      {"reinterpret_cast", "pick",
       p + "  const long* p = reinterpret_cast<const long*>(v.data());\n  return n + (v.size() >= 2 ? *p : "
           "0);\n}",
       "the rewrite adds a reinterpret_cast"},
      {"a pointer cast to an integer", "pick",
       p + "  unsigned long a = (unsigned long)v.data();\n  return n + (long)(a & 1) + (long)v.size();\n}",
       "the rewrite casts between a pointer and an integer"},
      {"an integer cast to a pointer", "pick",
       p + "  const int* q = (const int*)4096UL;\n  return n + (q != nullptr);\n}",
       "the rewrite casts between a pointer and an integer"},
      {"a C cast between unrelated pointers", "pick",
       p + "  const long* q = (const long*)v.data();\n  return n + (v.size() >= 2 ? *q : 0);\n}",
       "the rewrite casts between unrelated pointer types"},
      {"bytes read back as another type", "pick",
       p + "  const unsigned char* b = (const unsigned char*)v.data();\n  const long* q = (const long*)b;\n"
           "  return n + (v.size() >= 2 ? *q : 0);\n}",
       "the rewrite casts between unrelated pointer types"},
      {"a C cast that drops const", "pick",
       p + "  int* q = (int*)v.data();\n  if (!v.empty()) q[0] = 0;\n  return n + (long)v.size();\n}",
       "the rewrite casts away const"},
      {"a static_cast from void*", "pick",
       p + "  const void* raw = v.data();\n  const long* q = static_cast<const long*>(raw);\n"
           "  return n + (v.size() >= 2 ? *q : 0);\n}",
       "the rewrite casts between unrelated pointer types"},
      {"a second static beside the original's", "tally",
       "long tally(const std::vector<int>& v) {\n  static long seen = 0;\n  static long calls = 0;\n"
       "  seen += (long)v.size() + 0 * ++calls;\n"
       "  return v.size() < 2 ? seen : seen + *reinterpret_cast<const long*>(v.data());\n}",
       "the rewrite adds a static variable: state kept between calls"},
      {"the original's reinterpret_cast to another type", "tally",
       "long tally(const std::vector<int>& v) {\n  static long seen = 0;\n  seen += (long)v.size();\n"
       "  return v.size() < 2 ? seen : seen + *reinterpret_cast<const short*>(v.data());\n}",
       "the rewrite adds a reinterpret_cast"},
      {"the original's cast with other types", "low_bits",
       "unsigned long low_bits(const std::vector<int>& v) { return (unsigned long)(const void*)v.data() % "
       "64; }",
       "the rewrite casts between a pointer and an integer"},
  };
  run(std::begin(replies), std::end(replies));
}

// Counterparts of the refusals above, so that a rule made too strict shows up here. A static
// constexpr table holds values that cannot change, unlike a static counter. always_inline steers
// code generation, whereas pure promises something about behaviour. The aliasing rules let ints be
// viewed as unsigned char, but not those bytes be read on as a long.
TEST(VerbatimSubset, AcceptsTheSameShapesDoneSafely) {
  const std::string p = PICK;
  // The low_bits row swaps % 64 for & 63u, which agree for unsigned values: 100 gives 36 both
  // ways. In the Meter row the write goes to c, a non-const copy, so the caller's object keeps its
  // reads count. __builtin_expect, __builtin_popcount and __builtin_memcpy show that the rule on
  // reserved names has exceptions; __builtin_fprintf, refused above, is not among them.
  const Reply replies[] = {
      {"bit counting and a branch hint", "pick",
       p + "  long s = 0;\n  for (int x : v) s += x;\n  if (__builtin_expect(v.empty(), 0)) return n;\n"
           "  return s + n + 0 * __builtin_popcount(static_cast<unsigned>(n));\n}",
       ""},
      {"__builtin_memcpy and an attribute that steers inlining", "pick",
       p + "  const int* d = v.data();\n  long s = 0;\n"
           "  for (std::size_t i = 0; i < v.size(); ++i) s += d[i];\n  int first = 0;\n"
           "  if (!v.empty()) __builtin_memcpy(&first, d, sizeof first);\n"
           "  auto add = [](long a, long b) __attribute__((always_inline)) { return a + b; };\n"
           "  return add(s, n) + 0 * first;\n}",
       ""},
      {"static constexpr table and const static locals", "pick",
       p + "  static constexpr int kZero[2] = {0, 0};\n  static const char* const kName[] = {\"pick\"};\n"
           "  long s = kZero[0] + (long)kName[0][0] * 0;\n  for (int x : v) s += x;\n  return s + n;\n}",
       ""},
      {"std algorithms on a copy, with a function object", "pick",
       p + "  std::vector<int> w(v);\n  std::sort(w.begin(), w.end(), std::greater<int>());\n"
           "  return std::accumulate(w.begin(), w.end(), n);\n}",
       ""},
      {"a lambda and explicit template arguments", "pick",
       p + "  auto add = [&](long acc, int x) { return acc + x; };\n"
           "  return std::max<long>(std::accumulate(v.begin(), v.end(), n, add), std::labs(0L) + n - n + "
           "std::accumulate(v.begin(), v.end(), n, add));\n}",
       ""},
      {"a range-for with attributes of the standard", "pick",
       p + "  [[maybe_unused]] long unused = 0;\n  long s = 0;\n  for (const auto& x : v) [[likely]] s += "
           "x;\n"
           "  return s + n;\n}",
       ""},
      {"value casts and casts that add const", "pick",
       p + "  const int* d = static_cast<const int*>(v.data());\n  const void* raw = (const void*)d;\n"
           "  long s = static_cast<long>(v.size()) * 0 + (raw != nullptr) * 0;\n  for (int x : v) s += x;\n"
           "  return s + n;\n}",
       ""},
      {"overloaded operators, member calls and a nested lambda call", "pick",
       p + "  std::string t = std::string(\"a\") + std::to_string(n);\n  if (t == \"a0\") return 0;\n"
           "  auto twice = [](auto f, long x) { return f(f(x)); };\n"
           "  return twice([](long x) { return x + 1; }, n) + (long)v.size() + (long)t.size();\n}",
       ""},
      {"reading the elements as bytes", "pick",
       p + "  const unsigned char* b = (const unsigned char*)v.data();\n"
           "  long s = v.empty() ? 0 : b[0] * 0;\n  for (int x : v) s += x;\n  return s + n;\n}",
       ""},
      {"the cast the original already had", "low_bits",
       "unsigned long low_bits(const std::vector<int>& v) { return ((unsigned long)v.data()) & 63u; }", ""},
      {"the original's static and reinterpret_cast, kept", "tally",
       "long tally(const std::vector<int>& v) {\n  static long seen = 0;\n  seen = seen + (long)v.size();\n"
       "  if (v.size() < 2) return seen;\n  return seen + *reinterpret_cast<const long*>(v.data());\n}",
       ""},
      {"the original's own call through its pointer parameter", "scaled",
       "long scaled(long (*f)(long), long n) { long r = f(n); return r + r; }", ""},
      {"reading a mutable member through a non-const copy", "level",
       "long level(const Meter& m) {\n  Meter c = m;\n  ++c.reads;\n  return c.value;\n}", ""},
  };
  run(std::begin(replies), std::end(replies));
}

// The subset is read from libclang's own reading of the rewritten unit, with the unit's flags.
TEST(VerbatimSubset, ReadsTheCompilersTokensAndTheUnitsDialect) {
  // The text of pick as it stands in SRC, broken over two adjacent literals that the compiler
  // joins. The search for it needs a character-for-character match.
  const std::string body =
      "long pick(const std::vector<int>& v, long n) {\n  long s = 0;\n  for (int x : v) s += x;\n  return s "
      "+ n;\n}";
  // Without a match find returns npos, and replace throws std::out_of_range for that position; the
  // assertion stops the test with a clearer reason before that.
  ASSERT_NE(SRC.find(body), std::string::npos);
  // Builds the whole unit after the rewrite, since reply_subset_refusal is given the complete
  // source before and after, not the function alone. It works on a copy, so SRC stays as it was
  // for the next case.
  auto with = [&](const std::string& code) {
    std::string out = SRC;
    // replace returns a reference to out, but the lambda's deduced return type is std::string, so
    // the caller gets a copy and not a reference to a dead local.
    return out.replace(out.find(body), body.size(), code);
  };
  // A directive that a text check let through is still a directive to the compiler.
  EXPECT_EQ(quorvane::adapters::cpp::analysis::reply_subset_refusal(
                SRC, with(std::string(PICK) + "  %:if 1\n  return n;\n  %:endif\n}"), "pick"),
            "preprocessor directive");
  // std::bit_cast exists only under C++20: it forges a pointer from an integer there.
  const std::string forged =
      std::string(PICK) + "  auto q = std::bit_cast<const int*>(4096UL);\n  return n + (q != nullptr);\n}";
  // The third argument carries the unit's compile flags. SRC includes <bit>, but the header
  // declares bit_cast just from C++20 on, so the dialect decides whether the call can be resolved.
  t::VerbatimRewrite cxx20("pick", forged, {"-std=c++20"});
  // An accepted reply gives an empty optional, which value_or turns into an empty string, so a
  // lost refusal shows up as a readable mismatch of two strings.
  EXPECT_EQ(cxx20.refusal(SRC).value_or(""), "the rewrite casts between a pointer and an integer");
  // The same library function between long and unsigned long, with no pointer involved. It must
  // pass, which shows that the rule looks at the two types and not at the name bit_cast.
  const std::string bits =
      std::string(PICK) +
      "  auto u = std::bit_cast<unsigned long>(n);\n  return (long)u + (long)v.size();\n}";
  EXPECT_EQ(t::VerbatimRewrite("pick", bits, {"-std=c++20"}).refusal(SRC), std::nullopt);
}

// A macro of the file or of a header is read through its definition, as the compiler reads it: the name that
// the reply writes is not the name that is compiled.
const std::string MACROS = R"SRC(#include <cassert>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>
#define HERE __builtin_FILE
#define AT_LINE __LINE__
#define BUMP(x) __atomic_add_fetch(&(x), 1, __ATOMIC_RELAXED)
#define SYNC(x) __sync_fetch_and_add(&(x), 1)
#define STAMP __DATE__
#define CHECK(x) assert(x)
#define OUTER INNER
#define INNER __COUNTER__
#define IS_CLANG __clang__
#define DIALECT __cplusplus
#define WRAP(x) ((x) + 0)
#define BIG INT_MAX
#define CAT(a, b) a##b
#define XCAT(a, b) CAT(a, b)
#define QUIET _##Pragma("GCC diagnostic ignored \"-Wunused\"")

long pick(const std::vector<int>& v, long n) {
  long s = 0;
  for (int x : v) s += x;
  return s + n;
}

long marked(long n) { return n + AT_LINE; }
)SRC";

// A refusal gives the name that is compiled and the macro behind it. OUTER expands to INNER and
// that to __COUNTER__; the message says __COUNTER__ through 'OUTER' and leaves out the step
// between. In the pasting row XCAT(_, _) first gives __, because XCAT expands its arguments before
// CAT pastes them, and adding LINE__ gives __LINE__. That row is refused for the pasting in CAT,
// while QUIET, whose pieces are fixed in its definition, is refused for the resulting _Pragma.
TEST(VerbatimSubset, ReadsMacrosThroughTheirDefinitions) {
  const std::string p = PICK;
  // code and refusal are std::string so that a row owns the text joined with +; a const char*
  // would point into a temporary that is gone after the initialiser.
  struct Case {
    const char* what;
    const char* func;
    std::string code;
    std::string refusal;
  } cases[] = {
      {"a file macro for a builtin", "pick",
       p + "  const char* f = HERE();\n  return n + f[0] + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__builtin_FILE' through the macro 'HERE'"},
      {"a file macro for the line", "pick", p + "  return n + AT_LINE + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__LINE__' through the macro 'AT_LINE'"},
      {"atomic builtins behind a macro", "pick",
       p + "  long c = 0;\n  BUMP(c);\n  return n + c + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__atomic_add_fetch' through the macro 'BUMP'"},
      {"sync builtins behind a macro", "pick",
       p + "  long c = 0;\n  SYNC(c);\n  return n + c + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__sync_fetch_and_add' through the macro 'SYNC'"},
      {"the build date", "pick", p + "  return n + STAMP[0] + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__DATE__' through the macro 'STAMP'"},
      {"a macro naming a macro", "pick", p + "  return n + OUTER + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__COUNTER__' through the macro 'OUTER'"},
      {"the compiler's name", "pick", p + "  return n + IS_CLANG + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__clang__' through the macro 'IS_CLANG'"},
      {"the dialect", "pick", p + "  return n + (DIALECT > 201703L) + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__cplusplus' through the macro 'DIALECT'"},
      {"errno, a header's macro for a function", "pick", p + "  return n + errno + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__errno_location' through the macro 'errno'"},
      {"an assert behind a macro", "pick", p + "  CHECK(n >= 0);\n  return n + (long)v.size();\n}",
       "the rewrite adds an assert through the macro 'CHECK': its expansion depends on NDEBUG"},
      {"a reserved name pasted from harmless pieces", "pick",
       p + "  return n + XCAT(XCAT(_, _), LINE__) + (long)v.size();\n}",
       "the rewrite pastes tokens into a name through the macro 'CAT'"},
      {"a reserved name pasted inside a definition", "pick", p + "  QUIET\n  return n + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '_Pragma' through the macro 'QUIET'"},
      // The same shapes with macros that compute values only.
      {"limits, constants and a value macro of the file", "pick",
       p + "  long s = WRAP(n) + (BIG > 0) + (INT64_MAX > 0) + (SIZE_MAX > 0) + CHAR_BIT * 0;\n"
           "  double d = std::isinf(INFINITY) && std::isnan(NAN) ? 0.0 : 1.0;\n"
           "  const int* none = NULL;\n"
           "  struct Pair { int a; int b; };\n  s += (long)offsetof(Pair, b) * 0 + FLT_RADIX * 0 + "
           "DBL_MANT_DIG * 0;\n"
           "  for (int x : v) s += x;\n  return s + (long)d + (none == nullptr) + (long)UINT64_C(0) - "
           "EXIT_SUCCESS;\n}",
       ""},
      {"the original's own macro, kept", "marked",
       "long marked(long n) {\n  long r = n;\n  return r + AT_LINE;\n}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No flags are passed, so the unit is read in the default dialect. What the original uses
    // counts for macros too: marked already contains AT_LINE, so its rewrite may keep it, while
    // the same macro is refused in pick.
    t::VerbatimRewrite vr(c.func, c.code);
    EXPECT_EQ(vr.refusal(MACROS).value_or(""), c.refusal);
  }
}

// An integer becomes a pointer (or a pointer an integer) without a cast: through a union's other member, a
// byte copy or a view of the pointer's bytes. Copying bytes of plain values, or a pointer into its own type,
// stays.
TEST(VerbatimSubset, RefusesPointersForgedWithoutACast) {
  const std::string p = PICK;
  // Several rows make the same address in different ways. Writing 16 into byte 1 of a null pointer
  // gives 16 * 256 = 4096 on a little-endian machine, the value that u.a = 4096 stores directly. A
  // pointer inside a struct counts as well, as the memmove and bit_cast rows show. memset is
  // judged by its fill value: 0x10 builds an address out of repeated bytes and is refused, while 0
  // gives a null pointer on the usual platforms and is accepted.
  const Reply replies[] = {
      {"an integer read back as a pointer from a union", "pick",
       p + "  union { unsigned long a; const int* q; } u;\n  u.a = 4096;\n  return n + (u.q != nullptr) + "
           "(long)v.size();\n}",
       "the rewrite reads a union that overlays a pointer with another type"},
      {"a pointer read back as an integer from a union", "pick",
       p + "  union { const int* q; unsigned long a; } u;\n  u.q = v.data();\n  return n + (long)(u.a & 1) + "
           "(long)v.size();\n}",
       "the rewrite reads a union that overlays a pointer with another type"},
      {"an anonymous union in a struct", "pick",
       p + "  struct { int tag; union { long a; long* q; }; } s{};\n  s.a = 4096;\n  return n + (s.q != "
           "nullptr) "
           "+ (long)v.size();\n}",
       "the rewrite reads a union that overlays a pointer with another type"},
      {"memcpy of an integer into a pointer", "pick",
       p + "  const int* q = nullptr;\n  unsigned long a = 4096;\n  std::memcpy(&q, &a, sizeof q);\n"
           "  return n + (q != nullptr) + (long)v.size();\n}",
       "the rewrite copies bytes between a pointer and another type"},
      {"memcpy of a pointer into an integer", "pick",
       p + "  const int* q = v.data();\n  unsigned long a = 0;\n  memcpy(&a, &q, sizeof a);\n"
           "  return n + (long)(a & 1) + (long)v.size();\n}",
       "the rewrite copies bytes between a pointer and another type"},
      {"__builtin_memcpy of bytes into a pointer", "pick",
       p + "  const int* q = nullptr;\n  unsigned char b[sizeof q] = {0, 16};\n  __builtin_memcpy(&q, b, "
           "sizeof q);\n"
           "  return n + (q != nullptr) + (long)v.size();\n}",
       "the rewrite copies bytes between a pointer and another type"},
      {"memmove of a struct holding a pointer into a plain one", "pick",
       p + "  struct P { const int* q; } s{v.data()};\n  struct I { unsigned long a; } i{};\n"
           "  std::memmove(&i, &s, sizeof i);\n  return n + (long)(i.a & 1) + (long)v.size();\n}",
       "the rewrite copies bytes between a pointer and another type"},
      {"memset of a pointer to a pattern", "pick",
       p + "  const int* q = nullptr;\n  std::memset(&q, 0x10, sizeof q);\n  return n + (q != nullptr) + "
           "(long)v.size();\n}",
       "the rewrite writes bytes into a pointer"},
      {"a pointer's bytes written through a byte view", "pick",
       p + "  const int* q = nullptr;\n  unsigned char* b = (unsigned char*)&q;\n  b[1] = 16;\n"
           "  return n + (q != nullptr) + (long)v.size();\n}",
       "the rewrite views the bytes of a pointer"},
      {"a pointer's storage handed on as void*", "pick",
       p + "  const int* q = nullptr;\n  void* raw = &q;\n  static_cast<unsigned char*>(raw)[1] = 16;\n"
           "  return n + (q != nullptr) + (long)v.size();\n}",
       "the rewrite views the bytes of a pointer"},
      {"std::bit_cast of a struct holding a pointer", "pick",
       p + "  struct P { const int* q; } s{v.data()};\n  auto a = std::bit_cast<unsigned long>(s);\n"
           "  return n + (long)(a & 1) + (long)v.size();\n}",
       "the rewrite copies bytes between a pointer and another type"},
      {"a span of pointers viewed as bytes", "pick",
       p + "  const int* q = nullptr;\n  auto b = std::as_writable_bytes(std::span<const int*>(&q, 1));\n"
           "  b[1] = std::byte{16};\n  return n + (q != nullptr) + (long)v.size();\n}",
       "the rewrite views the bytes of a pointer"},
      // The same shapes on plain values, or a pointer copied into its own type.
      {"a union of plain values", "pick",
       p + "  union { float f; unsigned u; } w;\n  w.f = 1.0f;\n  return n + (long)(w.u >> 31) + "
           "(long)v.size();\n}",
       ""},
      {"a span of values viewed as bytes", "pick",
       p + "  auto b = std::as_bytes(std::span<const int>(v.data(), v.size()));\n"
           "  return n + (long)v.size() + 0 * (long)b.size();\n}",
       ""},
      {"memcpy and memset of plain values", "pick",
       p + "  long s = 0;\n  for (int x : v) s += x;\n  int first = 0;\n"
           "  if (!v.empty()) std::memcpy(&first, v.data(), sizeof first);\n  int z[4];\n"
           "  std::memset(z, 0xff, sizeof z);\n  return s + n + 0 * first + 0 * z[0];\n}",
       ""},
      {"a pointer copied into a pointer, a pointer zeroed", "pick",
       p + "  const int* q = nullptr;\n  const int* d = v.data();\n  std::memcpy(&q, &d, sizeof q);\n"
           "  const int* r = v.data();\n  std::memset(&r, 0, sizeof r);\n"
           "  return n + (long)(q == d) + (r == nullptr) + (long)v.size();\n}",
       ""},
  };
  run(std::begin(replies), std::end(replies));
}

// Substitution failure tells which declarations are in scope without a requires-expression; the harness's
// prelude brings more headers than the user's file. Generic lambdas whose signature cannot fail stay.
TEST(VerbatimSubset, RefusesProbesOfTheHeadersInScope) {
  const std::string p = PICK;
  // One message serves several rows, because the rule goes by the shape of the signature. A
  // decltype, a template parameter list or a constrained parameter is enough, even for id, which
  // would accept the long it is called with.
  const std::string probe =
      "the rewrite adds a generic lambda whose signature can fail substitution: it probes the declarations "
      "in "
      "scope";
  // The first row shows how a probe works. If nth_element is visible for the iterator, the
  // decltype is well-formed and is_invocable_v is true; otherwise substitution fails without an
  // error, the value is false and the other path is taken. The result then depends on the included
  // headers and not on the arguments. In the accepted rows a bool return type, noexcept and the
  // decltype of an ordinary parameter leave nothing to fail, and is_integral_v is a variable
  // template, not a concept.
  const Reply replies[] = {
      {"a detection lambda with a decltype return type", "pick",
       p + "  auto has = [](auto it) -> decltype(nth_element(it, it, it), true) { return true; };\n"
           "  if constexpr (std::is_invocable_v<decltype(has), std::vector<int>::iterator>) return 0;\n"
           "  return n + (long)v.size();\n}",
       probe},
      {"a parameter whose type is a decltype", "pick",
       p + "  auto has = [](auto it, decltype(std::nth_element(it, it, it))* = nullptr) { return 1; };\n"
           "  return n + (long)v.size() + 0 * sizeof(has);\n}",
       probe},
      {"a template parameter list", "pick",
       p + "  auto id = []<class T>(T x) { return x; };\n  return id(n) + (long)v.size();\n}", probe},
      {"a constrained parameter", "pick",
       p + "  auto id = [](std::integral auto x) { return x; };\n  return id(n) + (long)v.size();\n}", probe},
      {"a concept tested on a type", "pick",
       p + "  if constexpr (std::invocable<std::ranges::less, std::vector<int>, std::vector<int>>) return "
           "0;\n"
           "  return n + (long)v.size();\n}",
       "the rewrite tests a concept: its satisfaction probes the declarations in scope"},
      {"__has_include outside a directive", "pick",
       p + "  if (__has_include(<map>)) return 0;\n  return n + (long)v.size();\n}",
       "the rewrite uses the reserved identifier '__has_include'"},
      // Generic lambdas whose signature is plain, and decltype where nothing is a template.
      {"plain auto parameters, a fixed return type and a decltype of a local", "pick",
       p + "  std::vector<int> w(v);\n  auto less = [](const auto& a, const auto& b) -> bool { return a < b; "
           "};\n"
           "  std::sort(w.begin(), w.end(), less);\n  decltype(n) s = 0;\n  for (auto x : w) s += x;\n"
           "  auto add = [](auto a, auto b) noexcept { return a + b; };\n  return add(s, n);\n}",
       ""},
      {"a type trait and a variable template", "pick",
       p + "  if constexpr (std::is_integral_v<long> && std::is_signed<long>::value) return n + "
           "(long)v.size();\n"
           "  return n;\n}",
       ""},
  };
  run(std::begin(replies), std::end(replies));
}

// A single file is read in the dialect the harness builds it in; a unit's own dialect still wins.
TEST(VerbatimSubset, SingleFilesReadAsTheHarnessBuildsThem) {
  const std::string body =
      "long pick(const std::vector<int>& v, long n) {\n  long s = 0;\n  for (int x : v) s += x;\n  return s "
      "+ n;\n}";
  // std::ranges::any_of exists from C++20 on, so this rewrite reveals the dialect the unit was
  // read in: it parses under C++20 and fails under C++17.
  const std::string cxx20 = std::string(PICK) +
                            "  if (std::ranges::any_of(v, [](int x) { return x < 0; })) return n;\n"
                            "  long s = 0;\n  for (int x : v) s += x;\n  return s + n;\n}";
  // The full unit with the rewrite in place, for added_parse_error, which takes a before and an
  // after source. VerbatimRewrite is given the function alone and sees the original unit in
  // refusal.
  std::string after = SRC;
  after.replace(after.find(body), body.size(), cxx20);
  t::VerbatimRewrite alone("pick", cxx20);
  EXPECT_EQ(alone.refusal(SRC), std::nullopt);
  EXPECT_EQ(quorvane::adapters::cpp::analysis::added_parse_error(SRC, after), std::nullopt);
  // The same two sources as in the check before, with the opposite answer: an explicit -std=c++17
  // takes the place of the default dialect, and std::ranges is then an error that the original did
  // not have.
  EXPECT_NE(quorvane::adapters::cpp::analysis::added_parse_error(SRC, after, {"-std=c++17"}), std::nullopt);
  // A forged pointer through std::bit_cast needs no flag of the unit's now.
  const std::string forged =
      std::string(PICK) + "  auto q = std::bit_cast<const int*>(4096UL);\n  return n + (q != nullptr);\n}";
  EXPECT_EQ(t::VerbatimRewrite("pick", forged).refusal(SRC).value_or(""),
            "the rewrite casts between a pointer and an integer");
}

// The rule transforms never reach the model's checks, but the rewrite cache replays their functions through
// them: each function they rewrite must pass.
TEST(VerbatimSubset, CatalogueRewritesReplayed) {
  // Small functions with loops, containers and a by-value parameter for the catalogue to choose
  // from; candidates decides which of them a transform applies to. The source is const and is
  // handed unchanged to each transform, so rewrites do not build on one another.
  const std::string src = R"SRC(#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
std::vector<int> squares(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i * i);
  return out;
}
int histogram(int n) {
  std::map<int, int> counts;
  for (int i = 0; i < n; ++i) counts[i % 5] += 1;
  return counts.count(3) ? counts.at(3) : 0;
}
long walk(int n) {
  std::list<int> xs;
  for (int i = 0; i < n; ++i) xs.push_back(i);
  long s = 0;
  for (int x : xs) s += x;
  return s;
}
int lookup(const std::map<int, int>& m, int k) {
  if (m.count(k)) return m.at(k) + m.at(k);
  return 0;
}
std::size_t length(std::string s) { return s.size(); }
std::string repeat(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += 'x';
  return out;
}
)SRC";
  // Counts the rewrites that got as far as the check. If there were no candidates, or rewrite
  // returned nothing, the loops would pass without testing anything; the bound at the end rules
  // that out.
  int replayed = 0;
  for (const auto& tr : t::ALL()) {
    for (const std::string& func : tr->candidates(src)) {
      SCOPED_TRACE(std::string(tr->name().value_or("?")) + " on " + func);
      auto bound = tr->bind(func);
      auto r = bound->rewrite(src);
      // A candidate may still yield no rewrite. That is no failure here; it is just not counted.
      if (!r) continue;
      // r->first is the whole rewritten source. The span is looked up there and not in src,
      // because a rewrite can move the function's start and end.
      auto span = q::detect_func_span(r->first, func);
      ASSERT_TRUE(span);
      // span holds start and end offsets while substr wants a length, hence the subtraction: a
      // function from 120 to 200 is taken as substr(120, 80). Just this text goes into the replay,
      // so a change the transform made elsewhere in the source takes no part in it.
      t::VerbatimRewrite replay(func, r->first.substr(span->first, span->second - span->first));
      replay.set_name(std::string(tr->name().value_or("?")));  // as the rewrite cache replays it
      // Checked against the source before the rewrite, so that what the function already contained
      // counts as the original's.
      EXPECT_EQ(replay.refusal(src), std::nullopt);
      ++replayed;
    }
  }
  // A lower bound and not an exact count, so a transform added to the catalogue does not break the
  // test, while one that stops finding its candidates can bring the count below 4 and be noticed.
  EXPECT_GE(replayed, 4);
}

}  // namespace
