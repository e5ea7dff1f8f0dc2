// The gate's promise in numbers: of decisions on one program against itself none is accepted, whether the
// texts build the same executable (white space only) or a different one with the same timed code (a constant
// added); of decisions on a variant doing 10% less work in its timed loop, at least 95 in 100 are, when the
// load is at most half the cores. The measured cases run once with one decision at a time, once with four at
// once, each on its own CPU as a codebase run measures, and once with one beside unpinned busy work, as a
// decision measures while its sanitizer runs go on, and once with long calls (a function whose first call the
// size rule lets take up to 50 ms) beside a busy process on the very core the decision measures on, as a
// machine with neighbours runs it. Within a setting the kinds take turns, so that drifting
// load falls on all alike; a line per decision as it ends. Not run in CI. QV_GATE_POWER_N sets the gain
// decisions of a setting (40; as many A/A cases of each kind the setting takes), QV_GATE_POWER_SEC the time
// bound of a setting (900 s), QV_GATE_POWER_SETTINGS which settings run ("1,3"; all), QV_GATE_POWER_CORE the
// core of the long-call setting (the highest allowed).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "runtime/sandbox.hpp"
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

// The decisions of one kind: what they compare and what came of them.
struct Tally {
  const char* name;
  const std::string* var;
  bool gain;
  int planned = 0, done = 0, accepted = 0;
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

// A process that spins on `core` until killed, so that the decision's runs share that core with it; -1 when
// it cannot be started.
pid_t busy_on_core(int core) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::sched_setaffinity(0, sizeof set, &set);
  for (unsigned long x = 0;; ++x) asm volatile("" : "+r"(x));  // kept: the loop is not optimised away
}

