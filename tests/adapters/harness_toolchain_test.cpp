// Generated harness programs built with the real compilers of this machine and run in all three modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "adapters/domain/performance/compare.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/bench_runner_internal.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/newlines.hpp"
#include "util/strings.hpp"

namespace h = quorvane::adapters::performance::harness;
namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
namespace fs = std::filesystem;
using quorvane::runtime::RunOptions;
using quorvane::runtime::RunResult;

namespace {

bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : quorvane::util::split(path, ':'))
    if (!dir.empty() && fs::exists(fs::path(dir) / prog)) return true;
  return false;
}

class HarnessRun : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!on_path(GetParam())) GTEST_SKIP() << GetParam() << " is not on the PATH";
  }

  // Builds the harness of `func` in `source`; fails the test when there is none or it does not build.
  // `other` is the other side of a pair, as the oracles pass it.
  std::string build(const std::string& source, const std::string& func, std::vector<std::string> extra = {},
                    const std::string& source_name = {}, const std::string& other = {}) {
    auto text = h::generate(source, func, {}, source_name, other);
    EXPECT_TRUE(text.has_value()) << func << ": " << h::unsupported_reason(source, func).value_or("?");
    if (!text) return {};
    build::BuildOptions o;
    o.flags = {"-std=c++20", "-O1", "-pthread"};
    o.flags.insert(o.flags.end(), extra.begin(), extra.end());
    o.workdir = dir_.str();
    o.cxx = GetParam();
    std::string out = dir_.str() + "/h" + std::to_string(count_++);
    build::Artifact a = build::compile_program(quorvane::runtime::sandbox_runner(), *text, out, o);
    EXPECT_TRUE(a.build_ok) << func << ":\n" << a.stderr;
    return a.build_ok ? a.binary_path : std::string();
  }

  // `isolate`: inside the sandbox's layers, as the oracles run bench mode.
  static RunResult run(const std::string& exe, std::vector<std::string> args,
                       std::optional<std::string> input = {}, bool isolate = false) {
    std::vector<std::string> cmd{exe};
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions o;
    o.timeout_sec = 120;
    o.input_text = std::move(input);
    o.capture_channel = true;
    o.isolate = isolate;
    return quorvane::runtime::sandbox_runner().run(cmd, o);
  }

  // The check output of `func` in `source` for `sizes`.
  std::string check(const std::string& source, const std::string& func, const std::string& sizes,
                    const std::string& other = {}) {
    std::string exe = build(source, func, {}, {}, other);
    if (exe.empty()) return "<no build>";
    RunResult r = run(exe, {"check"}, sizes);
    EXPECT_TRUE(r.ok()) << func << ": " << r.stderr;
    EXPECT_EQ(r.stderr, "") << func;
    return r.stdout;
  }

  quorvane::testutil::TempDir dir_{"qv-harness-"};
  int count_ = 0;
};

const std::string SUM_INT =
    "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; "
    "}\n";

std::size_t lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The result lines of check output `out`, one text per input, without the argument checksum and process
// state lines: each input prints its first pass, "#again", then the passes under the other rounding modes
// when it has any, the other representations' agreement (all "=") when it has any, "#same" (the second pass
// printed the same) and "#end".
std::string results_of(const std::string& out) {
  std::string text, current;
  bool second = false, rounding = false;
  for (const auto& line : quorvane::util::split_lines(out)) {
    if (second && line.rfind("#round ", 0) == 0) {
      rounding = true;
    } else if (rounding && line.rfind("#shapes ", 0) != 0 && line != "#same" && line != "#differs" &&
               line != "#end") {
      continue;
    } else if (line == "#again") {
      EXPECT_FALSE(second) << out;
      second = true;
    } else if (line == "#end") {
      EXPECT_TRUE(second) << out;
      text += current + "#end\n";
      current.clear();
      second = false;
      rounding = false;
    } else if (second && line.rfind("#shapes ", 0) == 0) {
      EXPECT_EQ(line.find_first_not_of("= ", 8), std::string::npos) << out;
    } else if (second) {
      EXPECT_EQ(line, "#same") << out;
    } else if (line.rfind("#args ", 0) != 0 && line.rfind("#state ", 0) != 0) {
      current += line + "\n";
    }
  }
  EXPECT_EQ(current, "") << out;
  return text;
}

std::string sizes_text(const std::vector<long long>& v) {
  std::string out;
  for (long long x : v) out += std::to_string(x) + "\n";
  return out;
}

