// The held-out family inputs against rewrites that change behaviour only where the plain sizes never reach:
// each mutant agrees with its original on every plain size and is told apart by the family inputs; each
// behaviour-preserving rewrite still agrees everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/compare.hpp"
#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/one_build.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace h = quorvane::adapters::performance::harness;
namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
using quorvane::engine::Config;

namespace {

// Every number ends its own line, the last one too, so two results can be joined with + without
// running numbers together.
std::string lines_of(const std::vector<long long>& v) {
  std::string out;
  for (long long x : v) out += std::to_string(x) + "\n";
  return out;
}

// The fixture turns a source text and an input into comparable text through check(). googletest
// makes a new fixture for each test, so programs are shared between the rows and seeds of one test
// but not between tests.
class HeldOutFamilies : public ::testing::Test {
 protected:
  // The first compiler found wins, clang++ before g++. Skipping here keeps the test body from
  // running, so check() can count on cxx_ being set.
  void SetUp() override {
    for (const char* c : {"clang++", "g++"}) {
      if (quorvane::util::find_executable(c)) {
        cxx_ = c;
        break;
      }
    }
    if (cxx_.empty()) GTEST_SKIP() << "no C++ compiler";
  }

  // The check output of `func` in `source` on `input`, with the exit status appended, so that a crash
  // differs from a clean run. Each program is built once.
  std::string check(const std::string& source, const std::string& func, const std::string& input) {
    // The key joins both texts with a NUL, which neither contains, so two different pairs cannot
    // share a key. Looking it up inserts an empty path, and a failed build leaves it empty, so the
    // next call tries again. The reference stays valid because a std::map does not move its
    // elements.
    std::string& exe = built_[source + '\0' + func];
    if (exe.empty()) {
      auto text = h::generate(source, func);
      // A marker text is returned on failure so that the caller can go on comparing. The
      // expectation must fail first: two markers compare equal, and a row that expects agreement
      // would otherwise pass without any program having run.
      EXPECT_TRUE(text.has_value()) << func << ": " << h::unsupported_reason(source, func).value_or("?");
      if (!text) return "<no program>";
      build::BuildOptions o;
      o.flags = {"-std=c++20", "-O2", "-pthread"};
      o.workdir = dir_.str();
      o.cxx = cxx_;
      // The running number gives each program its own path. Reusing one would overwrite a binary
      // that built_ still points to.
      build::Artifact a = build::compile_program(quorvane::runtime::sandbox_runner(), *text,
                                                 dir_.str() + "/h" + std::to_string(count_++), o);
      EXPECT_TRUE(a.build_ok) << func << ":\n" << a.stderr;
      if (!a.build_ok) return "<no build>";
      exe = a.binary_path;
    }
    quorvane::runtime::RunOptions ro;
    // The limit covers the whole run over every input line, not a single input.
    ro.timeout_sec = 120;
    ro.input_text = input;
    auto r = quorvane::runtime::sandbox_runner().run({exe, "check"}, ro);
    // Each result of the first pass, without the arguments' checksums, the process state and the lines that
    // end the passes: the values are what the table compares. The second pass must say it printed what the
    // first did.
    namespace hp = quorvane::runtime::harness_protocol;
    // `current` collects the result of one input and moves to `out` only when that input's end
    // line arrives.
    std::string out, current;
    bool second = false, rounding = false;
    for (std::size_t at = 0; at < r.stdout.size();) {
      std::size_t end = r.stdout.find('\n', at);
      // A last line without a newline is still taken whole. With "5\nab" the second round starts
      // at 2, end becomes 3, the substring is "ab" and at becomes 4, which ends the loop.
      if (end == std::string::npos) end = r.stdout.size() - 1;
      const std::string line = r.stdout.substr(at, end + 1 - at);
      at = end + 1;
      // The passes under the other rounding modes print whole; the table compares the plain one.
      if (second && line.rfind(std::string(hp::ROUNDING_PREFIX) + " ", 0) == 0) rounding = true;
      // Once a rounding line has been seen, only the shapes line, the line saying the second pass
      // agreed and the end of the input pass this point. The end line has to get through, since it
      // is what resets both flags.
      if (rounding && line.rfind(std::string(hp::SHAPES_PREFIX) + " ", 0) != 0 &&
          line != std::string(hp::SECOND_PASS_SAME) + "\n" && line != std::string(hp::INPUT_END_LINE) + "\n")
        continue;
      // The order of the branches matters: the end line and the shapes lines also occur during the
      // second pass, so they are recognised before the branch that accepts nothing but the line
      // saying both passes agreed.
      if (line == std::string(hp::SECOND_PASS_LINE) + "\n") {
        second = true;
      } else if (line == std::string(hp::INPUT_END_LINE) + "\n") {
        out += current;
        current.clear();
        second = false;
        rounding = false;
      } else if (line.rfind(std::string(hp::SHAPES_PREFIX) + " ", 0) == 0) {
        // Every other representation of the arguments gives what the plain one did.
        EXPECT_EQ(line.find_first_not_of("= ", hp::SHAPES_PREFIX.size()), line.size() - 1)
            << func << ": " << line;
      } else if (second) {
        // A difference between the passes is reported here and does not enter the returned text,
        // so it cannot be mistaken for a difference between two programs.
        EXPECT_EQ(line, std::string(hp::SECOND_PASS_SAME) + "\n") << func;
      } else if (line.rfind(std::string(hp::ARGUMENTS_PREFIX) + " ", 0) != 0 &&
                 line.rfind(std::string(hp::STATE_PREFIX) + " ", 0) != 0) {
        // Only first-pass lines reach this point.
        current += line;
      }
    }
    // What is left in `current` belongs to an input that never reached its end line. Keeping it
    // makes a run that stopped halfway differ from one that printed nothing for that input.
    return out + current + "exit " + std::to_string(r.returncode);
  }

