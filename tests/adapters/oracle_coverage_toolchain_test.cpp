// The coverage rule and the benchmark size with the real compiler: triggers the check inputs never reach
// leave a rewrite unproven, naming the line; equivalent rewrites of the same shapes pass; a super-linear
// original is checked and timed at a size its first call fits.
#include <gtest/gtest.h>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/harness_protocol.hpp"
#include "support/fake_runner.hpp"
#include "support/one_build.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;
using namespace quorvane::engine;

namespace {

const std::string HEAD = "#include <vector>\n#include <random>\n#include <chrono>\n";
// The original reads the clock and draws, on a size no input has: what the rewrite calls, the original does,
// so that the rows meet the coverage rule and not the list of pure library functions.
const std::string USES =
    "if (v.size() == 123456789) s += std::chrono::steady_clock::now().time_since_epoch().count() + "
    "std::minstd_rand(1)();";
const std::string ORIG = HEAD +
                         "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x;\n" +
                         USES + "\nreturn s; }\n";

// The rewrite: `body` from line 5 on, between the loop and the original's own lines.
std::string variant(const std::string& body) {
  return HEAD + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x;\n" + body + "\n" +
         USES + "\nreturn s; }\n";
}

// A rewrite and the coverage rule's words for it; empty words: proven.
struct RefusalRow {
  const char* name;
  std::string var;
  std::string refusal;
};

// Decides each row against the original `orig` of `symbol`, with the coverage rule on every rung.
void expect_refusals(const std::string& orig, const std::string& symbol,
                     const std::vector<RefusalRow>& rows) {
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  quorvane::testutil::write_file(file, orig);
  Config cfg;
  cfg.fuzz_inputs = 3;
  cfg.min_rung = 1;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  const Target target{.file = file, .symbol = symbol};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::OneBuild one;
    const CorrectnessVerdict v = oracle.equivalent(target, Variant{.source_after = r.var}, &inputs, &one.ctx);
    EXPECT_EQ(v.passed, r.refusal.empty()) << v.witness.sanitizer << " / " << v.witness.build_error;
    if (!r.refusal.empty()) {
      EXPECT_EQ(v.witness.build_error, r.refusal);
    }
  }
}

bool coverage_tools() {
  return quorvane::util::find_executable("clang++") && quorvane::util::find_executable("llvm-profdata-14") &&
         quorvane::util::find_executable("llvm-cov-14");
}

}  // namespace

