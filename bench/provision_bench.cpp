// What ensure_local_model costs when nothing listens on the model server's port (and no `ollama` is on PATH)
// over one bare ollama_status to that port: a refused connection must be reported at once, never after the
// probe's time-out. Each round times both, one after the other; the counter "ratio" is the median of 20
// ensure calls over the median of 20 bare probes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/llm.hpp"
#include "runtime/provision.hpp"
#include "util/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_EnsureVsBareProbeOnRefusedPort(benchmark::State& state) {
  using namespace quorvane::runtime;
  quorvane::util::ScopedTempDir empty("qv-bench-path-");
  ::setenv("PATH", empty.path().c_str(), 1);  // no `ollama` anywhere
  ::setenv("XDG_STATE_HOME", empty.path().c_str(), 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  const provision::EnsureOptions opts{.pull = provision::Pull::yes,
                                      .emit = [](const std::string&, provision::Tone, const std::string&) {}};
  std::vector<double> bare, ours;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = ollama_status(url, "quorvane2.5-coder:7b");
    auto t1 = Clock::now();
    auto r = provision::ensure_local_model(url, "quorvane2.5-coder:7b", opts);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
    bare.push_back(std::chrono::duration<double>(t1 - t0).count());
    ours.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["bare_us"] = benchmark::Counter(median(bare) * 1e6);
  state.counters["ensure_us"] = benchmark::Counter(median(ours) * 1e6);
  state.counters["ratio"] = benchmark::Counter(median(ours) / median(bare));
}

}  // namespace

BENCHMARK(BM_EnsureVsBareProbeOnRefusedPort)->Unit(benchmark::kMicrosecond)->Iterations(20);

BENCHMARK_MAIN();