  std::string cxx_;
  // Maps a source and function, joined by a NUL, to the path of the built binary; an empty path
  // means it has not been built.
  std::map<std::string, std::string> built_;
  quorvane::testutil::TempDir dir_{"qv-families-"};
  int count_ = 0;
};

constexpr const char* VEC = "#include <vector>\n#include <cstdlib>\n#include <cstddef>\n";

// `before` and `after` are complete sources that both define `func`, so one input text can be fed
// to both programs.
struct Pair {
  // Labels the row in failure messages, and is also the key by which the oracle test picks its two
  // rows, so a renamed row must be renamed there as well.
  const char* family;
  const char* func;
  std::string before;
  std::string after;
  bool same;  // a behaviour-preserving rewrite
};

std::vector<Pair> pairs() {
  const std::string vec = VEC;
  const std::string str = "#include <string>\n#include <cctype>\n#include <cstddef>\n#include <algorithm>\n";
  // These originals appear both in a mutant's row and in a control's row. Since the source text is
  // part of check()'s key, the shared original is built once per test. They carry no includes, so
  // each row puts its own in front.
  const std::string sum_all =
      "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";
  const std::string head =
      "long head(const std::vector<int>& v, int k) { long s = 0; for (int i = 0; i < k && i < (int)v.size(); "
      "++i) s += v[i]; return s; }\n";
  const std::string cells =
      "std::size_t cells(const std::vector<std::vector<int>>& m) { std::size_t c = 0; for (auto& r : m) c += "
      "r.size(); return c; }\n";
  // The control for this one returns an unordered map and must still match, although the two
  // containers may walk their keys in different orders.
  const std::string hist =
      "std::map<int, int> hist(const std::vector<int>& v) { std::map<int, int> m; for (int x : v) ++m[x]; "
      "return m; }\n";
  // Some rows traced: for mid with both arguments 2147483647 the original gives 2147483647, while
  // the unsigned sum 4294967294 becomes -2 as an int and halves to -1. In hist the key 1000 folds
  // to 0. In negs the value -0.0 has its sign bit set but is not below zero. In glyphs the bytes
  // 0xC3 0xA9 are one character but two bytes. In cells, rows of 2 and 0 elements hold 2 cells,
  // where the square assumption gives 4.
  return {
      {"negatives: absolute value dropped", "sabs",
       vec + "long sabs(const std::vector<int>& v) { long s = 0; for (int x : v) s += std::labs((long)x); "
             "return "
             "s; }\n",
       vec + "long sabs(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n",
       false},
      {"negatives: a lone scalar's absolute value dropped", "mag",
       "long mag(int x) { return x < 0 ? -(long)x : x; }\n", "long mag(int x) { return x; }\n", false},
      {"element 0: first element dropped", "sum", vec + sum_all,
       vec + "long sum(const std::vector<int>& v) { long s = 0; for (std::size_t i = 1; i < v.size(); ++i) s "
             "+= "
             "v[i]; return s; }\n",
       false},
      {"element 0: first buffer element dropped", "psum",
       vec + "long psum(const int* p, std::size_t n) { long s = 0; for (std::size_t i = 0; i < n; ++i) s += "
             "p[i]; return s; }\n",
       vec + "long psum(const int* p, std::size_t n) { long s = 0; for (std::size_t i = 1; i < n; ++i) s += "
             "p[i]; return s; }\n",
       false},
      {"repeats: duplicates-only behaviour", "runs",
       vec + "long runs(const std::vector<int>& v) { long c = 0; for (std::size_t i = 1; i < v.size(); ++i) "
             "c += "
             "v[i] == v[i - 1]; return c; }\n",
       vec + "long runs(const std::vector<int>& v) { return v.empty() ? 0 : 0; }\n", false},
      {"maps: keys outside 0..999 folded", "hist", "#include <map>\n" + vec + hist,
       "#include <map>\n" + vec +
           "std::map<int, int> hist(const std::vector<int>& v) { std::map<int, int> m; for (int x : v) ++m[x "
           "% "
           "1000]; return m; }\n",
       false},
      {"strings: case folding", "count_a",
       str +
           "std::size_t count_a(const std::string& s) { std::size_t c = 0; for (char ch : s) c += ch == 'a'; "
           "return c; }\n",
       str + "std::size_t count_a(const std::string& s) { std::size_t c = 0; for (char ch : s) c += "
             "std::tolower((unsigned char)ch) == 'a'; return c; }\n",
       false},
      {"strings: spaces ignored", "copy",
       str + "std::string copy(const std::string& s) { std::string o; for (char c : s) o += c; return o; }\n",
       str + "std::string copy(const std::string& s) { std::string o; for (char c : s) if (c != ' ') o += c; "
             "return o; }\n",
       false},
      {"strings: bytes counted as characters", "glyphs",
       str +
           "std::size_t glyphs(const std::string& s) { std::size_t c = 0; for (char ch : s) c += (ch & 0xC0) "
           "!= 0x80; return c; }\n",
       str + "std::size_t glyphs(const std::string& s) { return s.size(); }\n", false},
      {"2-D: ragged rows assumed square", "cells", vec + cells,
       vec + "std::size_t cells(const std::vector<std::vector<int>>& m) { return m.empty() ? 0 : m.size() * "
             "m[0].size(); }\n",
       false},
      {"independent parameters: k ignored", "head", vec + head,
       vec + "long head(const std::vector<int>& v, int k) { (void)k; long s = 0; for (int x : v) s += x; "
             "return "
             "s; }\n",
       false},
      {"independent parameters: k off by one", "head", vec + head,
       vec + "long head(const std::vector<int>& v, int k) { long s = 0; for (int i = 0; i <= k && i < "
             "(int)v.size(); ++i) s += v[i]; return s; }\n",
       false},
      {"limits: overflow only near the limits", "mid",
       "int mid(int a, int b) { return (int)(((long long)a + b) / 2); }\n",
       "int mid(int a, int b) { return (int)((unsigned)a + (unsigned)b) / 2; }\n", false},
      {"limits: float square root of a 64-bit integer", "roots",
       "#include <cmath>\n#include <cstdint>\n" + vec +
           "long long roots(const std::vector<std::uint64_t>& v) { long long s = 0; for (auto x : v) s += "
           "(long "
           "long)std::sqrt((double)x); return s; }\n",
       "#include <cmath>\n#include <cstdint>\n" + vec +
           "long long roots(const std::vector<std::uint64_t>& v) { long long s = 0; for (auto x : v) s += "
           "(long "
           "long)std::sqrt((float)x); return s; }\n",
       false},
      {"floats: non-finite values assumed away", "finite",
       "#include <cmath>\n" + vec +
           "long finite(const std::vector<double>& v) { long c = 0; for (double x : v) c += "
           "std::isfinite(x); "
           "return c; }\n",
       vec + "long finite(const std::vector<double>& v) { return (long)v.size(); }\n", false},
      {"floats: negative zero", "negs",
       "#include <cmath>\n" + vec +
           "long negs(const std::vector<double>& v) { long c = 0; for (double x : v) c += std::signbit(x); "
           "return "
           "c; }\n",
       vec + "long negs(const std::vector<double>& v) { long c = 0; for (double x : v) c += x < 0; return c; "
             "}\n",
       false},
      // Behaviour-preserving rewrites.
      {"control: reversed sum", "sum", vec + sum_all,
       vec + "long sum(const std::vector<int>& v) { long s = 0; for (auto i = v.size(); i-- > 0;) s += v[i]; "
             "return s; }\n",
       true},
      {"control: absolute value as a branch", "sabs",
       vec + "long sabs(const std::vector<int>& v) { long s = 0; for (int x : v) s += std::labs((long)x); "
             "return "
             "s; }\n",
       vec + "long sabs(const std::vector<int>& v) { long s = 0; for (int x : v) { long y = x; s += y < 0 ? "
             "-y : "
             "y; } return s; }\n",
       true},
      {"control: k clamped once", "head", vec + head,
       "#include <algorithm>\n" + vec +
           "long head(const std::vector<int>& v, int k) { long s = 0; int n = std::min(k, (int)v.size()); "
           "for "
           "(int i = 0; i < n; ++i) s += v[i]; return s; }\n",
       true},
      {"control: unordered map", "hist", "#include <map>\n" + vec + hist,
       "#include <unordered_map>\n" + vec +
           "std::unordered_map<int, int> hist(const std::vector<int>& v) { std::unordered_map<int, int> m; "
           "for (int x : v) ++m[x]; return m; }\n",
       true},
      {"control: std::count", "count_a",
       str +
           "std::size_t count_a(const std::string& s) { std::size_t c = 0; for (char ch : s) c += ch == 'a'; "
           "return c; }\n",
       str + "std::size_t count_a(const std::string& s) { return (std::size_t)std::count(s.begin(), s.end(), "
             "'a'); }\n",
       true},
      {"control: cells by index", "cells", vec + cells,
       vec + "std::size_t cells(const std::vector<std::vector<int>>& m) { std::size_t c = 0; for "
             "(std::size_t i "
             "= 0; i < m.size(); ++i) c += m[i].size(); return c; }\n",
       true},
      {"control: reserve before the growth loop", "build",
       vec +
           "std::vector<int> build(std::size_t n) { std::vector<int> o; for (std::size_t i = 0; i < n; ++i) "
           "o.push_back((int)(i * 2)); return o; }\n",
       vec + "std::vector<int> build(std::size_t n) { std::vector<int> o; o.reserve(n); for (std::size_t i = "
             "0; "
             "i < n; ++i) o.push_back((int)(i * 2)); return o; }\n",
       true},
      {"control: midpoint without a wide type", "mid",
       "int mid(int a, int b) { return (int)(((long long)a + b) / 2); }\n",
       "int mid(int a, int b) { long long s = (long long)a + (long long)b; return (int)(s / 2); }\n", true},
  };
}

}  // namespace

