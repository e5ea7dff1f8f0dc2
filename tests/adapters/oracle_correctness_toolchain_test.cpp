// The correctness ladder with the real compilers: faults that only the sanitizers, the library assertions,
// the time-out or the large sizes expose.
#include <gtest/gtest.h>

#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "support/fake_runner.hpp"
#include "support/one_build.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
using namespace quorvane::engine;

namespace {

const std::string HEAD = "#include <vector>\n#include <cstddef>\n";
const std::string ORIG =
    HEAD + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";

// The rewrite: `decls` ahead of the function, `extra` inside it.
std::string variant(const std::string& extra, const std::string& decls = "") {
  return HEAD + decls + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x;\n" +
         extra + "\nreturn s; }\n";
}

// Reads one past the end and drops the value.
const std::string PEEK = "if (!v.empty()) { int z = v.data()[v.size()]; (void)z; }";

}  // namespace

TEST(CorrectnessLadder, RealFaults) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  if (!build::sanitizer_toolchain(quorvane::runtime::sandbox_runner()))
    GTEST_SKIP() << "no ASan/UBSan toolchain here";
  struct Row {
    const char* name;
    std::string var;
    int rung;
    bool passed;
    std::string label_prefix;       // of Witness.sanitizer
    std::string divergence_prefix;  // of Witness.first_divergence; empty: none
    bool needs_tsan = false;
  };
  const std::vector<Row> rows = {
      {"equivalent", variant("s += 0;"), 3, true, "clean", ""},
      {"signed overflow",
       variant("volatile int big = 2147483647; int y = big + static_cast<int>(v.size() % 2 + 1); (void)y;"),
       1, true, "runtime error: signed integer overflow", ""},
      {"heap read past the end", variant("if (!v.empty()) { volatile int z = v.data()[v.size()]; (void)z; }"),
       1, true, "ERROR: AddressSanitizer", ""},
      // Unused, so any optimisation deletes the read and the fault with it.
      {"dead read past the end", variant(PEEK), 1, true, "ERROR: AddressSanitizer: heap-buffer-overflow", ""},
      {"dead overflow",
       variant("int big = 2147483647; int y = big + static_cast<int>(v.size() % 2 + 1); (void)y;"), 1, true,
       "runtime error: signed integer overflow", ""},
      // The library code around the source may be optimised; the source's own dead faults must stay.
      {"dead read in a helper",
       variant("peek(v);", "namespace { void peek(const std::vector<int>& v) { " + PEEK + " } }\n"), 1, true,
       "ERROR: AddressSanitizer: heap-buffer-overflow", ""},
      {"dead read in a template",
       variant("peek(v);", "template <class T> void peek(const T& v) { " + PEEK + " }\n"), 1, true,
       "ERROR: AddressSanitizer: heap-buffer-overflow", ""},
      {"dead read by the library for a lambda",
       variant("std::for_each(v.begin(), v.end() + (v.empty() ? 0 : 1), [](int) {});",
               "#include <algorithm>\n"),
       1, true, "ERROR: AddressSanitizer: heap-buffer-overflow", ""},
      {"dead read in a functor forced inline into the library",
       variant(
           "std::for_each(v.begin(), v.end(), Peek{});",
           "#include <algorithm>\nstruct Peek { __attribute__((always_inline)) void operator()(const int& x) "
           "const { int z = (&x)[1]; (void)z; } };\n"),
       1, true, "ERROR: AddressSanitizer: heap-buffer-overflow", ""},
      // A function cloned per target cannot be held unoptimised: the source is built at -O0 instead.
      {"cloned per target",
       variant("s += twice(0);",
               "__attribute__((target_clones(\"avx2\", \"default\"))) int twice(int x) { return 2 * x; }\n"),
       3, true, "clean", ""},
      {"read inside the capacity",
       variant(
           "std::vector<int> w(v); w.reserve(w.size() + 8); if (!w.empty()) { volatile int z = w[w.size()]; "
           "(void)z; }"),
       1, true, "san-exit", ""},
      {"racing static", variant("static long calls = 0; calls = calls + 1;"), 1, true, "tsan:data race", "",
       true},
      // No static anywhere: the race run's threads share the argument the rewrite writes through a cast.
      {"a write through const_cast",
       variant("auto& w = const_cast<std::vector<int>&>(v); if (!w.empty()) w[0] = w[0];"), 1, true,
       "tsan:data race", "", true},
      // The harness's prelude has <algorithm>; the file does not.
      {"a missing include",
       variant("std::vector<int> w(v); std::nth_element(w.begin(), w.begin(), w.end());"), 0, false,
       "var_build_failed", ""},
      {"wrong only above 65536", variant("if (v.size() > 65536) s += 1;"), 0, false, "clean", "line "},
      {"endless loop", variant("volatile int spin = 1; if (v.size() == 5) while (spin) {}"), 0, false,
       "clean", "variant timed out"},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  quorvane::testutil::write_file(file, ORIG);
  Config cfg;
  cfg.fuzz_inputs = 3;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  const Target orig{.file = file, .symbol = "sum"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needs_tsan && !build::tsan_toolchain(quorvane::runtime::sandbox_runner())) {
      std::printf("skipping %s: no ThreadSanitizer toolchain\n", r.name);
      continue;
    }
    quorvane::testutil::OneBuild one;
    const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = r.var}, &inputs, &one.ctx);
    EXPECT_EQ(v.rung, r.rung) << v.witness.sanitizer << " / " << v.witness.build_error;
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.witness.sanitizer.rfind(r.label_prefix, 0), 0u) << v.witness.sanitizer;
    if (r.divergence_prefix.empty()) {
      EXPECT_FALSE(v.witness.first_divergence) << *v.witness.first_divergence;
    } else {
      ASSERT_TRUE(v.witness.first_divergence);
      EXPECT_EQ(v.witness.first_divergence->rfind(r.divergence_prefix, 0), 0u) << *v.witness.first_divergence;
    }
    if (r.passed) {
      EXPECT_GT(v.witness.inputs_run, 13);
    }
  }
}

