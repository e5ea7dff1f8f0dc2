// What run() costs over a bare posix_spawn + waitpid of the same program. Each iteration times both, one
// after the other, so machine noise falls on both; the counter "ratio" is run's time over the bare time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "runtime/sandbox.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const char* const PROGRAM = "/bin/true";

void bare_spawn() {
  char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, PROGRAM, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  waitpid(pid, &status, 0);
}

void compare(benchmark::State& state, bool isolate) {
  using namespace quorvane::runtime;
  const SandboxRunner runner;
  RunOptions opts;
  opts.timeout_sec = 10;
  opts.isolate = isolate;
  runner.run({PROGRAM}, opts);  // probes, if any, happen once and outside the figures
  double bare = 0, ours = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare_spawn();
    auto t1 = Clock::now();
    auto r = runner.run({PROGRAM}, opts);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    bare += std::chrono::duration<double>(t1 - t0).count();
    ours += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bare_us"] = benchmark::Counter(bare * 1e6 / static_cast<double>(state.iterations()));
  state.counters["run_us"] = benchmark::Counter(ours * 1e6 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(ours / bare);
  state.counters["isolated_layers"] =
      benchmark::Counter(isolate ? (isolation_available() ? 1 : 0) + (memory_cap_available() ? 1 : 0) : 0);
}

void BM_RunPlainVsBareSpawn(benchmark::State& state) { compare(state, false); }
void BM_RunIsolatedVsBareSpawn(benchmark::State& state) { compare(state, true); }

}  // namespace

BENCHMARK(BM_RunPlainVsBareSpawn)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RunIsolatedVsBareSpawn)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