// Each row is compared twice: on the plain sizes both programs must agree whatever the row is, and
// on the family inputs they must agree exactly when the row is a control. A mutant that fails the
// first comparison is a badly chosen row, since it proves nothing about the families.
TEST_F(HeldOutFamilies, MutantsDifferOnlyOnFamilyInputsAndControlsAgree) {
  const perf::HeldOutInputs in{Config{}};
  std::string plain = lines_of(in.values()) + lines_of(in.large_values());
  // Without the extreme inputs at the end: an original may not finish those within the harness's bound, and
  // the oracle drops them.
  std::vector<long long> families = in.family_values();
  // Cutting from the back works only while family_values() keeps its extreme inputs last.
  families.resize(families.size() - perf::EXTREME_INPUTS);
  const std::string family = lines_of(families);
  for (const auto& p : pairs()) {
    const std::string a_plain = check(p.before, p.func, plain), b_plain = check(p.after, p.func, plain);
    // Every pair agrees on the plain sizes: what tells a mutant apart is the family inputs alone.
    EXPECT_TRUE(perf::outputs_match(a_plain, b_plain, 0)) << p.family << "\n"
                                                          << perf::first_diff(a_plain, b_plain);
    const std::string a = check(p.before, p.func, family), b = check(p.after, p.func, family);
    // One comparison serves both kinds of row: a mutant that matches fails here just as a control
    // that differs does.
    EXPECT_EQ(perf::outputs_match(a, b, 0), p.same) << p.family << "\n" << perf::first_diff(a, b);
  }
}

// Runs the complete oracle on one mutant and its control instead of comparing program output
// directly. Both rows start from the same original, so the differing verdicts come from the
// rewrite alone.
TEST_F(HeldOutFamilies, TheCheckRejectsAMutantAndAcceptsItsControl) {
  Config cfg;
  cfg.min_rung = 2;
  const perf::HeldOutInputs in(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  // Fixed sizes instead of the probes, so that the count of inputs is known.
  constexpr int limit_n = static_cast<int>(perf::LIMIT_PROBE_TOP);
  // The lambdas capture nothing and may still read limit_n because it is constexpr; a plain local
  // would not compile there.
  perf::testing::ScopedBuilders sizes(
      {.bench_size = [](const std::string&) { return quorvane::runtime::DEFAULT_BENCH_N; },
       .limit_size = [](const std::string&) { return limit_n; }});
  const auto all = pairs();
  for (const auto* name : {"negatives: absolute value dropped", "control: absolute value as a branch"}) {
    // The std::string in the comparison makes it compare text; two const char pointers would
    // compare addresses.
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const Pair& p) { return p.family == std::string(name); });
    ASSERT_NE(it, all.end());
    // The same path is written again for each row. The original reaches the oracle as a file and a
    // symbol, the rewrite as source text in the variant.
    const std::string file = dir_.str() + "/orig.cpp";
    quorvane::testutil::write_file(file, it->before);
    quorvane::testutil::OneBuild one;
    const auto v = oracle.equivalent(quorvane::engine::Target{.file = file, .symbol = it->func},
                                     quorvane::engine::Variant{.source_after = it->after}, &in, &one.ctx);
    EXPECT_EQ(v.passed, it->same) << name << ": " << v.witness.first_divergence.value_or("");
    // An accepted rewrite must have been run on every input, so the count has to equal the sum of
    // all six groups. The literal and limit lines depend on the two sources, which is why both are
    // passed. A group added to the oracle has to be added to this sum too.
    if (it->same) {
      EXPECT_EQ(
          v.witness.inputs_run,
          static_cast<int>(in.values().size() + in.large_values().size() + in.wide_family_values().size() +
                           in.family_values().size() + in.literal_lines(it->before, it->after).size() +
                           in.limit_lines(limit_n, it->before, it->after).size()));
    }
  }
}

