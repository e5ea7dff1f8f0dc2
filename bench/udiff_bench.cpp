// The accepted-change diff of a large file with many scattered edits: every gated verdict makes one, so its
// time and memory must stay modest even when a rewrite touches thousands of lines. Each case also times `diff
// -u` on the same pair of files and on two empty files, both through the process primitive: the empty pair
// is diff's start-up, which our in-process figure does not pay, so `vs_diff_u` is our time over diff's time
// less its start-up. The line count of the diff shows that no case takes a give-up path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/proc.hpp"
#include "util/temp_dir.hpp"
#include "util/udiff.hpp"

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Milliseconds per `diff -u` run of the two texts as a whole process, the best of a few.
double diff_u_ms(const std::string& before, const std::string& after) {
  quorvane::util::ScopedTempDir dir("qv-udiff-bench-");
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  write(a, before);
  write(b, after);
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    quorvane::util::run_process({"diff", "-u", a, b});
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    best = std::min(best, took.count());
  }
  return best;
}

void BM_ScatteredEdits(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string before, after;
  for (int i = 0; i < lines; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i % 2 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  std::size_t diff_lines = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string d = quorvane::util::unified_diff(before, after, "a/f", "b/f");
    diff_lines = static_cast<std::size_t>(std::count(d.begin(), d.end(), '\n'));
    benchmark::DoNotOptimize(d);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
  const double ours_ms =
      took.count() / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double theirs_ms = diff_u_ms(before, after);
  const double startup_ms = diff_u_ms("", "");
  state.counters["diff_lines"] = static_cast<double>(diff_lines);
  state.counters["diff_u_ms"] = theirs_ms;
  state.counters["diff_u_startup_ms"] = startup_ms;
  // Below 1: faster than diff -u's own work. Start-up cannot take all of it; floored at a microsecond.
  state.counters["vs_diff_u"] = ours_ms / std::max(theirs_ms - startup_ms, 1e-3);
}
BENCHMARK(BM_ScatteredEdits)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
