// A fresh client process answered by a warm daemon against a fresh process doing the same work itself:
// detect_all_growth over a 2,000-line source (libclang load, include probe, parse). Prints both medians of
// 20 alternating runs and their ratio; the target is 0.2 or less.
//
//   daemon_bench [--runs N]        the comparison
//   daemon_bench --serve           the daemon (started by the comparison)
//   daemon_bench --client FILE     one forwarded request
//   daemon_bench --inproc FILE     the same work in this process
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/language/cpp/build/toolchain.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "surfaces/daemon.hpp"
#include "util/file_read.hpp"
#include "util/proc.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace daemon = quorvane::surfaces::daemon;
using Clock = std::chrono::steady_clock;

std::string detect_count(const std::string& path) {
  return std::to_string(quorvane::adapters::cpp::detect_all_growth(quorvane::util::read_bytes(path)).size());
}

// About 2,000 lines: functions that grow vectors in loops, some reserved, some not.
std::string fixture() {
  std::string s = "#include <vector>\n#include <string>\n#include <map>\n\n";
  for (int i = 0; std::count(s.begin(), s.end(), '\n') < 2'000; ++i) {
    s += "std::vector<int> grow_" + std::to_string(i) + "(int n) {\n";
    s += "  std::vector<int> out;\n";
    if (i % 3 == 0) s += "  out.reserve(n);\n";
    s += "  for (int i = 0; i < n; ++i) {\n";
    s += "    out.push_back(i * " + std::to_string(i + 1) + ");\n";
    s += "  }\n";
    s += "  std::map<int, int> m;\n";
    s += "  m[n] = " + std::to_string(i) + ";\n";
    s += "  return out;\n";
    s += "}\n\n";
  }
  return s;
}

double run_ms(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  auto r = quorvane::util::run_process(argv, {.timeout = std::chrono::seconds(120)});
  auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (r.returncode != 0) {
    std::fprintf(stderr, "%s failed (%d): %s%s\n", argv[1].c_str(), r.returncode, r.out.c_str(),
                 r.err.c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int compare(int runs) {
  quorvane::util::ScopedTempDir tmp("quorvane-bench-");
  // The daemon and its clients meet in a private temporary directory, away from a daemon the user may run.
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string src = tmp.path() + "/fixture.cpp";
  std::ofstream(src) << fixture();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  std::ostream quiet(nullptr);  // "did not take up the command" while it warms up
  // The warm-up includes the toolchain probe: up to two minutes.
  for (auto end = Clock::now() + std::chrono::minutes(2); !up && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = daemon::try_client({"ping"}, quiet).has_value();
  }
  if (!up) {
    std::fprintf(stderr, "the daemon did not come up\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  run_ms({self, "--client", src});  // one of each unmeasured: the page cache, not the daemon, is warmed
  run_ms({self, "--inproc", src});
  std::vector<double> client, inproc;
  for (int i = 0; i < runs; ++i) {
    client.push_back(run_ms({self, "--client", src}));
    inproc.push_back(run_ms({self, "--inproc", src}));
  }
  daemon::serve(daemon::Stop::yes);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double c = median(client), p = median(inproc);
  const std::string text = fixture();
  std::printf("fixture lines: %zu\n", static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  std::printf("warm daemon client  median %.1f ms (%d runs)\n", c, runs);
  std::printf("fresh process       median %.1f ms (%d runs)\n", p, runs);
  std::printf("ratio %.3f (target 0.2 or less)\n", c / p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--serve") {
    return daemon::serve(daemon::Stop::no,
                         [](const std::vector<std::string>& a, const std::optional<std::string>&) {
                           if (a.size() == 2 && a[0] == "detect")
                             return daemon::Reply{detect_count(a[1]) + "\n", "", 0};
                           return daemon::Reply{"", "", 0};
                         });
  }
  if (args.size() == 2 && args[0] == "--client") {
    auto reply = daemon::try_client({"detect", args[1]});
    if (!reply) return 3;
    std::fwrite(reply->out.data(), 1, reply->out.size(), stdout);
    return reply->code;
  }
  if (args.size() == 2 && args[0] == "--inproc") {
    std::printf("%s\n", detect_count(args[1]).c_str());
    return 0;
  }
  int runs = 20;
  if (args.size() == 2 && args[0] == "--runs") runs = std::max(1, std::atoi(args[1].c_str()));
  return compare(runs);
}