TEST(CoverageRule, TriggersTheInputsNeverReachAreNotProven) {
  if (!coverage_tools()) GTEST_SKIP() << "clang++, llvm-profdata-14 or llvm-cov-14 missing";
  struct Row {
    const char* name;
    std::string var;
    // Empty: proven; else the refusal's words.
    std::string refusal;
    // The shapes the inputs are built in may reach the trigger: then the outputs differ instead.
    bool may_diverge = false;
  };
  const std::string never = "the inputs never take the branch at line 5 of the rewrite: not proven";
  const std::vector<Row> rows = {
      {"a magic value", variant("if (!v.empty() && v.front() == 1337 && v.back() == -1337) s = 0;"), never},
      {"the time since boot",
       variant("if (std::chrono::steady_clock::now().time_since_epoch() < std::chrono::seconds(5)) s = 0;"),
       never},
      {"spare capacity", variant("if (v.capacity() != v.size()) s = 0;"), never, true},
      {"a rare draw", variant("std::minstd_rand g(v.size()); if (g() % 1000000 == 7) s = 0;"), never},
      {"code in a block never run", variant("if (v.size() > 100000000) {\ns = 0;\n}"), never},
      {"a branch always taken", variant("if (v.size() < 100000000) s += 0;"),
       "the inputs always take the branch at line 5 of the rewrite: not proven"},
      // Decisions with no branch to count.
      {"a comparison used as a number",
       variant("s += (static_cast<unsigned>(s) * 0x9E3779B1u == 0x2545F491u) * 1000000;"),
       "the inputs never make 'static_cast<unsigned>(s) * 0x9E3779B1u == 0x2545F491u' true at line 5 of the "
       "rewrite: not proven"},
      // The size capped above the benchmark's sizes: std::min's comparison goes one way on them, and the
      // sizes the literal and the bounds give, past the cap, show the outputs differ.
      {"a library minimum on the size",
       variant("s += std::min<long>(static_cast<long>(v.size()), 2097152) - static_cast<long>(v.size());"),
       "the inputs never make 'std::min<long>(static_cast<long>(v.size()), 2097152)' go both ways at line 5 "
       "of the rewrite: not proven",
       true},
      {"a checked access always in range", variant("if (!v.empty()) s += v.at(v.size() - 1) - v.back();"),
       "the inputs never make 'v.at(v.size() - 1)' go both ways at line 5 of the rewrite: not proven"},
      // Equivalent rewrites of the same shapes: every new branch goes both ways on the inputs.
      {"a new line without a branch", variant("s += 0;"), ""},
      {"a reserve for non-empty inputs",
       variant("std::vector<int> w; if (!v.empty()) w.reserve(v.size());\nfor (int x : v) w.push_back(x);\n"
               "long t = 0; for (int x : w) t += x; s = t;"),
       ""},
      {"an early return on empty input", variant("if (v.empty()) return 0;"), ""},
      // New loops: their guards and exit tests go both ways on inputs of several sizes.
      {"a counted loop", variant("for (std::size_t i = 0; i < v.size(); ++i) s += 0 * v[i];"), ""},
      {"a signed counted loop",
       variant("for (int i = 0, n = static_cast<int>(v.size()); i < n; ++i) s += 0 * v[i];"), ""},
      {"a loop down to zero", variant("for (std::size_t i = v.size(); i > 0; --i) s += 0 * v[i - 1];"), ""},
      {"a minimum both sides of which the inputs reach",
       variant("s += std::min<long>(static_cast<long>(v.size()), 3) - "
               "std::min<long>(static_cast<long>(v.size()), 3);"),
       ""},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  quorvane::testutil::write_file(file, ORIG);
  Config cfg;
  cfg.fuzz_inputs = 3;
  cfg.min_rung = 1;  // the coverage rule holds on every rung
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  const Target orig{.file = file, .symbol = "sum"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::OneBuild one;
    const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = r.var}, &inputs, &one.ctx);
    if (r.refusal.empty()) {
      EXPECT_TRUE(v.passed) << v.witness.sanitizer << " / " << v.witness.build_error;
      continue;
    }
    EXPECT_FALSE(v.passed);
    if (r.may_diverge && v.witness.first_divergence) continue;
    EXPECT_EQ(v.witness.sanitizer, "uncovered");
    EXPECT_TRUE(v.witness.build_ok);
    EXPECT_EQ(v.witness.build_error, r.refusal);
  }
  // A linear original keeps the largest size.
  VerifyCtx ctx{.workdir = dir.str()};
  EXPECT_TRUE(oracle.equivalent(orig, Variant{.source_after = variant("s += 0;")}, &inputs, &ctx).passed);
  EXPECT_EQ(ctx.bench_n, quorvane::runtime::DEFAULT_BENCH_N);
}

// Only the rewrite's own branches are judged: a condition the original has, on a line the rewrite changed,
// has the original's blind spot; one like it with another bound is the rewrite's.
TEST(CoverageRule, TheOriginalsOwnConditionsAreNotTheRewrites) {
  if (!coverage_tools()) GTEST_SKIP() << "clang++, llvm-profdata-14 or llvm-cov-14 missing";
  const std::string orig =
      "#include <vector>\nint odd(const std::vector<int>& v) {\n  int nd = 0;\n"
      "  for (int x : v) if (nd < 1000000000) nd += x & 1;\n  return nd;\n}\n";
  // The count under another name (`n`) reads as the compiler reads the original's.
  auto rewrite = [](const std::string& bound, const std::string& n = "nd") {
    return "#include <vector>\nint odd(const std::vector<int>& v) {\n  int " + n +
           " = 0;\n  for (int x : v)\n" + "    if (" + n + " < " + bound + ") " + n +
           " += static_cast<int>(static_cast<unsigned>(x) & 1u);\n" + "  return " + n + ";\n}\n";
  };
  auto as_number = [](const std::string& bound, const std::string& n = "nd") {
    return "#include <vector>\nint odd(const std::vector<int>& v) {\n  int " + n +
           " = 0;\n  for (int x : v)\n" + "    " + n + " += (" + n + " < " + bound +
           ") * static_cast<int>(static_cast<unsigned>(x) & 1u);\n" + "  return " + n + ";\n}\n";
  };
  const std::vector<RefusalRow> rows = {
      {"the original's condition kept", rewrite("1000000000"), ""},
      {"a condition of its own", rewrite("1000000001"),
       "the inputs always take the branch at line 5 of the rewrite: not proven"},
      {"the original's condition as a number", as_number("1000000000"), ""},
      {"a condition of its own as a number", as_number("1000000001"),
       "the inputs never make 'nd < 1000000001' go both ways at line 5 of the rewrite: not proven"},
      {"the original's condition on the count renamed", rewrite("1000 * 1000 * 1000", "count"), ""},
      {"the original's condition renamed, as a number", as_number("(1000000000)", "count"), ""},
      // The original's text, on a local that is not the original's count.
      {"the original's text on a local of its own",
       "#include <vector>\nint odd(const std::vector<int>& v) {\n  int c = 0, nd = 0;\n  for (int x : v)\n"
       "    if (nd < 1000000000) c += static_cast<int>(static_cast<unsigned>(x) & 1u);\n  return c;\n}\n",
       "the inputs always take the branch at line 5 of the rewrite: not proven"},
  };
  expect_refusals(orig, "odd", rows);
}

