// Program builds: a repeated build of one harness-sized program (an executable-cache hit) against its cold
// build, and the cold build with and without the fast linker. Runs in a private TMPDIR so the caches start
// empty.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"

using namespace quorvane::adapters::cpp::build;
namespace fs = std::filesystem;

namespace {

// About the size of a generated harness: the function under test, input builders, check and bench modes.
std::string harness(int salt) {
  std::string s = R"(#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>
)";
  // The salt is the only part of the text that varies, so equal salts give byte-identical
  // programs. build_values adds SALT to its output, so a new salt changes compiled code and not
  // just an unused constant.
  s += "static constexpr int SALT = " + std::to_string(salt) + ";\n";
  // Inside the raw string a backslash-n stays two characters, so the generated printf calls
  // receive their own escapes.
  s += R"(
std::vector<int> build_values(const std::map<int, double>& weights, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto it = weights.find(i % 17);
    if (it != weights.end() && it->second > 0.5) out.push_back(i * 3 + SALT);
    else out.push_back(i);
  }
  return out;
}

static std::map<int, double> make_weights(std::mt19937& rng) {
  std::map<int, double> m;
  std::uniform_real_distribution<double> d(0.0, 1.0);
  for (int i = 0; i < 32; ++i) m[i] = d(rng);
  return m;
}

static std::string render(const std::vector<int>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) { if (i) s += ","; s += std::to_string(v[i]); }
  return s + "]";
}

static int check_mode(int seeds) {
  std::unordered_map<std::string, int> seen;
  for (int seed = 0; seed < seeds; ++seed) {
    std::mt19937 rng(seed);
    auto w = make_weights(rng);
    seen[render(build_values(w, 50 + seed))]++;
  }
  std::printf("%zu\n", seen.size());
  return 0;
}

static int bench_mode(int reps) {
  std::mt19937 rng(7);
  auto w = make_weights(rng);
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = build_values(w, 10000);
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count() + v.size() * 0.0);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.9f\n", times.empty() ? 0.0 : times[times.size() / 2]);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bench") == 0) return bench_mode(argc > 2 ? std::atoi(argv[2]) : 10);
  return check_mode(argc > 1 ? std::atoi(argv[1]) : 8);
}
)";
  return s;
}

// Owns the directory tree for the whole run. The destructor deletes it but leaves TMPDIR set, so
// nothing may build after it is gone.
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/qv-build-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    fs::create_directories(dir + "/tmp");
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  }
  ~Scratch() { fs::remove_all(dir); }
};

// Built on the first call, which is also when TMPDIR is redirected; later calls share the same
// directory until normal exit.
Scratch& scratch() {
  static Scratch s;
  return s;
}

BuildOptions opts() {
  BuildOptions o;
  o.flags = {"-std=c++20", "-O2"};
  o.workdir = scratch().dir;
  return o;
}

// Starts at 1 because harness(0) belongs to the repeated build. It is never reset between
// benchmarks: if one cold run of five iterations uses salts 1 to 5, the next continues with 6 to
// 10.
std::atomic<int> g_salt{1};

// A text no cache has seen (ccache included): a fresh constant changes the preprocessed code.
void cold(benchmark::State& state, bool fast) {
  const std::string cxx(CXX);
  // compile_program gets no linker argument, so the choice lives outside this function. Resetting
  // on entry and again at the end keeps one benchmark's choice from reaching the next.
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  if (fast) {
    // Asked before the loop, so finding the linker is not timed. An empty answer skips the
    // benchmark.
    if (fast_linker(quorvane::runtime::sandbox_runner(), cxx).empty())
      state.SkipWithError("no fast linker links here");
  } else {
    quorvane::adapters::cpp::build::testing::set_fast_linker(cxx, {});
  }
  for (auto _ : state) {
    Artifact a = compile_program(quorvane::runtime::sandbox_runner(), harness(g_salt++),
                                 scratch().dir + "/cold", opts());
    if (!a.build_ok) state.SkipWithError(a.stderr.c_str());
  }
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
}

}  // namespace

static void BM_ColdBuild_FastLinker(benchmark::State& state) { cold(state, true); }
static void BM_ColdBuild_DefaultLinker(benchmark::State& state) { cold(state, false); }

static void BM_RepeatedBuild_CacheHit(benchmark::State& state) {
  const std::string src = harness(0);
  // Untimed build that fills the cache. The timed calls repeat its source and options and change
  // only the path argument.
  Artifact first = compile_program(quorvane::runtime::sandbox_runner(), src, scratch().dir + "/warm", opts());
  if (!first.build_ok) state.SkipWithError(first.stderr.c_str());
  for (auto _ : state) {
    Artifact a = compile_program(quorvane::runtime::sandbox_runner(), src, scratch().dir + "/hit", opts());
    benchmark::DoNotOptimize(a.build_ok);
  }
}

// Every cold iteration is a full compile, so the count is fixed at five; the cache-hit benchmark
// leaves the count to the library.
BENCHMARK(BM_ColdBuild_FastLinker)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ColdBuild_DefaultLinker)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RepeatedBuild_CacheHit)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