// Faults of the original itself: the inputs it fails on say nothing of the rewrite.
TEST(CorrectnessLadder, FaultsOfTheOriginal) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  if (!build::sanitizer_toolchain(quorvane::runtime::sandbox_runner()))
    GTEST_SKIP() << "no ASan/UBSan toolchain here";
  const std::string head = "#include <vector>\n#include <climits>\n";
  // n * n leaves int above 46340 elements, which only the largest check sizes reach.
  const std::string squares =
      head +
      "std::vector<int> sq(const std::vector<int>& v) {\n  std::vector<int> out;\n"
      "  const int n = static_cast<int>(v.size());\n"
      "  for (int i = 0; i < n; ++i) out.push_back(v[i] + n * n);\n  return out;\n}\n";
  const std::string squares_reserved =
      head +
      "std::vector<int> sq(const std::vector<int>& v) {\n  std::vector<int> out;\n"
      "  const int n = static_cast<int>(v.size());\n  out.reserve(v.size());\n"
      "  for (int i = 0; i < n; ++i) out.push_back(v[i] + n * n);\n  return out;\n}\n";
  const std::string always =
      head +
      "int sq(const std::vector<int>& v) {\n  int big = INT_MAX - static_cast<int>(v.size() % 2);\n"
      "  return big + 2 + static_cast<int>(v.size());\n}\n";
  const std::string always_rewritten =
      head +
      "int sq(const std::vector<int>& v) {\n  const int s = static_cast<int>(v.size());\n"
      "  int big = INT_MAX - s % 2;\n  return big + 2 + s;\n}\n";
  const std::string crashes_at_5 =
      head +
      "int sq(const std::vector<int>& v) {\n  if (v.size() == 5) __builtin_trap();\n"
      "  int s = 0; for (int x : v) s += x; return s;\n}\n";
  const std::string crashes_at_5_rewritten =
      head +
      "#include <numeric>\nint sq(const std::vector<int>& v) {\n  if (v.size() == 5) __builtin_trap();\n"
      "  return std::accumulate(v.begin(), v.end(), 0);\n}\n";
  struct Row {
    const char* name;
    std::string orig, var;
    bool passed;
    int rung;
    std::string sanitizer;
    std::string note_part;  // a part of Witness.note
  };
  const std::vector<Row> rows = {
      {"overflow on the large sizes, reserve rewrite", squares, squares_reserved, true, 3, "clean",
       // The large sizes, and the family inputs whose neighbours lie near the limit.
       "the original has undefined behaviour on "},
      {"overflow on every input", always, always_rewritten, false, 0, "orig_run_failed",
       "inputs: signed integer overflow at line 5"},
      {"crash on one size", crashes_at_5, crashes_at_5_rewritten, true, 3, "clean",
       "inputs dropped: the original fails on them"},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  Config cfg;
  cfg.fuzz_inputs = 3;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  const Target orig{.file = file, .symbol = "sq"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig);
    quorvane::testutil::OneBuild one;
    const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = r.var}, &inputs, &one.ctx);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << v.witness.note;
    EXPECT_EQ(v.rung, r.rung);
    EXPECT_EQ(v.witness.sanitizer, r.sanitizer);
    EXPECT_NE(v.witness.note.find(r.note_part), std::string::npos) << v.witness.note;
    EXPECT_GT(v.witness.inputs_dropped, 0);
  }
}

