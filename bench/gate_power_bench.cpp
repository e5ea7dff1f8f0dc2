// The gate's promise in numbers: of decisions on one program against itself none is accepted, whether the
// texts build the same executable (white space only) or a different one with the same timed code (a constant
// added); of decisions on a variant doing 10% less work in its timed loop, at least 95 in 100 are, when the
// load is at most half the cores. The measured cases run once with one decision at a time, once with four at
// once, each on its own CPU as a codebase run measures, and once with one beside unpinned busy work, as a
// decision measures while its sanitizer runs go on. Not run in CI. QV_GATE_POWER_N sets the
// decisions of the gain case (100); the A/A cases make twice as many.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/domain/performance/performance.hpp"
#include "util/temp_dir.hpp"

namespace perf = quorvane::adapters::performance;
using namespace quorvane::engine;

namespace {

std::string source(int rounds, const char* pad, const char* extra = "") {
  return "#include <vector>\n" + std::string(extra) + "long work(const std::vector<int>& v) {" +
         std::string(pad) + "long s = 0; for (int r = 0; r < " + std::to_string(rounds) +
         "; ++r) for (int x : v) s += x ^ r; return s; }\n";
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// A reason with its figures replaced by "#", so that refusals group by kind; words such as "p50" stay.
std::string shape(const std::string& reason) {
  std::string out;
  auto digit = [&](std::size_t k) {
    return k < reason.size() && std::isdigit(static_cast<unsigned char>(reason[k]));
  };
  for (std::size_t i = 0; i < reason.size();) {
    if (std::isalpha(static_cast<unsigned char>(reason[i]))) {
      while (i < reason.size() && std::isalnum(static_cast<unsigned char>(reason[i]))) out += reason[i++];
    } else if (digit(i) || ((reason[i] == '+' || reason[i] == '-') && digit(i + 1))) {
      ++i;
      while (digit(i) || (i < reason.size() && reason[i] == '.')) ++i;
      out += '#';
    } else {
      out += reason[i++];
    }
  }
  return out;
}

struct Tally {
  std::mutex m;
  int accepted = 0;
  std::map<std::string, int> reasons;
  std::vector<double> deltas, secs;
  std::vector<int> samples;
};

// Work beside the measurement, as a decision's sanitizer runs go on while it measures: unpinned, walking a
// buffer larger than the caches until `done`.
std::atomic<long> beside_sink{0};

void busy_beside(const std::atomic<bool>& done) {
  std::vector<long> buf(std::size_t{8} << 20, 1);
  long sink = 0;
  while (!done)
    for (std::size_t i = 0; i < buf.size(); i += 8) sink += buf[i]++;
  beside_sink += sink;  // kept, so that the walk is not optimised away
}

// `n` decisions on `threads` workers at once, with `beside` busy threads; prints the counts and returns the
// accepted ones.
int run_case(const char* name, const std::string& orig, const std::string& var, int n, int threads,
             int beside) {
  std::printf("%s, %d at once, %d busy beside: load before %s\n", name, threads, beside, loadavg().c_str());
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int k = 0; k < beside; ++k) busy.emplace_back(busy_beside, std::cref(done));
  quorvane::util::ScopedTempDir dir("qv-gate-power-");
  const std::string file = dir.path() + "/f.cpp";
  std::ofstream(file) << orig;
  Tally t;
  std::atomic<int> next{0};
  auto worker = [&] {
    perf::PerformanceOracleImpl oracle{Config{}};
    const Target target{.file = file, .symbol = "work"};
    while (next.fetch_add(1) < n) {
      quorvane::util::ScopedTempDir wd("qv-gate-power-wd-");
      VerifyCtx ctx{.workdir = wd.path()};
      const auto t0 = std::chrono::steady_clock::now();
      const PerfVerdict v = oracle.compare(target, Variant{.source_after = var}, &ctx);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::lock_guard lock(t.m);
      t.secs.push_back(s);
      t.samples.push_back(v.samples);
      if (auto d = v.vector.get("p50_delta_pct")) t.deltas.push_back(*d);
      if (v.pareto_pass)
        ++t.accepted;
      else
        ++t.reasons[shape(v.reason)];
    }
  };
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) pool.emplace_back(worker);
  for (auto& th : pool) th.join();
  done = true;
  for (auto& th : busy) th.join();
  auto med = [](auto v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : static_cast<double>(v[v.size() / 2]);
  };
  std::sort(t.deltas.begin(), t.deltas.end());
  if (!t.deltas.empty())
    std::printf("  p50 gain: median %+.1f%%, min %+.1f%%, max %+.1f%%\n", med(t.deltas), t.deltas.front(),
                t.deltas.back());
  for (const auto& [why, count] : t.reasons) std::printf("  refused: %d x %s\n", count, why.c_str());
  std::printf("  accepted: %d of %d; per decision: median %.2f s, %.0f timings of the rewrite\n", t.accepted,
              n, med(t.secs), med(t.samples));
  std::printf("  load after %s\n", loadavg().c_str());
  std::fflush(stdout);
  return t.accepted;
}

}  // namespace

int main() {
  const char* env = std::getenv("QV_GATE_POWER_N");
  const int n = env ? std::max(1, std::atoi(env)) : 100;
  const std::string orig = source(10, " ");
  const std::string same_exe = source(10, "  ");
  const std::string same_code = source(10, " ", "[[gnu::used]] static const char qv_tag[] = \"aa\";\n");
  const std::string less_work = source(9, " ");
  std::printf("cores online: %u\n", std::thread::hardware_concurrency());
  struct Row {
    const char* name;
    const std::string& var;
    int decisions, threads, beside;
    bool gain;
    int got = 0;
  } rows[] = {
      {"A/A, same executable", same_exe, 2 * n, 1, 0, false},
      {"A/A, same code in another executable", same_code, 2 * n, 1, 0, false},
      {"10% less work", less_work, n, 1, 0, true},
      {"A/A, same code in another executable", same_code, 2 * n, 4, 0, false},
      {"10% less work", less_work, n, 4, 0, true},
      {"A/A, same code in another executable", same_code, 2 * n, 1, 1, false},
      {"10% less work", less_work, n, 1, 1, true},
  };
  for (auto& r : rows) r.got = run_case(r.name, orig, r.var, r.decisions, r.threads, r.beside);
  std::printf("\nsummary (want: A/A 0; 10%% less work >= %d of %d at a load of at most half the cores)\n",
              (95 * n + 99) / 100, n);
  for (const auto& r : rows)
    std::printf("  %-40s %d at once, %d busy beside: accepted %d of %d\n", r.name, r.threads, r.beside, r.got,
                r.decisions);
  return 0;
}