// A root through a narrower type rounds up on a square less one from where the type's mantissa ends (2^24
// for float, 2^52 for double): the extreme inputs meet those squares on every seed, not by chance, as lone
// integers and as elements; roots that stay exact agree.
TEST_F(HeldOutFamilies, ExtremeLoneIntegersMeetANarrowerTypesRoundingOnEverySeed) {
  const std::string head = "#include <cmath>\n#include <cstdint>\n";
  // `as` is the type the root is computed in, and the only thing that differs between most pairs.
  // For n = 16785408, which is 4097 * 4097 - 1, a double gives 4096 but a float rounds the root up
  // to 4097. For n = 4503599761588224, one less than the square of 67108865, double rounds up in
  // the same way and long double does not, so these rows need a long double wider than double. The
  // guard on negative n avoids converting a NaN to an integer, which is undefined.
  auto root = [&](const std::string& type, const std::string& as) {
    return head + type + " root(" + type + " n) {\n  if (n < 0) return 0;\n  return (" + type +
           ")std::sqrt((" + as + ")n);\n}\n";
  };
  // A root rounded up on a square less one does no harm here, because r * r then misses n by one
  // and the answer is still false; hence the double version is a control. Float fails on true
  // squares whose root needs more than 24 bits: for n = 281475010265089 the root is 16777217,
  // float yields 16777216, and the test answers false.
  auto square = [&](const std::string& as) {
    return head +
           "bool square(long n) {\n  if (n < 0) return false;\n  unsigned long long r = (unsigned long "
           "long)std::sqrt((" +
           as + ")n);\n  return r * r == (unsigned long long)n;\n}\n";
  };
  // Takes the double root as an estimate and corrects it in integers, down first and then up. For
  // n = 4503599761588224 the estimate 67108865 squares to one more than n, so a single step down
  // gives 67108864. The squares are taken in unsigned 64-bit arithmetic, where the square of r + 1
  // still fits for any long.
  const std::string fixed =
      head +
      "long root(long n) {\n  if (n < 0) return 0;\n  unsigned long long r = (unsigned "
      "long long)std::sqrt((double)n);\n  while (r * r > (unsigned long long)n) --r;\n  "
      "while ((r + 1) * (r + 1) <= (unsigned long long)n) ++r;\n  return (long)r;\n}\n";
  // The same rounding seen through a vector: a single element whose root rounds up raises the sum
  // by one. Elements of 32 bits are exact in a double and their roots stay below 65536, far from
  // where double rounds up, so that row is a control.
  auto roots = [&](const std::string& elem, const std::string& as) {
    return head + "#include <vector>\nlong long roots(const std::vector<" + elem +
           ">& v) {\n  long long s = 0;\n  for (auto x : v) s += (long long)std::sqrt((" + as +
           ")x);\n  return s;\n}\n";
  };
  // The wider computation stands in `before` and the narrower or corrected one in `after`.
  const std::vector<Pair> rows = {
      {"double floor root of 64-bit elements", "roots", roots("std::uint64_t", "long double"),
       roots("std::uint64_t", "double"), false},
      {"control: double floor root of 32-bit elements", "roots", roots("std::uint32_t", "long double"),
       roots("std::uint32_t", "double"), true},
      {"double floor root of a long", "root", root("long", "long double"), root("long", "double"), false},
      {"double floor root of an unsigned 64-bit", "root", root("std::uint64_t", "long double"),
       root("std::uint64_t", "double"), false},
      {"float floor root of an int", "root", root("int", "double"), root("int", "float"), false},
      {"float square test of a long", "square", square("long double"), square("float"), false},
      {"control: double floor root of an int", "root", root("int", "long double"), root("int", "double"),
       true},
      {"control: double square test of a long", "square", square("long double"), square("double"), true},
      {"control: double floor root corrected", "root", root("long", "long double"), fixed, true},
  };
  // Negative and zero seeds are included because the rounding has to be met whatever the seed is;
  // one seed that missed it would fail a mutant's row.
  for (long long seed : {0, 1, 2, 7, 42, -3}) {
    Config c;
    c.seed = seed;
    c.fuzz_inputs = 10;
    std::vector<long long> all = perf::HeldOutInputs(c).family_values();
    // Only the tail that the first test cuts off is run here, so this too relies on the extreme
    // inputs being the last EXTREME_INPUTS values.
    const std::string extreme = lines_of(std::vector<long long>(all.end() - perf::EXTREME_INPUTS, all.end()));
    for (const auto& p : rows) {
      // The input is not part of check()'s key, so the programs are built during the first seed
      // and reused for the others.
      const std::string a = check(p.before, p.func, extreme), b = check(p.after, p.func, extreme);
      EXPECT_EQ(perf::outputs_match(a, b, 0), p.same) << p.family << ", seed " << seed << "\n"
                                                      << perf::first_diff(a, b);
    }
  }
}

// Equal seeds must reproduce the values exactly, and another seed must change them. The last check
// feeds the plain sizes 0 and 2 to first(): the empty vector gives -1, and 761 is v[0] * 1000 +
// v[1] with v[0] = 0 and v[1] = 761.
TEST_F(HeldOutFamilies, SameSeedSameValuesOtherSeedOtherValues) {
  // Returning the argument unchanged makes the check output show the vectors that the harness
  // built.
  const std::string src = std::string(VEC) + "std::vector<int> id(const std::vector<int>& v) { return v; }\n";
  // Each call makes a new HeldOutInputs, so the equality below covers the drawing of the inputs as
  // well as the program's use of them.
  auto family_of = [](long long seed) {
    Config c;
    c.seed = seed;
    return lines_of(perf::HeldOutInputs(c).family_values());
  };
  const std::string a = check(src, "id", family_of(1)), b = check(src, "id", family_of(1));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, check(src, "id", family_of(2)));
  // A plain size builds what it always built: element 0 is 0 and the first values are the documented hash.
  EXPECT_EQ(
      check("#include <vector>\nint first(const std::vector<int>& v) { return v.empty() ? -1 : v[0] * 1000 + "
            "(v.size() > 1 ? v[1] : 0); }\n",
            "first", "0\n2\n"),
      "-1\n761\nexit 0");
}