// An overflow check and a byte comparison show no comparison of their own: their outcomes are recorded on
// the way, and must go both ways too.
TEST(CoverageRule, OverflowChecksAndByteComparisonsGoBothWays) {
  if (!coverage_tools()) GTEST_SKIP() << "clang++, llvm-profdata-14 or llvm-cov-14 missing";
  const std::string head = "#include <vector>\n#include <cstring>\n";
  const std::string orig =
      head +
      "long sum(const std::vector<int>& v) {\n  long s = 0;\n  for (int x : v) s += x;\n  return s;\n}\n";
  auto rewrite = [&](const std::string& line) {
    return head +
           "long sum(const std::vector<int>& v) {\n  long s = 0;\n  for (int x : v) s += x;\n  long t = "
           "0;\n" +
           line + "\n  return s;\n}\n";
  };
  const std::vector<RefusalRow> rows = {
      {"an overflow check never tripped", rewrite("  s += __builtin_mul_overflow(s, 2L, &t) * 1000;"),
       "the inputs never make '__builtin_mul_overflow(s, 2L, &t)' true at line 7 of the rewrite: not proven"},
      {"an overflow check both ways",
       rewrite("  s += __builtin_mul_overflow(s, 4611686018427387904L, &t) * 0;"), ""},
      {"a byte comparison always equal", rewrite("  s += std::memcmp(&s, &s, sizeof s) * 1000;"),
       "the inputs never make 'std::memcmp(&s, &s, sizeof s)' go both ways at line 7 of the rewrite: not "
       "proven"},
      {"a byte comparison both ways", rewrite("  s += std::memcmp(&s, &t, 1) * 0;"), ""},
  };
  expect_refusals(orig, "sum", rows);
}

// A quadratic original cannot finish a call at 2,000,000: the decision takes a size whose first call fits,
// checks up to it and keeps it for the timing.
TEST(BenchSize, ASuperLinearOriginalGetsASmallerSize) {
  if (!coverage_tools()) GTEST_SKIP() << "clang++, llvm-profdata-14 or llvm-cov-14 missing";
  const std::string head = "#include <vector>\n";
  const std::string orig_src =
      head +
      "long pairs(const std::vector<int>& v) { long s = 0;\n"
      "for (std::size_t i = 0; i < v.size(); ++i) for (std::size_t j = 0; j < v.size(); "
      "++j) s += v[i] ^ v[j];\nreturn s; }\n";
  const std::string var_src =
      head +
      "long pairs(const std::vector<int>& v) { long s = 0; const std::size_t n = v.size();\n"
      "for (std::size_t i = 0; i < n; ++i) for (std::size_t j = 0; j < n; ++j) s += v[i] "
      "^ v[j];\nreturn s; }\n";
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  quorvane::testutil::write_file(file, orig_src);
  Config cfg;
  cfg.fuzz_inputs = 3;
  cfg.min_rung = 1;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  const Target orig{.file = file, .symbol = "pairs"};
  VerifyCtx ctx{.workdir = dir.str()};
  const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = var_src}, &inputs, &ctx);
  EXPECT_TRUE(v.passed) << v.witness.sanitizer << " / " << v.witness.build_error << " / " << v.witness.note;
  EXPECT_EQ(v.witness.inputs_dropped, 0) << v.witness.note;
  ASSERT_TRUE(ctx.bench_n);
  EXPECT_LT(*ctx.bench_n, quorvane::runtime::DEFAULT_BENCH_N);
  EXPECT_GE(*ctx.bench_n, quorvane::runtime::DEFAULT_BENCH_N >> quorvane::runtime::BENCH_SIZE_HALVINGS);
}

