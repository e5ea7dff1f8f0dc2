// Timing a command as a whole process, start-up included, for the figures printed beside in-process ones.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/proc.hpp"

namespace quorvane::bench {

// The program the benchmarks time as a user runs it (set by the build).
inline const char* program() { return QV_PROGRAM; }

// `quorvane analyze` of `path` with only the model's rewrite selected and no model: start-up, loading
// libclang, the include search, the parse and the site search, and no gate. It finds nothing, so it exits 1.
inline std::vector<std::string> analyze_only(const std::string& path) {
  return {program(), "analyze", path, "--offline", "--no-daemon", "--transforms", "llm_rewrite"};
}
inline constexpr int NOTHING_FOUND = 1;

struct ProcessTime {
  double wall_sec = 0.0;
  double cpu_sec = 0.0;  // the child's user + system time
};

// Runs `argv` once through the process primitive; exits the benchmark when it does not exit with `status`.
inline ProcessTime time_process(const std::vector<std::string>& argv, int status = 0) {
  const auto t0 = std::chrono::steady_clock::now();
  const util::ProcResult r = util::run_process(argv);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.returncode != status || r.timed_out) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), r.returncode, r.err.c_str());
    std::exit(1);
  }
  return {wall, r.user_sec + r.sys_sec};
}

}  // namespace quorvane::bench