// An input the original's sanitizer build fails on, or whose result the original does not repeat, is the
// original's whatever its optimised build did there, with the rung graded or not, in one dialect or two; a
// rewrite that brings the same fault where the original has none is still refused.
TEST(CorrectnessLadder, FaultsOfTheOriginalInEveryModeAndDialect) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  if (!build::sanitizer_toolchain(quorvane::runtime::sandbox_runner()))
    GTEST_SKIP() << "no ASan/UBSan toolchain here";
  const std::string head = "#include <string>\n#include <vector>\n#include <algorithm>\n";
  // The division is dead in the original, and -O2 deletes it; an empty key makes it one by zero.
  auto keyed = [&](const std::string& division, const std::string& reserve) {
    return head + "long score(const std::string& key, const std::vector<int>& v) {\n" +
           "  std::vector<long> w;\n" + reserve + "  for (int x : v) w.push_back(x);\n  long s = 0;\n" +
           "  for (long x : w) s += x;\n" + division + "  return s;\n}\n";
  };
  const std::string dead = "  long per = s / static_cast<long>(key.size()); (void)per;\n";
  const std::string kept = "  volatile long per = s / static_cast<long>(key.size()); (void)per;\n";
  const std::string reserve = "  w.reserve(v.size());\n";
  // m and n are not the strings' lengths: past them the original reads what lies beyond its copies.
  auto edit = [&](const std::string& params) {
    return head + "int editDistDP(" + params + ", int m, int n) {\n" +
           "  if (m < 0 || n < 0 || m > 64 || n > 64) return -1;\n" +
           "  std::vector<std::vector<int>> dp(m + 1, std::vector<int>(n + 1));\n" +
           "  for (int i = 0; i <= m; i++)\n    for (int j = 0; j <= n; j++) {\n" +
           "      if (i == 0) dp[i][j] = j;\n      else if (j == 0) dp[i][j] = i;\n" +
           "      else if (str1[i - 1] == str2[j - 1]) dp[i][j] = dp[i - 1][j - 1];\n" +
           "      else dp[i][j] = 1 + std::min({dp[i][j - 1], dp[i - 1][j], dp[i - 1][j - 1]});\n" +
           "    }\n  return dp[m][n];\n}\n";
  };
  struct Row {
    const char* name;
    std::string symbol, orig, var;
    std::vector<std::string> unit_flags;  // empty: a single file, checked in two dialects
    int min_rung;
    bool passed;
    std::string note_part;  // of Witness.note; or of first_divergence when refused
  };
  const std::string under_san = "the original fails there under the sanitizers";
  const std::vector<Row> rows = {
      {"division kept by the reserve, single file",
       "score",
       keyed(dead, ""),
       keyed(kept, reserve),
       {},
       3,
       true,
       under_san},
      {"division kept by the reserve, single file, no rung",
       "score",
       keyed(dead, ""),
       keyed(kept, reserve),
       {},
       1,
       true,
       under_san},
      {"division kept by the reserve, a unit in C++20",
       "score",
       keyed(dead, ""),
       keyed(kept, reserve),
       {"-std=c++20"},
       3,
       true,
       under_san},
      {"division kept by the reserve, a unit in C++17, no rung",
       "score",
       keyed(dead, ""),
       keyed(kept, reserve),
       {"-std=c++17"},
       1,
       true,
       under_san},
      {"the reserve alone", "score", keyed(dead, ""), keyed(dead, reserve), {}, 3, true, ""},
      // The original never divides: the fault is the rewrite's.
      {"a division the original does not have",
       "score",
       keyed("", ""),
       keyed(kept, reserve),
       {},
       1,
       false,
       "variant exited with 136"},
      {"by-const-ref strings read past their ends",
       "editDistDP",
       edit("std::string str1, std::string str2"),
       edit("const std::string& str1, const std::string& str2"),
       {},
       3,
       true,
       under_san},
      {"by-const-ref strings, a unit, no rung",
       "editDistDP",
       edit("std::string str1, std::string str2"),
       edit("const std::string& str1, const std::string& str2"),
       {"-std=c++17"},
       1,
       true,
       under_san},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig);
    Config cfg;
    cfg.fuzz_inputs = 3;
    cfg.min_rung = r.min_rung;
    const perf::HeldOutInputs inputs(cfg);
    perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
    const Target orig{.file = file, .symbol = r.symbol};
    quorvane::testutil::TempDir wd;
    VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = r.unit_flags};
    const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = r.var}, &inputs,
                                                   r.unit_flags.empty() ? nullptr : &ctx);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << v.witness.build_error << " / "
                                  << v.witness.first_divergence.value_or("") << " / " << v.witness.note;
    if (r.passed) {
      EXPECT_NE(v.witness.note.find(r.note_part), std::string::npos) << v.witness.note;
    } else {
      EXPECT_NE(v.witness.first_divergence.value_or("").find(r.note_part), std::string::npos)
          << v.witness.first_divergence.value_or("");
    }
  }
}