// The highest CPU this process may run on, or QV_GATE_POWER_CORE.
int long_call_core() {
  if (const char* c = std::getenv("QV_GATE_POWER_CORE")) return std::atoi(c);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = CPU_SETSIZE - 1; c > 0; --c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// Runs `body` with this thread (and the threads it starts) on `core` alone, beside a process busy on it.
template <class F>
void on_busy_core(int core, F&& body) {
  cpu_set_t saved, one;
  ::sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  ::sched_setaffinity(0, sizeof one, &one);
  const pid_t busy = busy_on_core(core);
  body();
  if (busy > 0) {
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
  }
  ::sched_setaffinity(0, sizeof saved, &saved);
}

// One setting: the decisions of `kinds` taken in turn (`cycle` gives the order, so that drifting load falls
// on every kind alike) on `threads` workers at once, with `beside` busy threads, until every decision is made
// or `bound_sec` have passed. Prints a line per decision as it ends and says why the setting stops.
void run_setting(const std::string& name, const std::string& orig, std::vector<Tally>& kinds,
                 const std::vector<int>& cycle, int n, int threads, int beside, double bound_sec) {
  const int total = static_cast<int>(cycle.size()) * n;
  for (int k : cycle) kinds[static_cast<std::size_t>(k)].planned += n;
  std::printf("%s: %d decisions, load before %s\n", name.c_str(), total, loadavg().c_str());
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int k = 0; k < beside; ++k) busy.emplace_back(busy_beside, std::cref(done));
  quorvane::util::ScopedTempDir dir("qv-gate-power-");
  const std::string file = dir.path() + "/f.cpp";
  std::ofstream(file) << orig;
  std::mutex m;
  std::atomic<int> next{0};
  int finished = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::atomic<bool> out_of_time{false};
  auto worker = [&] {
    perf::PerformanceOracleImpl oracle{Config{}, std::make_shared<const quorvane::runtime::SandboxRunner>()};
    const Target target{.file = file, .symbol = "work"};
    for (int i; (i = next.fetch_add(1)) < total;) {
      if (elapsed() >= bound_sec) {
        out_of_time = true;
        return;
      }
      Tally& t = kinds[static_cast<std::size_t>(cycle[static_cast<std::size_t>(i) % cycle.size()])];
      quorvane::util::ScopedTempDir wd("qv-gate-power-wd-");
      VerifyCtx ctx{.workdir = wd.path()};
      const auto t0 = std::chrono::steady_clock::now();
      const PerfVerdict v = oracle.compare(target, Variant{.source_after = *t.var}, &ctx);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::lock_guard lock(m);
      ++t.done;
      t.secs.push_back(s);
      t.samples.push_back(v.samples);
      const auto d = v.vector.get("p50_delta_pct");
      if (d) t.deltas.push_back(*d);
      if (v.pareto_pass)
        ++t.accepted;
      else
        ++t.reasons[shape(v.reason)];
      std::printf("  [%d/%d] %-38s %s p50 %+.1f%% (CPU %.2f ms, wall %.2f ms), %d timings, %.1f s%s%s\n",
                  ++finished, total, t.name, v.pareto_pass ? "accepted" : "refused ", d ? *d : 0.0,
                  v.vector.get_or("p50_before"), v.vector.get_or("wall_p50_before"), v.samples, s,
                  v.pareto_pass ? "" : ": ", v.pareto_pass ? "" : v.reason.c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) pool.emplace_back(worker);
  for (auto& th : pool) th.join();
  done = true;
  for (auto& th : busy) th.join();
  if (out_of_time)
    std::printf("  stopped: %.0f s passed (QV_GATE_POWER_SEC), %d of %d decisions made\n", bound_sec,
                finished, total);
  else
    std::printf("  stopped: all %d decisions made in %.0f s\n", total, elapsed());
  auto med = [](auto v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : static_cast<double>(v[v.size() / 2]);
  };
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (std::find(cycle.begin(), cycle.end(), static_cast<int>(k)) == cycle.end()) continue;
    Tally& t = kinds[k];
    std::printf("  %s:\n", t.name);
    std::sort(t.deltas.begin(), t.deltas.end());
    if (!t.deltas.empty())
      std::printf("    p50 gain: median %+.1f%%, min %+.1f%%, max %+.1f%%\n", med(t.deltas), t.deltas.front(),
                  t.deltas.back());
    for (const auto& [why, count] : t.reasons) std::printf("    refused: %d x %s\n", count, why.c_str());
    std::printf("    accepted: %d of %d; per decision: median %.2f s, %.0f timings of the rewrite\n",
                t.accepted, t.done, med(t.secs), med(t.samples));
  }
  std::printf("  load after %s\n", loadavg().c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto env_int = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
  };
  const int n = env_int("QV_GATE_POWER_N", 40);
  const double bound = env_int("QV_GATE_POWER_SEC", 900);
  // The program and its variants, for calls of about a millisecond and for long ones: rounds enough that the
  // size rule halves the input until the first call is under 50 ms.
  struct Programs {
    std::string orig, same_exe, same_code, less_work;
  };
  auto programs = [](int rounds) {
    return Programs{source(rounds, " "), source(rounds, "  "),
                    source(rounds, " ", "[[gnu::used]] static const char qv_tag[] = \"aa\";\n"),
                    source(rounds * 9 / 10, " ")};
  };
  const Programs short_calls = programs(10), long_calls = programs(400);
  const int core = long_call_core();
  std::printf("cores online: %u; %d gain decisions per setting, at most %.0f s per setting\n",
              std::thread::hardware_concurrency(), n, bound);
  struct Setting {
    std::string name;
    const Programs* progs;
    int threads, beside;
    std::vector<int> cycle;  // kinds in turn: 0 same executable, 1 same code, 2 less work
    std::vector<Tally> kinds;
    int busy_core = -1;  // a busy process on this core, where the setting measures
  };
  auto kinds = [&](const Programs& p) {
    return std::vector<Tally>{{"A/A, same executable", &p.same_exe, false},
                              {"A/A, same code in another executable", &p.same_code, false},
                              {"10% less work", &p.less_work, true}};
  };
  std::vector<Setting> settings = {
      {"1 at once", &short_calls, 1, 0, {0, 2, 1}, kinds(short_calls)},
      {"4 at once", &short_calls, 4, 0, {1, 2}, kinds(short_calls)},
      {"1 at once, 1 busy beside", &short_calls, 1, 1, {1, 2}, kinds(short_calls)},
      {"long calls, a busy process on CPU " + std::to_string(core),
       &long_calls,
       1,
       0,
       {1, 2},
       kinds(long_calls),
       core},
  };
  // QV_GATE_POWER_SETTINGS picks some of them by number ("1,3"), so that settings can run in processes of
  // their own.
  std::vector<bool> chosen(settings.size(), true);
  if (const char* pick = std::getenv("QV_GATE_POWER_SETTINGS")) {
    std::fill(chosen.begin(), chosen.end(), false);
    for (const char* c = pick; *c; ++c)
      if (*c >= '1' && static_cast<std::size_t>(*c - '1') < settings.size()) chosen[*c - '1'] = true;
  }
  for (std::size_t i = 0; i < settings.size(); ++i)
    if (chosen[i]) {
      auto& st = settings[i];
      auto run = [&] {
        run_setting(st.name, st.progs->orig, st.kinds, st.cycle, n, st.threads, st.beside, bound);
      };
      if (st.busy_core >= 0)
        on_busy_core(st.busy_core, run);
      else
        run();
    }
  std::printf("\nsummary (want: A/A 0; 10%% less work >= 95 in 100 at a load of at most half the cores)\n");
  for (const auto& st : settings)
    for (const auto& t : st.kinds)
      if (t.planned)
        std::printf("  %-40s %s: accepted %d of %d (of %d planned)\n", t.name, st.name.c_str(), t.accepted,
                    t.done, t.planned);
  return 0;
}
