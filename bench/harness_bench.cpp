// Comparing two check outputs of a floating-vector result at the benchmark size: every gated decision
// compares one pair, so the tolerant walk must cost little more than reading the numbers once, and the exact
// comparison little more than comparing the bytes.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/domain/performance/compare.hpp"

namespace {

constexpr int VALUES = 2000000;

// One check line: the count, then every value as the harness prints a double. `nudge` shifts every value by a
// relative amount, so that no token of the two texts is equal and every pair must be read as numbers.
std::string output(double nudge) {
  std::string out = std::to_string(VALUES);
  char buf[64];
  for (int j = 0; j < VALUES; ++j) {
    double x = static_cast<double>((static_cast<unsigned long long>(j) * 2654435761ull) % 1000) * 0.001 + 0.1;
    std::snprintf(buf, sizeof buf, " %#.17g", x * 3.7 * (1 + nudge));
    out += buf;
  }
  out += '\n';
  return out;
}

const std::string& before() {
  static const std::string s = output(0);
  return s;
}
const std::string& after_tolerant() {
  static const std::string s = output(1e-14);
  return s;
}
const std::string& after_equal() {
  static const std::string s = before() + "";
  return s;
}

// The floor of the tolerant walk: split both texts at blanks and line feeds and read every token with
// from_chars.
double tokenize_and_parse(const std::string& a, const std::string& b) {
  double sum = 0;
  for (const std::string* s : {&a, &b}) {
    const char* p = s->data();
    const char* end = p + s->size();
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\n')) ++p;
      const char* q = p;
      while (q < end && *q != ' ' && *q != '\n') ++q;
      if (q == p) break;
      double v = 0;
      std::from_chars(p, q, v);
      sum += v;
      p = q;
    }
  }
  return sum;
}

void BM_TolerantMatch(benchmark::State& state) {
  const std::string& a = before();
  const std::string& b = after_tolerant();
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::adapters::performance::outputs_match(a, b, 1e-9));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(a.size() + b.size()));
}
BENCHMARK(BM_TolerantMatch)->Unit(benchmark::kMillisecond);

void BM_TolerantFloor(benchmark::State& state) {
  const std::string& a = before();
  const std::string& b = after_tolerant();
  for (auto _ : state) benchmark::DoNotOptimize(tokenize_and_parse(a, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(a.size() + b.size()));
}
BENCHMARK(BM_TolerantFloor)->Unit(benchmark::kMillisecond);

void BM_ExactMatch(benchmark::State& state) {
  const std::string& a = before();
  const std::string& b = after_equal();
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::adapters::performance::outputs_match(a, b, 0));
}
BENCHMARK(BM_ExactMatch)->Unit(benchmark::kMillisecond);

void BM_ExactFloor(benchmark::State& state) {
  const std::string& a = before();
  const std::string& b = after_equal();
  for (auto _ : state)
    benchmark::DoNotOptimize(a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0);
}
BENCHMARK(BM_ExactFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