// What a caller of the function sees besides its result: writes to the arguments it was given, exceptions,
// state kept from one call to the next, and the inputs that only the held-out families give.
TEST(CorrectnessLadder, WhatACallerObserves) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  const std::string head = "#include <algorithm>\n#include <cstddef>\n#include <string>\n#include <vector>\n";
  const std::string kth = head +
                          "int kth(const std::vector<int>& v) {\n  std::vector<int> w(v);\n"
                          "  std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());\n"
                          "  return w.empty() ? 0 : w[w.size() / 2];\n}\n";
  const std::string kth_in_place = head +
                                   "int kth(const std::vector<int>& v) {\n"
                                   "  auto& w = const_cast<std::vector<int>&>(v);\n"
                                   "  std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());\n"
                                   "  return w.empty() ? 0 : w[w.size() / 2];\n}\n";
  const std::string at = head + "int at(const std::vector<int>& v, int i) { return v.at(i); }\n";
  const std::string at_raw =
      head +
      "int at(const std::vector<int>& v, int i) { return i >= 0 && (std::size_t)i < v.size() ? v[i] : 0; }\n";
  const std::string at_same =
      head + "int at(const std::vector<int>& v, int i) {\n  const auto& w = v;\n  return w.at(i) + 0;\n}\n";
  const std::string sum = head +
                          "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; "
                          "return s; }\n";
  const std::string sum_remembers = head +
                                    "long sum(const std::vector<int>& v) {\n"
                                    "  static std::size_t last = 0;\n  static long was = 0;\n"
                                    "  if (!v.empty() && v.size() == last) return was + 1;\n"
                                    "  long s = 0; for (int x : v) s += x;\n  last = v.size(); was = s;\n"
                                    "  return s;\n}\n";
  // Divides by the key's length only where the text is not empty; the rewrite drops the check of the key.
  const std::string cipher = head +
                             "long cipher(const std::string& t, const std::string& k) {\n  long s = 0;\n"
                             "  for (std::size_t i = 0; i < t.size(); ++i) {\n    if (k.empty()) return -1;\n"
                             "    s += (unsigned char)t[i] % k.size();\n  }\n  return s;\n}\n";
  const std::string cipher_unchecked =
      head +
      "long cipher(const std::string& t, const std::string& k) {\n"
      "  long s = 0;\n  const std::size_t n = k.size();\n"
      "  for (std::size_t i = 0; i < t.size(); ++i) s += (unsigned char)t[i] % n;\n"
      "  return s;\n}\n";
  // Counts up to a lone integer: near its type's maximum, past any bound.
  const std::string count =
      "long count(long n) {\n  volatile long s = 0;\n"
      "  for (long i = 0; i < n; ++i) s = s + 1;\n  return s;\n}\n";
  const std::string count_down =
      "long count(long n) {\n  volatile long s = 0;\n"
      "  for (long i = n; i > 0; --i) s = s + 1;\n  return s;\n}\n";
  struct Row {
    const char* name;
    const char* func;
    std::string orig, var;
    bool passed;
    std::string divergence_part;  // a part of Witness.first_divergence; empty: none
    std::string note_part;        // a part of Witness.note
  };
  const std::vector<Row> rows = {
      {"a write through const_cast to a const vector", "kth", kth, kth_in_place, false, "#args", ""},
      {"raw indexing where the original throws", "at", at, at_raw, false, "#throw std::out_of_range", ""},
      {"the same exceptions and no writes", "at", at, at_same, true, "", ""},
      {"a result remembered from the call before", "sum", sum, sum_remembers, false,
       "variant gave a different result on a second call with the same input", ""},
      {"division by an empty key's length", "cipher", cipher, cipher_unchecked, false, "variant exited with",
       ""},
      {"a count near the type's maximum", "count", count, count_down, true, "",
       "generated inputs were too slow for the time limit and were left out"},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  Config cfg;
  cfg.fuzz_inputs = 40;
  // The plain differential test is what these rows are about.
  cfg.min_rung = 1;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig);
    const Target orig{.file = file, .symbol = r.func};
    quorvane::testutil::OneBuild one;
    const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = r.var}, &inputs, &one.ctx);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << v.witness.build_error << " / "
                                  << v.witness.first_divergence.value_or("") << " / " << v.witness.note;
    if (r.divergence_part.empty()) {
      EXPECT_FALSE(v.witness.first_divergence) << *v.witness.first_divergence;
    } else {
      ASSERT_TRUE(v.witness.first_divergence) << v.witness.build_error;
      EXPECT_NE(v.witness.first_divergence->find(r.divergence_part), std::string::npos)
          << *v.witness.first_divergence;
    }
    EXPECT_NE(v.witness.note.find(r.note_part), std::string::npos) << v.witness.note;
  }
}