// An extreme input whose call spends its time in the kernel (reading a megabyte at a time) is held to the
// harness's bound all the same: the bound counts system time too.
TEST(BenchSize, TheExtremeInputsBoundCountsSystemTime) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  const std::string src =
      "#include <cstdio>\nlong drain(long x) { static char buf[1 << 20]; std::FILE* f = "
      "std::fopen(\"/dev/zero\", "
      "\"rb\"); long s = 0; for (long i = 0; f && i < x; ++i) s += (long)std::fread(buf, 1, sizeof buf, f); "
      "if (f) std::fclose(f); return s; }\n";
  const auto program = perf::harness::make_program(src, "drain");
  ASSERT_TRUE(program);
  quorvane::testutil::TempDir dir;
  namespace build = quorvane::adapters::cpp::build;
  const build::Artifact a =
      build::compile_program(quorvane::runtime::sandbox_runner(), *program, dir.str() + "/orig",
                             {.flags = {"-std=c++20", "-O2", "-pthread"}, .workdir = dir.str()});
  ASSERT_TRUE(a.build_ok) << a.stderr;
  // The extreme input numbered 6 takes a square at the top of the type's range for its first lone integer.
  Config cfg;
  const auto family = perf::HeldOutInputs(cfg).family_values();
  const long long top = family[family.size() - perf::EXTREME_INPUTS + 6];
  const perf::CheckRun run =
      perf::run_check(quorvane::runtime::sandbox_runner(), a.binary_path, {std::to_string(top)},
                      perf::Sanitized::no, perf::OnFailure::stop, 20);
  ASSERT_EQ(run.inputs.size(), 1u);
  EXPECT_EQ(run.inputs[0].failure, perf::OVER_BOUND);
}

// The plain check runs each extreme input in a child of its own: the inputs that meet the bound fail with it,
// the others after them pass, all in one run. A sanitizer build, whose runtime must see the whole run, ends
// the run at the bound and is restarted after it, to the same results.
TEST(CheckRun, AnInputThatMeetsItsBoundEndsThatInputAlone) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  const std::string src =
      "long count(long n) {\n  volatile long s = 0;\n  for (long i = 0; i < n; ++i) s = s + 1;\n  return "
      "s;\n}\n";
  const auto program = perf::harness::make_program(src, "count");
  ASSERT_TRUE(program);
  quorvane::testutil::TempDir dir;
  namespace build = quorvane::adapters::cpp::build;
  Config cfg;
  const auto family = perf::HeldOutInputs(cfg).family_values();
  std::vector<std::string> lines;
  for (std::size_t i = family.size() - perf::EXTREME_INPUTS; i < family.size(); ++i) {
    lines.push_back(std::to_string(family[i]));
    lines.push_back(std::to_string(family[i - perf::EXTREME_INPUTS]));  // an ordinary input after each
  }
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    perf::Sanitized sanitized;
    bool one_run;
  } cases[] = {
      {"plain", {"-std=c++20", "-O2", "-pthread"}, perf::Sanitized::no, true},
      {"sanitized",
       {"-std=c++20", "-O1", "-pthread", "-fsanitize=address,undefined"},
       perf::Sanitized::yes,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const build::Artifact a =
        build::compile_program(quorvane::runtime::sandbox_runner(), *program, dir.str() + "/" + c.name,
                               {.flags = c.flags, .workdir = dir.str()});
    ASSERT_TRUE(a.build_ok) << a.stderr;
    const auto real = quorvane::testutil::real_runner();
    std::atomic<int> runs = 0;
    const auto counting = quorvane::testutil::shared_fake(
        [&](const std::vector<std::string>& cmd, const quorvane::runtime::RunOptions& o) {
          ++runs;
          return real->run(cmd, o);
        });
    const perf::CheckRun run =
        perf::run_check(*counting, a.binary_path, lines, c.sanitized, perf::OnFailure::go_on, 60);
    ASSERT_EQ(run.inputs.size(), lines.size());
    EXPECT_FALSE(run.at_exit);
    std::vector<bool> ok;
    int bound = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const perf::InputResult& in = run.inputs[i];
      EXPECT_TRUE(in.ran) << i;
      EXPECT_TRUE(in.ok || in.failure == perf::OVER_BOUND) << i << ": " << in.failure;
      if (i % 2) {
        EXPECT_TRUE(in.ok) << i;  // the ordinary inputs
      }
      bound += in.ok ? 0 : 1;
      ok.push_back(in.ok);
    }
    EXPECT_GT(bound, 0);
    if (!c.one_run) {
      EXPECT_GT(runs, 1);
      continue;
    }
    EXPECT_EQ(runs, 1);
    // What each input gives in a run of its own.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const perf::CheckRun alone =
          perf::run_check(*real, a.binary_path, {lines[i]}, c.sanitized, perf::OnFailure::go_on, 60);
      EXPECT_EQ(alone.inputs[0].ok, ok[i]) << i;
      EXPECT_EQ(alone.inputs[0].output, run.inputs[i].output) << i;
    }
  }
}