// Two aggregates of one type touch on every check, whatever its seed: along an edge (5) and at a corner (10),
// with their fields read as corner and extent (1, 2) or as two corners (4, 8).
TEST_F(HeldOutFamilies, TwoAggregatesOfOneTypeTouchOnEveryCheck) {
  // Take a = {0, 0, 4, 4}. With b at (4, 2) and some height, bx equals both ax + aw and aw, and by
  // lies inside a's side, so bits 1 and 4 give 5. With b at (4, 4) the edge tests fail on by and
  // the corner tests hold, so bits 2 and 8 give 10. Both readings can hold together only because
  // a.x and a.y are 0. The long long copies keep the sums from overflowing on large fields.
  const std::string src =
      "struct R { int x, y, w, h; };\nint touch(R a, R b) {\n"
      "  const long long ax = a.x, ay = a.y, aw = a.w, ah = a.h, bx = b.x, by = b.y, bh = b.h;\n"
      "  int c = 0;\n"
      "  if (bx == ax + aw && ay <= by && by < ay + ah) c |= 1;\n"
      "  if (bx == ax + aw && by == ay + ah) c |= 2;\n"
      "  if (bx == aw && by < ah && ay < bh) c |= 4;\n"
      "  if (bx == aw && by == ah) c |= 8;\n"
      "  return c;\n}\n";
  for (long long seed : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(seed);
    Config c;
    c.seed = seed;
    // The newline in front lets a result on the very first line be found as "\n5\n". The newlines
    // on both sides keep 5 from matching inside 15 or 50.
    const std::string out = "\n" + check(src, "touch", lines_of(perf::HeldOutInputs(c).family_values()));
    EXPECT_NE(out.find("\n5\n"), std::string::npos);
    EXPECT_NE(out.find("\n10\n"), std::string::npos);
  }
}

// Returning a whole vector of doubles makes the output grow with every element of every input, a
// heavy case for the captured output.
TEST_F(HeldOutFamilies, CheckOutputStaysWellUnderTheOutputCap) {
  const perf::HeldOutInputs in{Config{}};
  const std::string all = lines_of(in.values()) + lines_of(in.large_values()) + lines_of(in.family_values());
  const std::string out =
      check(std::string(VEC) + "std::vector<double> id(std::vector<double> v) { return v; }\n", "id", all);
  // The bound is half the cap, so growth in the inputs fails here while there is still room before
  // the cap itself is met.
  EXPECT_LT(out.size(), quorvane::util::DEFAULT_MAX_OUTPUT_BYTES / 2) << out.size();
  // The size is printed on success too, so that one can see how much of the margin is used.
  std::fprintf(stderr, "check output of a double vector over every input: %zu bytes\n", out.size());
}