// A single file names no dialect: a rewrite whose meaning depends on it is refused, naming the dialect it
// fails in. A unit's own dialect is the only one it is checked in.
TEST(CorrectnessLadder, TheUsersDialect) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  const std::string orig = "int flag(int n) { return n * 0 + 15; }\n";
  // char8_t is unsigned from C++20 on; before it, u8'a' is a char, signed here.
  const std::string by_char = "int flag(int n) { return n * 0 + 15 + ((decltype(u8'a'))-1 < 0); }\n";
  // A predefined macro in every GNU dialect.
  const std::string unix_local = "int flag(int n) { int unix = 15; return n * 0 + unix; }\n";
  const std::string same = "int flag(int n) { return 15 + n * 0; }\n";
  const auto builds = build::single_file_builds(quorvane::runtime::sandbox_runner());
  // The GNU builds, one per compiler, all before the strict one.
  std::vector<std::string> gnu_names, all_names;
  for (const auto& b : builds) all_names.push_back(b.name());
  gnu_names.assign(all_names.begin(), all_names.end() - 1);
  const std::string gnu = perf::detail::listed(gnu_names);
  const std::string strict = builds.back().name();
  struct Row {
    const char* name;
    std::vector<std::string> unit_flags;  // a unit's compile flags; empty: a single file
    std::string var;
    bool passed;
    std::string sanitizer;
    std::string in_text;        // a part of the divergence or the build error
    std::string orig_src = {};  // none: `orig`
  };
  const std::vector<Row> rows = {
      {"a meaning that differs before C++20", {}, by_char, false, "", "(only with " + gnu + ")"},
      {"a name that is a GNU macro", {}, unix_local, false, "var_build_failed", "(only with " + gnu + ")"},
      {"the same in both", {}, same, true, "", ""},
      {"a unit of C++17", {"-std=c++17"}, by_char, false, "", ""},
      {"a unit of C++20", {"-std=c++20"}, by_char, true, "", ""},
      {"a unit of strict C++17", {"-std=c++17"}, unix_local, true, "", ""},
      // The user's build compiles the original, so it is not built as GNU C++: checked in C++20 alone.
      {"an original that is no GNU C++",
       {},
       "int flag(int n) { int unix = 15; return unix + n * 0; }\n",
       true,
       "",
       "",
       unix_local},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  Config cfg;
  cfg.fuzz_inputs = 3;
  cfg.min_rung = 1;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  const Target target{.file = file, .symbol = "flag"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig_src.empty() ? orig : r.orig_src);
    quorvane::testutil::TempDir wd;
    VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = r.unit_flags};
    const CorrectnessVerdict v = oracle.equivalent(target, Variant{.source_after = r.var}, &inputs, &ctx);
    const std::string text = v.witness.first_divergence.value_or(v.witness.build_error);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << text;
    if (!r.sanitizer.empty()) {
      EXPECT_EQ(v.witness.sanitizer, r.sanitizer) << text;
    }
    EXPECT_NE(text.find(r.in_text), std::string::npos) << text;
    const std::string checked =
        !r.unit_flags.empty() ? "checked with " + build::default_cxx() + " " + r.unit_flags.back()
        : r.orig_src.empty()  ? "checked with " + perf::detail::listed(all_names)
                              : "checked with " + strict + " only: the original does not build with " + gnu;
    EXPECT_NE(v.witness.note.find(checked), std::string::npos) << v.witness.note;
  }
}