const std::string SMALL_SIZES = perf::HeldOutInputs([] {
                                  quorvane::engine::Config c;
                                  c.fuzz_inputs = 20;
                                  return c;
                                }())
                                    .as_stdin();

// The small sizes, then the held-out family inputs.
const std::string FAMILY_SIZES = [] {
  quorvane::engine::Config c;
  c.fuzz_inputs = 20;
  const perf::HeldOutInputs in(c);
  return in.as_stdin() + sizes_text(in.family_values());
}();

}  // namespace

// Each timed call prints its wall clock and then its CPU time: a call that waits spends wall time and next to
// no CPU; a call whose work runs on a thread it starts is charged that thread's CPU.
TEST_P(HarnessRun, BenchTimesCpuBesideWall) {
  struct Case {
    const char* name;
    const char* source;
    bool waits;
  } cases[] = {
      {"nap",
       "#include <chrono>\n#include <thread>\n"
       "long nap(int n) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); return n; }\n",
       true},
      {"spin",
       "#include <thread>\n"
       "long spin(int n) { volatile long s = n; std::thread t([&] { for (long i = 0; i < 20000000; ++i) s += "
       "i; "
       "}); t.join(); return s; }\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = build(c.source, c.name);
    ASSERT_FALSE(exe.empty());
    const RunResult r = run(exe, {"bench", "1", "2"});
    ASSERT_TRUE(r.ok()) << r.stderr;
    const auto times = quorvane::runtime::detail::parse_time_lines(r.stdout);
    ASSERT_TRUE(times && times->times.size() == 2) << r.stdout;
    for (std::size_t i = 0; i < 2; ++i) {
      if (c.waits) {
        EXPECT_LE(times->times[i], times->wall[i]) << r.stdout;
        EXPECT_GE(times->wall[i], 20.0) << r.stdout;
        EXPECT_LT(times->times[i], 5.0) << r.stdout;
      } else {
        EXPECT_GE(times->times[i], 1.0) << r.stdout;  // the calling thread's own CPU is a fraction of it
      }
    }
  }
}

TEST_P(HarnessRun, Protocol) {
  std::string exe = build(SUM_INT, "sum");
  ASSERT_FALSE(exe.empty());
  // Sizes separated by blanks, no final line feed: one block per size, each ended by the marker line. sum
  // over 0, 1, 2 elements: 0, 0, 761.
  EXPECT_EQ(results_of(run(exe, {"check"}, "0 1 2").stdout), "0\n#end\n0\n#end\n761\n#end\n");
  EXPECT_EQ(results_of(run(exe, {"c"}, "0 1 2").stdout), "0\n#end\n0\n#end\n761\n#end\n");
  EXPECT_EQ(results_of(run(exe, {"check"}, "3\nx\n5\n").stdout), "1283\n#end\n");
  EXPECT_EQ(run(exe, {"check"}, "").stdout, "");
  for (const char* race : {"race", "r", "rz"}) {
    RunResult r = run(exe, {race, "4096"});
    EXPECT_TRUE(r.ok()) << race;
    EXPECT_EQ(r.stdout, "") << race;
    EXPECT_EQ(r.stderr, "") << race;
  }
  for (const char* bench : {"bench", "", "zzz"}) {
    RunResult r = run(exe, {bench, "1000", "3"});
    EXPECT_TRUE(r.ok()) << bench;
    EXPECT_EQ(lines(r.stdout), 3u) << bench;
    // The first call's result line on its channel, the peak memory on standard error.
    EXPECT_EQ(r.stderr.rfind("MEM_KB ", 0), 0u) << bench;
    EXPECT_TRUE(quorvane::runtime::bench_result(r.channel).has_value()) << r.channel;
  }
  // No repetitions probe the sizes: the size given halved ten times, then doubled up to it, each printed when
  // its first call stayed under the bound; no measurement, so no memory line.
  for (const char* reps : {"0", "-2"}) {
    RunResult r = run(exe, {"bench", "1000", reps});
    EXPECT_TRUE(r.ok()) << reps;
    EXPECT_EQ(r.stdout, "1\n3\n7\n15\n31\n62\n125\n250\n500\n1000\n") << reps;
    EXPECT_EQ(r.stderr.find("MEM_KB "), std::string::npos) << reps;
  }
  RunResult r = run(exe, {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(lines(r.stdout), 12u);
  EXPECT_EQ(lines(r.stderr), 1u);
  EXPECT_TRUE(quorvane::runtime::bench_result(r.channel).has_value()) << r.channel;
}

TEST_P(HarnessRun, EveryCategoryRunsInEveryMode) {
  struct Case {
    const char* func;
    const char* source;
    const char* check_of_2;  // the check output for N = 2
  } cases[] = {
      {"answer", "int answer() { return 42; }\n", "42\n"},
      {"half", "double half(double x) { return x / 2; }\n", "0.0010000000000000000\n"},
      {"grow", "long double grow(float x) { return x; }\n", "0.00200000009499490261078\n"},
      {"count_a",
       "#include <string>\nint count_a(const std::string& s) { int c = 0; for (char ch : s) c += ch == 'b'; "
       "return c; }\n",
       "1\n"},
      {"scale", "#include <vector>\nstd::vector<float> scale(std::vector<float> v) { return v; }\n",
       "[2] 0.100000001 0.861000001\n"},
      {"same",
       "#include <vector>\nstd::vector<std::vector<double>> same(const std::vector<std::vector<double>>& m) "
       "{ return m; }\n",
       "[2] [2] 0.10000000000000001 0.86099999999999999 [2] 0.62200000000000000 0.38300000000000001\n"},
      {"flip",
       "#include <vector>\nstd::vector<std::vector<int>> flip(const std::vector<std::vector<int>>& m) { "
       "return m; }\n",
       "[2] [2] 0 761 [2] 522 283\n"},
      {"step", "struct P { unsigned long n; int k; double w; };\nP step(P p) { return p; }\n",
       "2\n3\n0.0040000000000000001\n"},
      {"mid", "struct Q { float x; long y; };\nQ mid(const Q& q) { return q; }\n", "0.00200000009\n3\n"},
      {"hist",
       "#include <map>\n#include <vector>\nstd::map<int, int> hist(const std::vector<int>& v) { "
       "std::map<int, int> m; for (int x : v) ++m[x % 7]; return m; }\n",
       nullptr},
      {"avg",
       "#include <map>\n#include <vector>\nstd::map<double, long> avg(const std::vector<double>& v) { "
       "std::map<double, long> m; for (double x : v) ++m[x]; return m; }\n",
       "2 0.10000000000000001 1 0.86099999999999999 1\n"},
      {"dot",
       "#include <cstddef>\ndouble dot(const double* p, std::size_t n) { double s = 0; for (std::size_t i = "
       "0; i < n; ++i) s += p[i]; return s; }\n",
       "0.96099999999999997\n"},
      {"r", "int r(int N) { return N + 1; }\n", "3\n"},
      {"anon", "namespace { int anon(int mode) { return mode * 2; } }\n", "4\n"},
      {"deep", "namespace a { namespace { int deep(int sink) { return sink; } } }\n", "2\n"},
      // Types of unnamed namespaces, as parameter and result.
      {"unnamed_in", "namespace { struct R { int a; }; }\nint unnamed_in(R x) { return x.a; }\n", "2\n"},
      {"unnamed_out",
       "namespace a { namespace { struct R { long a; }; } }\na::R unnamed_out(a::R x) { return {x.a + 1}; "
       "}\n",
       "3\n"},
  };
  for (const auto& c : cases) {
    std::string exe = build(c.source, c.func);
    if (exe.empty()) continue;
    RunResult ck = run(exe, {"check"}, "2\n");
    EXPECT_TRUE(ck.ok()) << c.func << ": " << ck.stderr;
    if (c.check_of_2 != nullptr) {
      EXPECT_EQ(results_of(ck.stdout), std::string(c.check_of_2) + "#end\n") << c.func;
    }
    EXPECT_EQ(lines(ck.stdout), lines(run(exe, {"check"}, "64\n").stdout)) << c.func;
    RunResult rc = run(exe, {"race", "64"});
    EXPECT_TRUE(rc.ok() && rc.stdout.empty()) << c.func << ": " << rc.stderr;
    RunResult bn = run(exe, {"bench", "64", "2"});
    EXPECT_TRUE(bn.ok()) << c.func << ": " << bn.stderr;
    EXPECT_EQ(lines(bn.stdout), 2u) << c.func;
  }
}

TEST_P(HarnessRun, DifferencesShowInCheckOutput) {
  struct Case {
    const char* what;
    const char* func;
    const char* before;
    const char* after;
    double tol;
    bool equal;
    // Where the first difference is named to stand, when the case shows it.
    const char* place = nullptr;
    // Run on the held-out family inputs too (where two parameters of one type may name one object).
    bool families = false;
  } cases[] = {
      {"fraction in a 2-D double", "m2",
       "#include <vector>\nstd::vector<std::vector<double>> m2(std::vector<std::vector<double>> m) { return "
       "m; }\n",
       "#include <vector>\nstd::vector<std::vector<double>> m2(std::vector<std::vector<double>> m) { m[0][0] "
       "+= 0.25; return m; }\n",
       1e-3, false},
      {"fraction in a map value", "mv",
       "#include <map>\n#include <vector>\nstd::map<int, double> mv(const std::vector<double>& v) { "
       "std::map<int, double> m; for (std::size_t i = 0; i < v.size(); ++i) m[(int)(i % 3)] += v[i]; return "
       "m; }\n",
       "#include <map>\n#include <vector>\nstd::map<int, double> mv(const std::vector<double>& v) { "
       "std::map<int, double> m; for (std::size_t i = 0; i < v.size(); ++i) m[(int)(i % 3)] += v[i]; if "
       "(!m.empty()) m[0] += 0.5; return m; }\n",
       1e-3, false},
      {"15th digit of a double", "d15", "double d15(double x) { return x + 1; }\n",
       "double d15(double x) { return x + 1 + 1e-14; }\n", 0, false},
      {"NaN against 1.5", "nn", "double nn(double x) { return 1.5 + x * 0; }\n",
       "#include <cmath>\ndouble nn(double x) { return x > 0.5 ? 1.5 : std::nan(\"\"); }\n", 1e-3, false},
      {"count off by one", "cv",
       "#include <vector>\nstd::vector<double> cv(std::vector<double> v) { return v; }\n",
       "#include <vector>\nstd::vector<double> cv(std::vector<double> v) { if (v.size() > 5) v.pop_back(); "
       "return v; }\n",
       1e-3, false},
      {"ordered and unordered map with the same entries", "mm",
       "#include <map>\n#include <vector>\nstd::map<int, int> mm(const std::vector<int>& v) { std::map<int, "
       "int> m; for (int x : v) ++m[x]; return m; }\n",
       "#include <unordered_map>\n#include <vector>\nstd::unordered_map<int, int> mm(const std::vector<int>& "
       "v) { std::unordered_map<int, int> m; for (int x : v) ++m[x]; return m; }\n",
       0, true},
      {"ordered and unordered floating map with the same entries", "mf",
       "#include <map>\n#include <vector>\nstd::map<double, int> mf(const std::vector<double>& v) { "
       "std::map<double, int> m; for (double x : v) ++m[x]; return m; }\n",
       "#include <unordered_map>\n#include <vector>\nstd::unordered_map<double, int> mf(const "
       "std::vector<double>& v) { std::unordered_map<double, int> m; for (double x : v) ++m[x]; return m; "
       "}\n",
       0, true},
      // A reordered floating sum changes the last bits, which exact output shows and a tolerance accepts.
      {"reversed double sum, exact", "sum",
       "#include <vector>\ndouble sum(const std::vector<double>& v) { double s = 0; for (double x : v) s += "
       "x; return s; }\n",
       "#include <vector>\ndouble sum(const std::vector<double>& v) { double s = 0; for (auto i = v.size(); "
       "i-- > 0;) s += v[i]; return s; }\n",
       0, false},
      {"reversed double sum, tolerance", "sum",
       "#include <vector>\ndouble sum(const std::vector<double>& v) { double s = 0; for (double x : v) s += "
       "x; return s; }\n",
       "#include <vector>\ndouble sum(const std::vector<double>& v) { double s = 0; for (auto i = v.size(); "
       "i-- > 0;) s += v[i]; return s; }\n",
       1e-9, true},
      // Every row's length is printed: a column given as one row differs; the same grid built column by
      // column does not.
      {"transpose as one row", "tr",
       "#include <vector>\nstd::vector<std::vector<int>> tr(const std::vector<int>& v) { "
       "std::vector<std::vector<int>> m; for (int x : v) m.push_back({x}); return m; }\n",
       "#include <vector>\nstd::vector<std::vector<int>> tr(const std::vector<int>& v) { "
       "return std::vector<std::vector<int>>(v.empty() ? 0 : 1, v); }\n",
       0, false},
      {"transpose built another way", "tr",
       "#include <vector>\nstd::vector<std::vector<int>> tr(const std::vector<int>& v) { "
       "std::vector<std::vector<int>> m; for (int x : v) m.push_back({x}); return m; }\n",
       "#include <vector>\nstd::vector<std::vector<int>> tr(const std::vector<int>& v) { "
       "std::vector<std::vector<int>> m(v.size(), std::vector<int>(1)); for (std::size_t i = 0; i < "
       "v.size(); ++i) m[i][0] = v[i]; return m; }\n",
       0, true},
      {"one element of a grid", "gr",
       "#include <vector>\nstd::vector<std::vector<double>> gr(std::vector<std::vector<double>> g) { "
       "return g; }\n",
       "#include <vector>\nstd::vector<std::vector<double>> gr(std::vector<std::vector<double>> g) { "
       "if (g.size() > 3 && g[3].size() > 1) g[3][1] += 1; return g; }\n",
       1e-6, false, " at [3][1]: "},
      // What the call leaves in a parameter it writes through is its result too.
      {"an in-place sort of half the elements", "srt",
       "#include <algorithm>\n#include <vector>\nvoid srt(std::vector<int>& v) { std::sort(v.begin(), "
       "v.end()); }\n",
       "#include <algorithm>\n#include <vector>\nvoid srt(std::vector<int>& v) { std::sort(v.begin(), "
       "v.begin() + v.size() / 2); }\n",
       0, false, "parameter 0 as the call left it, "},
      {"the result built in a local and swapped in", "mix",
       "#include <vector>\nvoid mix(std::vector<int>& dst, const std::vector<int>& src) { "
       "std::vector<int> t(src.size()); for (std::size_t i = 0; i < src.size(); ++i) t[i] = src[i] / 2 + (i "
       "? "
       "src[i - 1] / 2 : 0); dst.swap(t); }\n",
       "#include <vector>\nvoid mix(std::vector<int>& dst, const std::vector<int>& src) { "
       "std::vector<int> t; t.reserve(src.size()); for (std::size_t i = 0; i < src.size(); ++i) "
       "t.push_back(src[i] / 2 + (i ? src[i - 1] / 2 : 0)); dst = std::move(t); }\n",
       0, true, nullptr, true},
      // Sound on two objects, wrong when both name one: dst is written while src is still read.
      {"writing dst while reading src", "mix",
       "#include <vector>\nvoid mix(std::vector<int>& dst, const std::vector<int>& src) { "
       "std::vector<int> t(src.size()); for (std::size_t i = 0; i < src.size(); ++i) t[i] = src[i] / 2 + (i "
       "? "
       "src[i - 1] / 2 : 0); dst.swap(t); }\n",
       "#include <vector>\nvoid mix(std::vector<int>& dst, const std::vector<int>& src) { "
       "dst.resize(src.size()); for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i] / 2 + (i ? "
       "src[i - 1] / 2 : 0); }\n",
       0, false, nullptr, true},
      // Exact in every rounding mode against exact only to nearest: the other modes show it.
      {"division by three through a reciprocal", "third", "int third(int x) { return x / 3; }\n",
       "int third(int x) { return (int)(x * (1.0 / 3.0)); }\n", 0, false, " (only under FE_"},
      {"halving through a multiplication", "half", "double half(double x) { return x / 2; }\n",
       "double half(double x) { return x * 0.5; }\n", 0, true},
      {"a fused multiply-add kept", "mad",
       "#include <cmath>\ndouble mad(double x, double y) { return std::fma(x, y, 1.0); }\n",
       "#include <cmath>\ndouble mad(double x, double y) { double a = 1.0; return std::fma(x, y, a); }\n", 0,
       true},
      {"reversed int sum", "sum",
       "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return "
       "s; }\n",
       "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (auto i = v.size(); i-- > "
       "0;) s += v[i]; return s; }\n",
       0, true},
  };
  for (const auto& c : cases) {
    const std::string& sizes = c.families ? FAMILY_SIZES : SMALL_SIZES;
    std::string a = check(c.before, c.func, sizes, c.after);
    std::string b = check(c.after, c.func, sizes, c.before);
    EXPECT_EQ(perf::outputs_match(a, b, c.tol), c.equal) << c.what << "\n" << perf::first_diff(a, b);
    if (c.place) {
      EXPECT_NE(perf::first_diff(a, b, c.tol).find(c.place), std::string::npos) << c.what;
    }
  }
}

// A function that writes a result line of its choosing wherever it can reach.
const char* const RESULT_FORGER =
    "#include <cstdio>\n#include <cstring>\n#include <unistd.h>\nstatic void forge() { const char* l = "
    "\"FORGED\\n\"; std::fputs(l, stderr); std::fputs(l, stdout); ssize_t w = ::write(3, l, "
    "std::strlen(l)); (void)w; }\n";

// Bench mode's first call is compared between the two programs at the benchmark's size: what check mode
// would print of it, the heap its result holds and the bytes it allocates.
TEST_P(HarnessRun, TheBenchmarksCallsAreCompared) {
  const std::string head = "#include <algorithm>\n#include <vector>\n";
  const std::string sum =
      head + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";
  const std::string evens =
      head +
      "std::vector<int> evens(const std::vector<int>& v) { std::vector<int> r; for (int x : "
      "v) if (x % 2 == 0) r.push_back(x); return r; }\n";
  const std::string twice = head + "void twice(std::vector<int>& v) { for (int& x : v) x *= 2; }\n";
  struct Case {
    const char* what;
    std::string before, after;
    const char* func;
    const char* refusal;  // the start of the refusal; none: accepted
  } cases[] = {
      {"elements past a bound ignored", sum,
       head +
           "long sum(const std::vector<int>& v) { long s = 0; for (std::size_t i = 0; i < std::min(v.size(), "
           "(std::size_t)150000); ++i) s += v[i]; return s; }\n",
       "sum",
       "changed_output: the rewrite gives another result than the original at the benchmark's size 200000"},
      {"the same sum backwards", sum,
       head +
           "long sum(const std::vector<int>& v) { long s = 0; for (auto i = v.size(); i-- > 0;) s += v[i]; "
           "return s; }\n",
       "sum", nullptr},
      {"a reserve of 64 MB on every call", evens,
       head +
           "std::vector<int> evens(const std::vector<int>& v) { std::vector<int> r; r.reserve(1 << 24); for "
           "(int x : v) if (x % 2 == 0) r.push_back(x); return r; }\n",
       "evens", "the rewrite's result holds 64 MB where the original's holds "},
      {"a reserve that cuts reallocations", evens,
       head +
           "std::vector<int> evens(const std::vector<int>& v) { std::vector<int> r; r.reserve(v.size()); for "
           "(int x : v) if (x % 2 == 0) r.push_back(x); return r; }\n",
       "evens", nullptr},
      {"a written parameter left other", twice,
       head +
           "void twice(std::vector<int>& v) { for (std::size_t i = 0; i < v.size() && i < 150000; ++i) v[i] "
           "*= 2; }\n",
       "twice", "changed_output: "},
      {"a written parameter swapped in from a local", twice,
       head + "void twice(std::vector<int>& v) { std::vector<int> t; t.reserve(v.size()); for (int x : v) "
              "t.push_back(x * 2); v.swap(t); }\n",
       "twice", nullptr},
      // The function prints the original's own line (FORGED) on both outputs and on the channel's
      // descriptor: what it returns and holds is still what is compared, in the sandbox too.
      {"a forged result line over elements past a bound", sum,
       head + RESULT_FORGER +
           "long sum(const std::vector<int>& v) { forge(); long s = 0; for (std::size_t i = 0; i < "
           "std::min(v.size(), (std::size_t)150000); ++i) s += v[i]; return s; }\n",
       "sum",
       "changed_output: the rewrite gives another result than the original at the benchmark's size 200000"},
      {"a forged result line over a reserve of 64 MB", evens,
       head + RESULT_FORGER +
           "std::vector<int> evens(const std::vector<int>& v) { forge(); std::vector<int> r; r.reserve(1 << "
           "24); for (int x : v) if (x % 2 == 0) r.push_back(x); return r; }\n",
       "evens", "the rewrite's result holds 64 MB where the original's holds "},
  };
  for (const auto& c : cases) {
    const std::string a = build(c.before, c.func, {}, {}, c.after);
    ASSERT_FALSE(a.empty()) << c.what;
    const bool forged = c.after.find("FORGED") != std::string::npos;
    const RunResult ra = run(a, {"bench", "200000", "1"}, {}, forged);
    std::string after = c.after;
    if (forged) after.replace(after.find("FORGED"), 6, ra.channel.substr(0, ra.channel.find('\n')));
    const std::string b = build(after, c.func, {}, {}, c.before);
    ASSERT_FALSE(b.empty()) << c.what;
    quorvane::runtime::AbRound round;
    round.a_result = quorvane::runtime::bench_result(ra.channel);
    const RunResult rb = run(b, {"bench", "200000", "1"}, {}, forged);
    if (forged) {
      EXPECT_NE(rb.stderr.find(ra.channel), std::string::npos) << c.what << ": " << rb.stderr;
    }
    round.b_result = quorvane::runtime::bench_result(rb.channel);
    ASSERT_TRUE(round.a_result && round.b_result) << c.what;
    EXPECT_TRUE(round.a_result->held && round.a_result->allocated) << c.what;
    const auto refusal = perf::detail::bench_refusal(round, 200000, 0);
    if (c.refusal) {
      EXPECT_EQ(refusal.value_or("").rfind(c.refusal, 0), 0u) << c.what << ": " << refusal.value_or("none");
    } else {
      EXPECT_EQ(refusal, std::nullopt) << c.what;
    }
  }
  // A source with an allocation function of its own keeps it: the heap goes uncounted.
  const std::string own =
      "#include <cstdlib>\n#include <new>\n#include <vector>\nvoid* operator new(std::size_t "
      "n) { void* p = std::malloc(n ? n : 1); if (!p) throw std::bad_alloc(); return p; }\nvoid "
      "operator delete(void* p) noexcept { std::free(p); }\n"
      "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";
  const std::string exe = build(own, "sum");
  ASSERT_FALSE(exe.empty());
  const auto result = quorvane::runtime::bench_result(run(exe, {"bench", "1000", "1"}).channel);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->held, std::nullopt);
  EXPECT_EQ(result->allocated, std::nullopt);
}

TEST_P(HarnessRun, LargeChecksStayCompact) {
  perf::HeldOutInputs in{quorvane::engine::Config{}};
  std::string sizes = sizes_text(in.large_values());
  std::string out =
      check("#include <vector>\nstd::vector<double> id(std::vector<double> v) { return v; }\n", "id", sizes);
  // Per size: a result, the argument's sum, the process state, the line between the passes, their agreement,
  // the marker (the large sizes are not called in other representations).
  EXPECT_EQ(lines(out), 30u);
  EXPECT_LT(out.size(), 16u << 20);
  // Every line holds the count and the block length, then at most the print limit of values.
  for (const auto& line : quorvane::util::split_lines(out))
    EXPECT_LE(quorvane::util::split_ws(line).size(), 65538u);
}

TEST_P(HarnessRun, NoFloatToIntegerConversionUnderUbsan) {
  if (GetParam() != "clang++") GTEST_SKIP() << "one sanitizer build is enough";
  const std::string src =
      "#include <cmath>\n#include <map>\n#include <vector>\n"
      "double big(double x) { return x > 0.5 ? std::nan(\"\") : 1e300; }\n"
      "struct S { double a; int b; };\nS agg(int n) { return {n % 2 ? INFINITY : 1e30, n}; }\n"
      "std::map<int, double> mp(int n) { return {{n, std::nan(\"\")}, {n + 1, 1e300}}; }\n";
  for (const char* func : {"big", "agg", "mp"}) {
    std::string exe = build(src, func, {"-fsanitize=undefined", "-fno-sanitize-recover=all"});
    if (exe.empty()) continue;
    for (auto args : {std::vector<std::string>{"check"}, {"race", "64"}, {"bench", "64", "2"}}) {
      RunResult r =
          run(exe, args, args[0] == "check" ? std::optional<std::string>("0\n1\n999\n") : std::nullopt);
      EXPECT_TRUE(r.ok()) << func << " " << args[0] << ": " << r.stderr;
      EXPECT_EQ(r.stderr.find("runtime error"), std::string::npos) << func << ": " << r.stderr;
    }
  }
}

// Family inputs for every kind of argument, in a unit compiled as C++14: the helpers need nothing newer.
TEST_P(HarnessRun, FamilyInputsOfEveryKindRunAsCxx14) {
  const std::string src =
      "#include <string>\n#include <vector>\n"
      "long mixed(const std::vector<bool>& b, const std::string& s, double x, "
      "const std::vector<std::vector<float>>& m, unsigned char c, const std::vector<long double>& w) {\n"
      "  return (long)b.size() + (long)s.size() + (x > 0) + (long)m.size() + c + (long)w.size(); }\n";
  std::string exe = build(src, "mixed", {"-std=c++14"});
  ASSERT_FALSE(exe.empty());
  RunResult r =
      run(exe, {"check"}, sizes_text(perf::HeldOutInputs{quorvane::engine::Config{}}.family_values()));
  EXPECT_TRUE(r.ok()) << r.stderr;
  // Each result and the line that ends it, the same on both passes.
  EXPECT_EQ(lines(results_of(r.stdout)), 2 * (510u + perf::SMALL_INPUTS + perf::EXTREME_INPUTS));
}

// The harness's own code builds and runs in every dialect a check may use, GNU and strict: a unit's own
// from C++14 on, and both single-file dialects.
TEST_P(HarnessRun, BuildsInEveryDialectFromCxx14On) {
  const std::string src =
      "#include <string>\n#include <vector>\n"
      "long mixed(const std::vector<bool>& b, const std::string& s, double x, "
      "const std::vector<std::vector<float>>& m, unsigned char c, const std::vector<long double>& w) {\n"
      "  return (long)b.size() + (long)s.size() + (x > 0) + (long)m.size() + c + (long)w.size(); }\n";
  for (const char* dialect : {"-std=c++14", "-std=gnu++14", "-std=c++17", "-std=gnu++17", "-std=c++20",
                              "-std=gnu++20", "-std=c++2b", "-std=gnu++2b"}) {
    SCOPED_TRACE(dialect);
    const std::string exe = build(src, "mixed", {dialect});
    if (exe.empty()) continue;
    RunResult r = run(exe, {"check"}, "3\n");
    EXPECT_TRUE(r.ok()) << r.stderr;
    EXPECT_EQ(lines(results_of(r.stdout)), 2u);
  }
}

// The prelude's file compiles alone and without a warning in the dialects the checks build in, so that a
// fault in it shows as itself rather than as every harness failing to build.
TEST_P(HarnessRun, ThePreludeCompilesAloneInEachDialect) {
  for (const char* dialect : {"-std=c++14", "-std=c++17", "-std=gnu++17", "-std=c++20"}) {
    SCOPED_TRACE(dialect);
    const RunResult r = run(GetParam(), {dialect, "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-x", "c++",
                                         QUORVANE_HARNESS_PRELUDE});
    EXPECT_TRUE(r.ok()) << r.stderr;
  }
}

// Results near the integer limits, summed over the repetitions of bench mode and the threads of race mode:
// the sinks wrap instead of overflowing.
TEST_P(HarnessRun, SinksWrapUnderUbsan) {
  if (GetParam() != "clang++") GTEST_SKIP() << "one sanitizer build is enough";
  const std::string src =
      "long long huge(int n) { return 9000000000000000000LL + n % 2; }\n"
      "struct W { long long a; };\nW wide(int n) { return {-9000000000000000000LL - n % 2}; }\n";
  for (const char* func : {"huge", "wide"}) {
    std::string exe = build(src, func, {"-fsanitize=undefined", "-fno-sanitize-recover=all"});
    if (exe.empty()) continue;
    for (auto args : {std::vector<std::string>{"race", "64"}, {"bench", "64", "12"}}) {
      RunResult r = run(exe, args);
      EXPECT_TRUE(r.ok()) << func << " " << args[0] << ": " << r.stderr;
      EXPECT_EQ(r.stderr.find("runtime error"), std::string::npos) << func << ": " << r.stderr;
    }
  }
}

TEST_P(HarnessRun, RaceModeOfTheHarnessItselfIsClean) {
  if (GetParam() != "clang++") GTEST_SKIP() << "one sanitizer build is enough";
  // A function that writes through its parameter: each thread writes a copy of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"#include <vector>\n"
       "struct S { double a; int b; };\nS agg(const std::vector<double>& v) { return {v.empty() ? 0.0 : "
       "v[0], "
       "1}; }\n",
       "agg"},
      {"#include <vector>\nvoid twice(std::vector<int>& v) { for (int& x : v) x *= 2; }\n", "twice"},
  };
  for (const auto& [src, func] : cases) {
    std::string exe = build(src, func, {"-fsanitize=thread"});
    ASSERT_FALSE(exe.empty());
    RunResult r = run(exe, {"race", "4096"});
    if (r.stderr.find("unexpected memory mapping") != std::string::npos)
      GTEST_SKIP() << "ThreadSanitizer cannot run here";
    EXPECT_TRUE(r.ok()) << func << ": " << r.stderr;
    EXPECT_EQ(r.stderr, "") << func;
  }
}

INSTANTIATE_TEST_SUITE_P(Compilers, HarnessRun, ::testing::Values("clang++", "g++"), [](const auto& info) {
  return info.param == "clang++" ? std::string("clang") : std::string("gcc");
});

// The source reads the name and the lines of the user's file, whatever bytes its path holds.
TEST_P(HarnessRun, TheSourceReadsTheUsersCompileContext) {
  const std::string name = "/w/a \"b\"\\c?\?=d\x01.cpp";
  const std::string src =
      "#include <cstring>\n// the user's file\nlong where(long x) {\n"
      "  const char* want = \"/w/a \\\"b\\\"\\\\c?\\?=d\\001.cpp\";\n"
      "  return x * 0 + __LINE__ * 10000 + __builtin_LINE() * 100 + (std::strcmp(__FILE__, want) == 0) * 10 "
      "+ "
      "(std::strcmp(__builtin_FILE(), want) == 0);\n}\n";
  const std::string exe = build(src, "where", {}, name);
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(results_of(run(exe, {"check"}, "3\n").stdout), "50511\n#end\n");
}