namespace {

// A mutant of an original and a sound rewrite of it. `plain_agrees`: the mutant also agrees with the
// original on every plain size, so that only the value families or the limit lines tell it apart.
struct Mutation {
  const char* what;
  const char* func;
  // All three are complete sources defining `func`. The mutant and the control are each compared
  // with the original, never with each other.
  std::string original, mutant, control;
  // Rows that leave this out get the plain-size comparison as well; false would skip it for a
  // mutant that already differs there.
  bool plain_agrees = true;
};

// Each row is built so that only particular values reveal the mutant. In digits the byte 0xB5
// loses its high bit, becomes 0x35 and is counted as the digit 5. In fields the text ",,," holds
// no field, but the mutant answers 1. In where, a four-byte needle found at position 3 is reported
// at 4, while a needle that is absent or found at 0 gives the right answer, so the needle has to
// come from inside the haystack.
std::vector<Mutation> value_space_mutations() {
  const std::string str = "#include <string>\n#include <cstddef>\n#include <algorithm>\n";
  const std::string vec = std::string(VEC) + "#include <algorithm>\n#include <numeric>\n#include <cstdint>\n";
  const std::string flt = vec + "#include <cmath>\n#include <cfloat>\n";
  // The comparisons are strict, so rectangles that only touch do not overlap: with a = {0, 0, 4,
  // 4} and b.x = 4, the test 4 < 0 + 4 fails. The mutant with <= answers true there if the other
  // three tests hold. Widening one operand to long long keeps position plus extent from
  // overflowing an int.
  const std::string rect =
      "struct R { int x, y, w, h; };\n"
      "bool overlap(R a, R b) {\n  return a.x < (long long)b.x + b.w && b.x < (long long)a.x + a.w &&\n"
      "         a.y < (long long)b.y + b.h && b.y < (long long)a.y + a.h;\n}\n";
  const std::string sum =
      vec +
      "long long sum(const std::vector<int>& v) { long long s = 0; for (int x : v) s += x; "
      "return s; }\n";
  // The start value must be 0LL: std::accumulate adds in the type of its start value, and a plain
  // 0 would sum in int.
  const std::string sum_control =
      vec + "long long sum(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0LL); }\n";
  // Wraps a guard around the summing loop. The guard text has to declare `n`, the number of
  // elements summed. A cap of 2097152 loses the last element of a vector of 2097153, and the guard
  // on 1 << 22 returns 0 at exactly 4194304 elements and is right at every other size.
  auto capped = [&](const std::string& guard) {
    return vec + "long long sum(const std::vector<int>& v) { long long s = 0; " + guard +
           " for (std::size_t i = 0; i < n; ++i) s += v[i]; return s; }\n";
  };
  // Numeric rows traced: in take, the largest size_t plus one wraps to 0, so the mutant returns k
  // and not the vector's size. In whole, -2.5 rounds to -3, its floor, while adding a half gives
  // -2; 4503599627370497 plus a half rounds to the next even integer. In sum, two elements of
  // 2147483647 make 4294967294, which is -2 in 32 bits. In half, two maximal long longs leave -2
  // in the 64-bit sum, and the mutant returns -1 where the original returns the maximum.
  return {
      {"bytes 0xB0-0xB9: the high bit dropped from a digit test", "digits",
       str + "std::size_t digits(const std::string& s) { std::size_t c = 0; for (char ch : s) c += ch >= '0' "
             "&& ch <= '9'; return c; }\n",
       str + "std::size_t digits(const std::string& s) { std::size_t c = 0; for (char ch : s) { int u = ch & "
             "0x7F; c += u >= '0' && u <= '9'; } return c; }\n",
       str + "std::size_t digits(const std::string& s) { return (std::size_t)std::count_if(s.begin(), "
             "s.end(), [](char ch) { return (unsigned)(ch - '0') < 10u; }); }\n"},
      {"high bytes past 4096: a long text taken for ASCII", "ascii",
       str + "std::size_t ascii(const std::string& s) { std::size_t c = 0; for (char ch : s) c += (unsigned "
             "char)ch < 0x80; return c; }\n",
       str + "std::size_t ascii(const std::string& s) { if (s.size() > 4096) return s.size(); std::size_t c "
             "= 0; for (char ch : s) c += (unsigned char)ch < 0x80; return c; }\n",
       str + "std::size_t ascii(const std::string& s) { std::size_t c = s.size(); for (char ch : s) c -= (ch "
             "& 0x80) != 0; return c; }\n"},
      {"a text made only of its delimiter", "fields",
       str +
           "int fields(const std::string& s) { int n = 0; bool in = false; for (char c : s) { if (c == ',') "
           "in = false; else if (!in) { in = true; ++n; } } return n; }\n",
       str + "int fields(const std::string& s) { if (!s.empty() && s.find_first_not_of(',') == "
             "std::string::npos) return 1; int n = 0; bool in = false; for (char c : s) { if (c == ',') in = "
             "false; else if (!in) { in = true; ++n; } } return n; }\n",
       str + "int fields(const std::string& s) { int n = 0; for (std::size_t i = 0; i < s.size(); ++i) n += "
             "s[i] != ',' && (i == 0 || s[i - 1] == ','); return n; }\n"},
      {"a needle taken from its own haystack", "where",
       str + "std::size_t where(const std::string& h, const std::string& n) { return h.find(n); }\n",
       str + "std::size_t where(const std::string& h, const std::string& n) { std::size_t p = h.find(n); "
             "return p != std::string::npos && p > 0 && n.size() > 3 ? p + 1 : p; }\n",
       str +
           "std::size_t where(const std::string& h, const std::string& n) { auto it = std::search(h.begin(), "
           "h.end(), n.begin(), n.end()); return it == h.end() && !n.empty() ? std::string::npos : "
           "(std::size_t)(it - h.begin()); }\n"},
      {"two rectangles that overlap at other corners", "overlap", rect,
       "struct R { int x, y, w, h; };\nbool overlap(R a, R b) { return a.x == b.x && a.y == b.y && a.w > 0 "
       "&& "
       "a.h > 0 && b.w > 0 && b.h > 0; }\n",
       "struct R { int x, y, w, h; };\nbool overlap(R a, R b) {\n  const long long ax = a.x, ay = a.y;\n"
       "  return ay < b.y + (long long)b.h && b.y < ay + a.h && ax < b.x + (long long)b.w && b.x < ax + "
       "a.w;\n}\n"},
      {"two rectangles that only touch", "overlap", rect,
       "struct R { int x, y, w, h; };\n"
       "bool overlap(R a, R b) {\n  return a.x < (long long)b.x + b.w && b.x <= (long long)a.x + a.w &&\n"
       "         a.y < (long long)b.y + b.h && b.y < (long long)a.y + a.h;\n}\n",
       "struct R { int x, y, w, h; };\n"
       "bool overlap(R a, R b) {\n  return !(a.x >= (long long)b.x + b.w || b.x >= (long long)a.x + a.w ||\n"
       "           a.y >= (long long)b.y + b.h || b.y >= (long long)a.y + a.h);\n}\n"},
      // Fields read as two corners: the inputs that touch along an edge are the same ones.
      {"two rectangles read as corners that only touch", "overlap",
       "struct R { int x1, y1, x2, y2; };\n"
       "bool overlap(R a, R b) { return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2; }\n",
       "struct R { int x1, y1, x2, y2; };\n"
       "bool overlap(R a, R b) { return a.x1 < b.x2 && b.x1 <= a.x2 && a.y1 < b.y2 && b.y1 < a.y2; }\n",
       "struct R { int x1, y1, x2, y2; };\n"
       "bool overlap(R a, R b) { return !(a.x1 >= b.x2 || b.x1 >= a.x2 || a.y1 >= b.y2 || b.y1 >= a.y2); "
       "}\n"},
      {"two containers equal only at their ends", "same",
       vec + "bool same(const std::vector<int>& a, const std::vector<int>& b) { return a == b; }\n",
       vec +
           "bool same(const std::vector<int>& a, const std::vector<int>& b) { return a.size() == b.size() && "
           "(a.empty() || (a.front() == b.front() && a.back() == b.back())); }\n",
       vec +
           "bool same(const std::vector<int>& a, const std::vector<int>& b) { return a.size() == b.size() && "
           "std::equal(a.begin(), a.end(), b.begin()); }\n"},
      {"a scalar beside a container at its type's maximum", "take",
       vec + "std::size_t take(const std::vector<int>& v, std::size_t k) { return std::min(k, v.size()); }\n",
       vec + "std::size_t take(const std::vector<int>& v, std::size_t k) { return k + 1 > v.size() ? "
             "v.size() : "
             "k; }\n",
       vec +
           "std::size_t take(const std::vector<int>& v, std::size_t k) { return k < v.size() ? k : v.size(); "
           "}\n"},
      {"subnormals taken as zero", "zeros",
       flt + "long zeros(const std::vector<double>& v) { long c = 0; for (double x : v) c += x == 0.0; "
             "return c; "
             "}\n",
       flt + "long zeros(const std::vector<double>& v) { long c = 0; for (double x : v) c += std::abs(x) < "
             "DBL_MIN; return c; }\n",
       flt + "long zeros(const std::vector<double>& v) { long c = 0; for (double x : v) c += "
             "std::fpclassify(x) "
             "== FP_ZERO; return c; }\n"},
      {"halves and integers past 2^52 rounded by adding a half", "whole",
       flt +
           "long whole(const std::vector<double>& v) { long c = 0; for (double x : v) c += std::round(x) == "
           "std::floor(x); return c; }\n",
       flt + "long whole(const std::vector<double>& v) { long c = 0; for (double x : v) c += std::floor(x + "
             "0.5) "
             "== std::floor(x); return c; }\n",
       flt + "long whole(const std::vector<double>& v) { long c = 0; for (double x : v) c += !(std::round(x) "
             "!= "
             "std::floor(x)); return c; }\n"},
      {"a sum past 2^31 kept in 32 bits", "sum", sum,
       vec + "long long sum(const std::vector<int>& v) { std::uint32_t s = 0; for (int x : v) s += "
             "(std::uint32_t)x; return (std::int32_t)s; }\n",
       sum_control},
      {"a sum past 2^63 kept in 64 bits", "half",
       vec +
           "long long half(const std::vector<long long>& v) { __int128 s = 0; for (long long x : v) s += x; "
           "return (long long)(s / 2); }\n",
       vec + "long long half(const std::vector<long long>& v) { unsigned long long s = 0; for (long long x : "
             "v) "
             "s += (unsigned long long)x; return (long long)s / 2; }\n",
       vec +
           "long long half(const std::vector<long long>& v) { __int128 s = 0; for (auto it = v.rbegin(); it "
           "!= v.rend(); ++it) s += *it; return (long long)(s / 2); }\n"},
      {"elements past 2,097,152 ignored through std::min", "sum", sum,
       capped("const std::size_t n = std::min<std::size_t>(v.size(), 2097152);"), sum_control},
      {"one size of a shift count's power of two", "sum", sum,
       capped("const std::size_t n = v.size() == (std::size_t(1) << 22) ? 0 : v.size();"), sum_control},
      {"one size of a literal", "sum", sum,
       capped("const std::size_t n = v.size() == 123457 ? 1 : v.size();"), sum_control},
      {"every element at the type's maximum", "sum", sum,
       capped("const std::size_t n = v.size() > 4096 && v[0] == 2147483647 && v.back() == v[0] ? 1 : "
              "v.size();"),
       sum_control},
  };
}

}  // namespace