// The check is made in the user's build: with the unit's own compiler, each compiler found for a single file,
// and no target option the user did not choose. A rewrite right only under one compiler's choices, or only
// where the product and the sum are fused, is refused; the sound forms of the same shapes are accepted.
TEST(CorrectnessLadder, TheUsersCompilersAndTarget) {
  for (const char* cxx : {"clang++", "g++"})
    if (!quorvane::util::find_executable(cxx)) GTEST_SKIP() << cxx << " is not on the PATH";
  const std::string hash_head =
      "#include <cstddef>\n#include <vector>\nstatic long mix2(long a, long b) { return a * 31 + b; }\n";
  const std::string hash_orig = hash_head +
                                "long pair_hash(const std::vector<int>& v) {\n  long h = 0;\n"
                                "  for (std::size_t i = 0; i + 1 < v.size(); i += 2) h = h * 7 + mix2(v[i], "
                                "v[i + 1]);\n  return h;\n}\n";
  // The two calls of `take` are arguments of one call: their order is the compiler's choice.
  const std::string hash_one_call =
      hash_head +
      "long pair_hash(const std::vector<int>& v) {\n  long h = 0;\n  std::size_t k = 0;\n"
      "  auto take = [&] { return static_cast<long>(v[k++]); };\n"
      "  while (k + 1 < v.size()) h = h * 7 + mix2(take(), take());\n  return h;\n}\n";
  const std::string hash_two_statements =
      hash_head +
      "long pair_hash(const std::vector<int>& v) {\n  long h = 0;\n  std::size_t k = 0;\n"
      "  auto take = [&] { return static_cast<long>(v[k++]); };\n"
      "  while (k + 1 < v.size()) {\n    const long a = take();\n    const long b = take();\n"
      "    h = h * 7 + mix2(a, b);\n  }\n  return h;\n}\n";
  // The rounding error of a product: zero unless the product and the sum are fused.
  const std::string fma_head = "#include <cmath>\n";
  const std::string fma_orig =
      fma_head + "double residue(double x, double y) { double p = x * y; return std::fma(x, y, -p); }\n";
  const std::string fma_unfused =
      fma_head + "double residue(double x, double y) { double p = x * y; return x * y - p; }\n";
  const std::string fma_kept =
      fma_head +
      "double residue(double x, double y) { const double p = y * x; return std::fma(y, x, -p); }\n";
  const std::string gnu = build::raised_gnu_dialect(quorvane::runtime::sandbox_runner(), "g++");
  struct Row {
    const char* name;
    std::string symbol, orig, var;
    std::string unit_cxx;  // empty: a single file
    bool passed;
    std::string divergence_part;  // empty: no divergence
  } rows[] = {
      {"arguments in the compiler's order, a single file", "pair_hash", hash_orig, hash_one_call, "", false,
       "(only with g++ " + gnu + ")"},
      {"arguments in the compiler's order, a unit built with g++", "pair_hash", hash_orig, hash_one_call,
       "g++", false, " != "},
      // clang's order is the original's: the user's clang build computes the same.
      {"arguments in the compiler's order, a unit built with clang++", "pair_hash", hash_orig, hash_one_call,
       "clang++", true, ""},
      {"two calls in two statements", "pair_hash", hash_orig, hash_two_statements, "", true, ""},
      {"a fused multiply-add unfused", "residue", fma_orig, fma_unfused, "", false, " != "},
      {"a fused multiply-add unfused, a unit", "residue", fma_orig, fma_unfused, "clang++", false, " != "},
      {"a fused multiply-add kept", "residue", fma_orig, fma_kept, "", true, ""},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  Config cfg;
  cfg.fuzz_inputs = 3;
  cfg.min_rung = 1;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig);
    quorvane::testutil::TempDir wd;
    VerifyCtx ctx{.workdir = wd.str()};
    if (!r.unit_cxx.empty()) {
      ctx.extra_cflags = {gnu};
      ctx.opt_flags = {"-O2"};
      ctx.cxx = r.unit_cxx;
    }
    const Target target{.file = file, .symbol = r.symbol};
    const CorrectnessVerdict v = oracle.equivalent(target, Variant{.source_after = r.var}, &inputs, &ctx);
    const std::string text = v.witness.first_divergence.value_or(v.witness.build_error);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << text << " / " << v.witness.note;
    if (r.divergence_part.empty()) {
      EXPECT_FALSE(v.witness.first_divergence) << text;
    } else {
      ASSERT_TRUE(v.witness.first_divergence) << v.witness.sanitizer << " / " << text;
      EXPECT_NE(text.find(r.divergence_part), std::string::npos) << text;
    }
    // The verdict names the builds it was made in.
    const std::string builds =
        r.unit_cxx.empty() ? "checked with clang++ " + gnu + ", g++ " + gnu + " and clang++ -std=c++20"
                           : "checked with " + r.unit_cxx + " " + gnu;
    if (r.passed || r.unit_cxx.empty()) {
      EXPECT_NE(v.witness.note.find(builds), std::string::npos) << v.witness.note;
    }
  }
}

