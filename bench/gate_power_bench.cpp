// The gate's promise in two numbers: of decisions on one program against itself (texts differing in white
// space only) none is accepted; of decisions on a variant doing 10% less work in its timed loop, at least 95
// in 100 are. Not run in CI; run it on an idle machine. QV_GATE_POWER_N sets the decisions per case (100).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "adapters/domain/performance/performance.hpp"
#include "util/temp_dir.hpp"

namespace perf = quorvane::adapters::performance;
using namespace quorvane::engine;

namespace {

std::string source(int rounds, const char* pad) {
  return "#include <vector>\nlong work(const std::vector<int>& v) {" + std::string(pad) +
         "long s = 0; for (int r = 0; r < " + std::to_string(rounds) +
         "; ++r) for (int x : v) s += x ^ r; return s; }\n";
}

// Decisions per case, and how many were refused for each reason.
int run_case(const char* name, const std::string& orig, const std::string& var, int n,
             std::vector<double>& secs) {
  quorvane::util::ScopedTempDir dir("qv-gate-power-");
  const std::string file = dir.path() + "/f.cpp";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(orig.c_str(), f);
  std::fclose(f);
  perf::PerformanceOracleImpl oracle{Config{}};
  const Target t{.file = file, .symbol = "work"};
  int accepted = 0;
  std::map<std::string, int> reasons;
  std::vector<double> deltas;
  for (int i = 0; i < n; ++i) {
    quorvane::util::ScopedTempDir wd("qv-gate-power-wd-");
    VerifyCtx ctx{.workdir = wd.path()};
    const auto t0 = std::chrono::steady_clock::now();
    const PerfVerdict v = oracle.compare(t, Variant{.source_after = var}, &ctx);
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (auto d = v.vector.get("p50_delta_pct")) deltas.push_back(*d);
    if (v.pareto_pass)
      ++accepted;
    else
      ++reasons[v.reason.substr(0, v.reason.find(" ("))];
  }
  std::sort(deltas.begin(), deltas.end());
  if (!deltas.empty())
    std::printf("  %s, p50 gain: median %+.1f%%, min %+.1f%%, max %+.1f%%\n", name, deltas[deltas.size() / 2],
                deltas.front(), deltas.back());
  for (const auto& [why, count] : reasons) std::printf("  %s, refused: %d x %s\n", name, count, why.c_str());
  return accepted;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const char* env = std::getenv("QV_GATE_POWER_N");
  const int n = env ? std::max(1, std::atoi(env)) : 100;
  std::vector<double> secs;
  const int aa = run_case("A/A", source(10, " "), source(10, "  "), n, secs);
  const int gain = run_case("10% less work", source(10, " "), source(9, " "), n, secs);
  std::printf("A/A accepted: %d of %d (want 0)\n10%% less work accepted: %d of %d (want >= %d)\n", aa, n,
              gain, n, (95 * n + 99) / 100);
  std::printf("median time per decision: %.3f s\n", median(secs));
  return 0;
}