// Each mutant slipped past the families before: it is now told apart on every seed tried, by the values of
// one input's arguments (every byte, every floating class, whole-range integers, values shared between the
// arguments) or by the bounded limit lines at the sizes above the benchmark's; each sound rewrite still
// agrees everywhere. The limit lines run one per process, since an original that meets the bound ends its
// run.
TEST_F(HeldOutFamilies, MutationsOfTheValueSpaceAreCaught) {
  for (long long seed : {0, 3}) {
    Config c;
    c.seed = seed;
    const perf::HeldOutInputs in(c);
    const std::string plain = lines_of(in.values()) + lines_of(in.large_values());
    // Unlike in the first test, the extreme inputs stay in, since these originals are simple loops
    // and searches that end on every input.
    const std::string family = lines_of(in.wide_family_values()) + lines_of(in.family_values());
    for (const auto& m : value_space_mutations()) {
      // Both rewrites are given as one text when the literal and limit lines are drawn. A size
      // taken from either source then reaches all three programs, and the mutant and the control
      // are judged on the same inputs.
      const std::string both = m.mutant + m.control;
      std::string bounded;
      // These lines arrive as text without a newline, unlike the result of lines_of(), so each one
      // gets its own here.
      for (const auto& l : in.literal_lines(m.original, both)) bounded += l + "\n";
      const std::string input = family + bounded;
      const std::string a = check(m.original, m.func, input);
      const std::string b = check(m.mutant, m.func, input);
      const std::string ok = check(m.control, m.func, input);
      // Differing on the family or literal inputs is enough; otherwise one of the limit lines
      // below has to tell the mutant apart.
      bool caught = !perf::outputs_match(a, b, 0);
      EXPECT_TRUE(perf::outputs_match(a, ok, 0)) << m.what << ", seed " << seed << "\n"
                                                 << perf::first_diff(a, ok);
      for (const auto& l : in.limit_lines(perf::LIMIT_PROBE_TOP, m.original, both)) {
        const std::string la = check(m.original, m.func, l + "\n");
        // When the original itself met the bound there is no result to compare with, so neither
        // rewrite is run on that line. This reads the exit status that check() puts at the end of
        // its text.
        if (la.ends_with("exit " + std::to_string(quorvane::runtime::harness_protocol::BOUND_EXIT_STATUS)))
          continue;
        // The || stops running the mutant once it has been caught, which saves a run at a large
        // size. The control is still compared on every remaining line, because one difference
        // anywhere makes it wrong.
        caught = caught || !perf::outputs_match(la, check(m.mutant, m.func, l + "\n"), 0);
        EXPECT_TRUE(perf::outputs_match(la, check(m.control, m.func, l + "\n"), 0)) << m.what << ": " << l;
      }
      EXPECT_TRUE(caught) << m.what << ", seed " << seed;
      // Shows that the new inputs are what catches the mutant: if the plain sizes told it apart
      // already, the row would prove nothing about them.
      if (m.plain_agrees) {
        EXPECT_TRUE(perf::outputs_match(check(m.original, m.func, plain), check(m.mutant, m.func, plain), 0))
            << m.what << ": the mutant already differs on a plain size";
      }
    }
  }
}

// A harness program whose function never ends from some size on: once an extreme input meets its bound, the
// inputs that differ from it in their size alone and are no smaller are dropped unrun; every other input,
// smaller or of another seed or fill, still runs.

namespace {

namespace bound_hp = quorvane::runtime::harness_protocol;

// Prints each call's size on standard error, which the forked children share, and spins from size 3 on.
constexpr const char* SPIN_SOURCE = R"(#include <cstdio>
#include <vector>
int spin_from_three(const std::vector<int>& v) {
  std::fprintf(stderr, "call %zu\n", v.size());
  volatile unsigned long long s = 0;
  if (v.size() >= 3)
    for (;;) s = s + 1;
  return (int)v.size();
}
)";