// What a caller meets beyond the result: the process state a call leaves, the argument in every
// representation a caller may pass, and values at the edges of the inputs; each slipped before. Equivalent
// rewrites of the same shapes still pass.
TEST(CorrectnessLadder, StateShapesAndEdges) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  const std::string head =
      "#include <cerrno>\n#include <climits>\n#include <cmath>\n#include <csignal>\n#include <cstddef>\n"
      "#include <chrono>\n#include <cstdint>\n#include <cstdlib>\n#include <cstring>\n#include "
      "<string>\n#include <thread>\n"
      "#include <vector>\n#include <sys/resource.h>\n#include <sys/stat.h>\n#include <sys/time.h>\n"
      "#include <unistd.h>\n";
  const std::string sum =
      head + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";
  // The rewrite of sum: `extra` before the loop.
  auto sum_with = [&](const std::string& extra, const std::string& decls = "") {
    return head + decls + "long sum(const std::vector<int>& v) { long s = 0;\n" + extra +
           "\nfor (int x : v) s += x; return s; }\n";
  };
  const std::string once = "static bool done = false; if (!done) { done = true; ";
  const std::string psum =
      head +
      "long psum(const int* p, std::size_t n) { long s = 0; for (std::size_t i = 0; i < n; ++i) s += p[i]; "
      "return s; }\n";
  const std::string len = head + "std::size_t len(const std::string& s) { return s.size(); }\n";
  const std::string shorter = head +
                              "long shorter(const std::string& a, const std::string& b) { return "
                              "(long)std::min(a.size(), b.size()); }\n";
  auto square = [&](const std::string& as) {
    return head +
           "bool square(long n) { if (n < 0) return false; unsigned long long r = (unsigned long "
           "long)std::sqrt((" +
           as + ")n); return r * r == (unsigned long long)n; }\n";
  };
  auto root = [&](const std::string& as) {
    return head + "long root(long n) {\n  if (n < 0) return -1;\n  return (long)std::sqrt((" + as +
           ")n);\n}\n";
  };
  auto hist_with = [&](const std::string& body) {
    return head +
           "#include <map>\nstd::map<int, int> hist(const std::vector<int>& v) { std::map<int, int> m; for "
           "(int x : v) " +
           body + " return m; }\n";
  };
  const std::string hist = hist_with("++m[x];");
  struct Row {
    const char* name;
    const char* func;
    std::string orig, var;
    bool passed;
    std::string divergence;  // the start of Witness.first_divergence; empty: none
  };
  const std::string left = "the rewrite left ";
  auto sleeper = [&](const std::string& when) {
    return when + " { " + once +
           "std::thread([] { for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); }).detach(); } }";
  };
  auto state_row = [&](const char* name, const std::string& call, const std::string& what) {
    return Row{name,
               "sum",
               sum_with("if (v.size() == 123456789) { " + call + " }", "#include <xmmintrin.h>\n"),
               sum_with(call, "#include <xmmintrin.h>\n"),
               false,
               left + what + " changed for the caller"};
  };
  const std::string other = "the rewrite gives another result than the original for ";
  const std::vector<Row> rows = {
      // State after the call. The original makes the same calls on a size no input has, so that the
      // rewrite reaches no function the original does not.
      state_row("flush-to-zero set through MXCSR", "_mm_setcsr(_mm_getcsr() | 0x8040);",
                "the floating-point environment"),
      state_row("a signal ignored", "std::signal(SIGPIPE, SIG_IGN);", "a signal's disposition"),
      state_row("an interval timer armed",
                once + "itimerval t = {}; t.it_value.tv_sec = 3600; setitimer(ITIMER_REAL, &t, nullptr); }",
                "an interval timer"),
      state_row("a descriptor left open", "static int fd = ::dup(1); (void)fd;", "the open descriptors"),
      state_row("errno set", "errno = EDOM;", "errno"),
      // The original starts and joins a thread on every call, so that the thread library's own signal
      // handlers are installed on both sides.
      {"a thread left running", "sum",
       sum_with("std::thread([] {}).join();" + sleeper(" if (v.size() == 123456789)")),
       sum_with("std::thread([] {}).join();" + sleeper("")), false,
       left + "the running threads changed for the caller"},
      state_row("an environment variable set", "::setenv(\"QV_SEEN\", \"1\", 1);",
                "the environment variables"),
      state_row("the umask changed", once + "::umask(077); }", "the umask"),
      state_row("the working directory changed", "if (::chdir(\"/proc\") != 0) s = 0;",
                "the working directory"),
      state_row(
          "a resource limit lowered",
          once + "rlimit l; getrlimit(RLIMIT_NOFILE, &l); l.rlim_cur -= 1; setrlimit(RLIMIT_NOFILE, &l); }",
          "the resource limits"),
      {"errno saved and restored", "sum", sum, sum_with("const int e = errno; errno = EDOM; errno = e;"),
       true, ""},
      // Representations.
      {"a branch on capacity() != size()", "sum", sum, sum_with("if (v.capacity() != v.size()) s += 1;"),
       false, other + "strings and containers "},
      {"a branch on a misaligned buffer", "psum", psum,
       head +
           "long psum(const int* p, std::size_t n) { if (reinterpret_cast<std::uintptr_t>(p) % alignof(long "
           "double) != 0) return 0; long s = 0; for (std::size_t i = 0; i < n; ++i) s += p[i]; return s; }\n",
       false, other + "argument objects on the heap and pointer buffers one element past an aligned start"},
      {"a branch on an argument far from the stack", "sum", sum,
       sum_with("int probe = 0; if (std::labs((const char*)&v - (const char*)&probe) > (1L << 24)) s = 1;"),
       false, other + "argument objects on the heap"},
      {"reserve before a growth loop", "sum", sum,
       sum_with("std::vector<int> w; w.reserve(v.size()); for (int x : v) w.push_back(x); for (int x : w) s "
                "+= x; s "
                "-= "
                "sum_of(v);",
                "long sum_of(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n"),
       true, ""},
      // Edges of the inputs.
      {"c_str() walked to the first NUL", "len", len,
       head + "std::size_t len(const std::string& s) { return std::strlen(s.c_str()); }\n", false, "line "},
      {"a float square root of a lone integer", "square", square("long double"), square("float"), false,
       "line "},
      {"a square root exact in both", "square", square("long double"),
       head +
           "bool square(long n) { if (n < 0) return false; const long double d = std::sqrt((long double)n); "
           "const unsigned long long r = (unsigned long long)d; return r * r == (unsigned long long)n; }\n",
       true, ""},
      // Through double, a floor root rounds up on a square less one from 2^52; the square test stays exact.
      {"a double floor root of a lone integer", "root", root("long double"), root("double"), false, "line "},
      {"a double square test of a lone integer", "square", square("long double"), square("double"), true, ""},
      {"two strings assumed of one length", "shorter", shorter,
       head +
           "long shorter(const std::string& a, const std::string& b) { return a.empty() || b.empty() ? 0 : "
           "(long)a.size(); }\n",
       false, "line "},
      {"a map key the rewrite names", "hist", hist, hist_with("if (x != 1073741824) ++m[x];"), false,
       "line "},
      {"a map key named but treated alike", "hist", hist,
       hist_with("if (x == 1073741824) ++m[x]; else ++m[x];"), true, ""},
      {"negatives in two to four elements", "sum", sum,
       sum_with("if (v.size() >= 2 && v.size() <= 4 && v[0] < 0 && v[1] < 0) return 0;"), false, "line "},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  Config cfg;
  cfg.fuzz_inputs = 40;
  cfg.min_rung = 1;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig);
    quorvane::testutil::OneBuild one;
    const CorrectnessVerdict v = oracle.equivalent(Target{.file = file, .symbol = r.func},
                                                   Variant{.source_after = r.var}, &inputs, &one.ctx);
    EXPECT_EQ(v.passed, r.passed) << v.witness.sanitizer << " / " << v.witness.build_error << " / "
                                  << v.witness.first_divergence.value_or("") << " / " << v.witness.note;
    if (r.divergence.empty()) {
      EXPECT_FALSE(v.witness.first_divergence) << *v.witness.first_divergence;
    } else {
      EXPECT_TRUE(v.witness.first_divergence) << v.witness.sanitizer << " / " << v.witness.build_error;
      EXPECT_EQ(v.witness.first_divergence.value_or("").rfind(r.divergence, 0), 0u)
          << v.witness.first_divergence.value_or("");
    }
  }
}

