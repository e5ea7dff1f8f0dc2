// The correctness ladder with the real compilers: faults that only the sanitizers, the library assertions,
// the time-out or the large sizes expose.
#include <gtest/gtest.h>

#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
using namespace quorvane::engine;

namespace {

const std::string HEAD = "#include <vector>\n#include <cstddef>\n";
const std::string ORIG =
    HEAD + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";

std::string variant(const std::string& extra) {
  return HEAD + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x;\n" + extra +
         "\nreturn s; }\n";
}

}  // namespace

TEST(CorrectnessLadder, RealFaults) {
  if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  if (!build::sanitizer_toolchain()) GTEST_SKIP() << "no ASan/UBSan toolchain here";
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
      {"read inside the capacity",
       variant(
           "std::vector<int> w(v); w.reserve(w.size() + 8); if (!w.empty()) { volatile int z = w[w.size()]; "
           "(void)z; }"),
       1, true, "san-exit", ""},
      {"racing static", variant("static long calls = 0; calls = calls + 1;"), 1, true, "tsan:data race", "",
       true},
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
  perf::PerfCorrectnessOracle oracle(cfg);
  const Target orig{.file = file, .symbol = "sum"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needs_tsan && !build::tsan_toolchain()) {
      std::printf("skipping %s: no ThreadSanitizer toolchain\n", r.name);
      continue;
    }
    const CorrectnessVerdict v = oracle.equivalent(orig, Variant{.source_after = r.var}, &inputs);
    EXPECT_EQ(v.rung, r.rung) << v.witness.sanitizer << " / " << v.witness.build_error;
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.witness.sanitizer.rfind(r.label_prefix, 0), 0u) << v.witness.sanitizer;
    if (r.divergence_prefix.empty()) {
      EXPECT_FALSE(v.witness.first_divergence) << *v.witness.first_divergence;
    } else {
      ASSERT_TRUE(v.witness.first_divergence);
      EXPECT_EQ(v.witness.first_divergence->rfind(r.divergence_prefix, 0), 0u) << *v.witness.first_divergence;
    }
    if (r.passed) EXPECT_GT(v.witness.inputs_run, 13);
  }
}
