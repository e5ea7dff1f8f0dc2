// The accepted-change diff of a large file with many scattered edits: every gated verdict makes one, so its time
// and memory must stay modest even when a rewrite touches thousands of lines.
#include <benchmark/benchmark.h>

#include <string>

#include "util/udiff.hpp"

namespace {

void BM_ScatteredEdits(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string before, after;
  for (int i = 0; i < lines; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i % 2 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::util::unified_diff(before, after, "a/f", "b/f"));
}
BENCHMARK(BM_ScatteredEdits)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