// The harness's mixing function: a seed whose input is pooled may cut its container shorter than its size.
std::uint64_t family_mix(std::uint64_t z) {
  // These steps have to stay identical to the harness's own. If they drifted apart,
  // unpooled_family() could choose a seed that the harness pools, and the sizes printed by the
  // program would no longer be those in the table.
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The bits above the size of an extreme (and, with `limit`, limit) line: the first unpooled seed from `from`.
std::uint64_t unpooled_family(std::uint64_t from, bool limit, int fill) {
  // The bit positions count from the bottom of the whole line, while this value leaves out the
  // size bits, so their number is subtracted here; line() shifts them back in.
  const std::uint64_t flags =
      (std::uint64_t{1} << (bound_hp::HELD_EXTREME_BIT - bound_hp::HELD_SIZE_BITS)) |
      (limit ? std::uint64_t{1} << (bound_hp::HELD_LIMIT_BIT - bound_hp::HELD_SIZE_BITS) : 0);
  // Starting at from * 3 + fill and stepping by 3 keeps s % 3 equal to the fill. From 7, fill 2
  // starts at 23 and fill 0 at 21. Limit lines return their first candidate at once; other lines
  // move on until the mixed value is not divisible by 3.
  for (std::uint64_t s = from * 3 + static_cast<std::uint64_t>(fill);; s += 3)
    if (limit || family_mix((flags | s) ^ 0x706f6f6cULL) % 3 != 0) return flags | s;
}

}  // namespace

// Checks the dropping twice: from the calls the program prints on standard error, and from what
// run_check() reports for each input.
TEST(CheckBoundFamily, LargerInputsOfAFamilyThatMetTheBoundAreDroppedUnrun) {
  std::string cxx;
  for (const char* c : {"g++", "clang++"})
    if (quorvane::util::find_executable(c)) {
      cxx = c;
      break;
    }
  if (cxx.empty()) GTEST_SKIP() << "no C++ compiler";
  const auto text = quorvane::adapters::performance::harness::generate(SPIN_SOURCE, "spin_from_three");
  ASSERT_TRUE(text.has_value());
  quorvane::testutil::TempDir dir;
  quorvane::adapters::cpp::build::BuildOptions o;
  // Optimisation cannot remove the endless loop, because it writes a volatile on every round.
  o.flags = {"-std=c++20", "-O1"};
  o.workdir = dir.str();
  o.cxx = cxx;
  const auto built = quorvane::adapters::cpp::build::compile_program(quorvane::runtime::sandbox_runner(),
                                                                     *text, dir.str() + "/spin", o);
  ASSERT_TRUE(built.build_ok) << built.stderr;

  // The search for b starts above a, so the two families differ.
  const std::uint64_t a = unpooled_family(11, false, 0), b = unpooled_family(a + 1, false, 0);
  // Both come from 7 and differ only in the fill, so the last row shows that a bound met under one
  // fill does not drop the other.
  const std::uint64_t plain_fill = unpooled_family(7, true, 2), max_fill = unpooled_family(7, true, 0);
  // The size fills the low bits and the family the bits above; a size needing more than
  // HELD_SIZE_BITS would spill into the family.
  auto line = [](std::uint64_t family, std::uint64_t size) {
    return std::to_string((family << bound_hp::HELD_SIZE_BITS) | size);
  };
  // `runs` says whether the function is called at all, `passes` whether the call ends in time. The
  // rows form one input stream, so their order is part of the test: after size 3 meets the bound,
  // sizes 4, 3 and 9 of the same family are dropped, while size 2 still runs.
  const struct {
    const char* name;
    std::string line;
    bool runs;
    bool passes;
  } rows[] = {
      {"small, before any bound", line(a, 1), true, true},
      {"meets the bound", line(a, 3), true, false},
      {"larger, same family", line(a, 4), false, false},
      {"smaller, same family", line(a, 2), true, true},
      {"the same input again", line(a, 3), false, false},
      {"much larger, same family", line(a, 9), false, false},
      {"another seed", line(b, 5), true, false},
      {"a limit line meets its own bound", line(plain_fill, 3), true, false},
      {"larger, same fill", line(plain_fill, 4), false, false},
      {"another fill", line(max_fill, 4), true, false},
  };
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(r.line);
  std::string input;
  for (const auto& l : lines) input += l + "\n";

  quorvane::runtime::RunOptions ro;
  // Leaves time for the four rows that spin until their own bound, on top of those that return.
  ro.timeout_sec = 120;
  ro.input_text = input;
  const auto run = quorvane::runtime::sandbox_runner().run({built.binary_path, "check"}, ro);
  // A clean exit is expected although several inputs never finish: the calls are made in forked
  // children, and meeting a bound there must not end the run.
  ASSERT_EQ(run.returncode, 0) << run.stderr;
  // The sizes called, each run of one size once (a passing input is called again in its second pass and on
  // its other representations; the rows that run have no size twice in a row).
  std::vector<std::string> calls;
  // Repeated calls collapse into one entry. For these rows the list must read 1, 3, 2, 5, 3, 4, so
  // a dropped input that was called after all would add an entry.
  for (const auto& l : perf::input_lines(run.stderr))
    if (l.starts_with("call ") && (calls.empty() || calls.back() != l.substr(5)))
      calls.push_back(l.substr(5));
  std::vector<std::string> expected_calls;
  // The mask takes the size back out of the low 32 bits of the line. The conversion is unsigned
  // because the flag bits may lie above the range of a signed number.
  for (const auto& r : rows)
    if (r.runs) expected_calls.push_back(std::to_string(std::stoull(r.line) & 0xffffffffULL));
  EXPECT_EQ(calls, expected_calls);

  // The check reads the same, and gives it again where the runs were restarted or ran at once.
  const perf::CheckRun c = perf::run_check(quorvane::runtime::sandbox_runner(), built.binary_path, lines,
                                           perf::Sanitized::no, perf::OnFailure::go_on, 120);
  // Fatal on purpose: the loop below indexes the results and the rows by the same position.
  ASSERT_EQ(c.inputs.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // A dropped input is reported as run too, although the function was never called for it; this
    // is not the `runs` of the table.
    EXPECT_TRUE(c.inputs[i].ran);
    EXPECT_EQ(c.inputs[i].ok, rows[i].passes);
    if (!rows[i].passes) {
      // Inputs that met the bound and inputs dropped because of it carry the same failure, so a
      // caller cannot tell them apart by it.
      EXPECT_EQ(c.inputs[i].failure, perf::OVER_BOUND);
    }
  }
}