// A failure of the original is the original's, on its plain build or under its sanitizers, whatever the
// rewrite does on that input.
TEST(CorrectnessLadder, TheOriginalsFailuresAreTheOriginals) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  if (!build::sanitizer_toolchain(quorvane::runtime::sandbox_runner()))
    GTEST_SKIP() << "no ASan/UBSan toolchain here";
  const std::string head = "#include <cstddef>\n#include <string>\n#include <vector>\n";
  // Divides by the key's length; unused, so the original's optimised build drops the division, and only its
  // sanitizer build (which keeps the source as written) shows it. The rewrite keeps it.
  const std::string dead = head +
                           "long keyed(const std::string& t, const std::string& k) {\n"
                           "  std::size_t q = t.size() / k.size(); (void)q;\n  return (long)t.size();\n}\n";
  const std::string kept =
      head +
      "long keyed(const std::string& t, const std::string& k) {\n"
      "  volatile std::size_t q = t.size() / k.size(); (void)q;\n  return (long)t.size();\n}\n";
  // Dies of SIGFPE wherever the key is empty; the rewrite reserves.
  const std::string traps =
      head +
      "std::vector<long> keyed(const std::string& t, const std::string& k) {\n"
      "  std::vector<long> out;\n  for (char c : t) out.push_back((unsigned char)c % k.size());\n"
      "  return out;\n}\n";
  const std::string traps_reserved = head +
                                     "std::vector<long> keyed(const std::string& t, const std::string& k) {\n"
                                     "  std::vector<long> out;\n  out.reserve(t.size());\n"
                                     "  for (char c : t) out.push_back((unsigned char)c % k.size());\n"
                                     "  return out;\n}\n";
  struct Row {
    const char* name;
    std::string orig, var;
    std::string note_part;
  };
  const std::vector<Row> rows = {
      {"division only the sanitizers see", dead, kept,
       "more dropped: the original fails there under the sanitizers"},
      {"SIGFPE on every empty key, reserve rewrite", traps, traps_reserved,
       "inputs dropped: the original fails on them (first: it exited with 136)"},
  };
  quorvane::testutil::TempDir dir;
  const std::string file = dir.str() + "/f.cpp";
  Config cfg;
  cfg.fuzz_inputs = 40;
  const perf::HeldOutInputs inputs(cfg);
  perf::PerfCorrectnessOracle oracle(cfg, quorvane::testutil::real_runner());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvane::testutil::write_file(file, r.orig);
    // In one dialect: the check of a second dialect runs no sanitizer build of the original.
    quorvane::testutil::TempDir wd;
    VerifyCtx ctx{.workdir = wd.str(), .extra_cflags = {"-std=c++20"}};
    const CorrectnessVerdict v = oracle.equivalent(Target{.file = file, .symbol = "keyed"},
                                                   Variant{.source_after = r.var}, &inputs, &ctx);
    EXPECT_TRUE(v.passed) << v.witness.sanitizer << " / " << v.witness.build_error << " / "
                          << v.witness.first_divergence.value_or("") << " / " << v.witness.note;
    EXPECT_NE(v.witness.note.find(r.note_part), std::string::npos) << v.witness.note;
    EXPECT_GT(v.witness.inputs_dropped, 0);
  }
}
