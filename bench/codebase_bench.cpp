// Codebase runs on a pool against one after the other: 16 generated units with one growth site each, model
// "rules", not applying. Both schedules run once untimed first, so that no timed run pays for cold build
// caches or probes; then three pairs, alternating which schedule goes first, while QV_CODEBASE_BENCH_SEC
// (1800) last. Prints every run and pair as it ends, why it stops, and the median ratio jobs 8 / jobs 1.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/engine.hpp"

namespace fs = std::filesystem;
using quorvane::api::CodebaseOptions;
using quorvane::api::Engine;
using quorvane::engine::Config;

namespace {

fs::path make_project() {
  std::string tmpl = (fs::temp_directory_path() / "qv-codebase-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fs::path root = tmpl;
  std::string db = "[\n";
  for (int i = 0; i < 16; ++i) {
    const std::string name = "unit" + std::to_string(i) + ".cpp";
    std::ofstream(root / name) << "#include <vector>\n"
                               << "std::vector<int> grow" << i << "(int n) {\n"
                               << "  std::vector<int> v;\n"
                               << "  for (int k = 0; k < n; ++k) v.push_back(k * " << i + 1 << ");\n"
                               << "  return v;\n"
                               << "}\n";
    db += std::string(i ? ",\n" : "") + "  {\"directory\": \"" + root.string() + "\", \"file\": \"" + name +
          "\", \"arguments\": [\"c++\", \"-std=c++17\", \"-O2\", \"-c\", \"" + name + "\"]}";
  }
  std::ofstream(root / "compile_commands.json") << db << "\n]\n";
  return root;
}

double seconds_for(const fs::path& root, int jobs) {
  Config cfg;
  cfg.model = "rules";
  Engine engine(cfg);
  const auto t0 = std::chrono::steady_clock::now();
  engine.optimize_codebase((root / "compile_commands.json").string(), CodebaseOptions{.jobs = jobs});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  jobs %d: %.2f s\n", jobs, s);
  std::fflush(stdout);
  return s;
}

}  // namespace

int main() {
  const char* env = std::getenv("QV_CODEBASE_BENCH_SEC");
  const double bound = env ? std::max(1, std::atoi(env)) : 1800;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const fs::path root = make_project();
  fs::current_path(root);  // the ledger of a run with no workspace lands here
  std::printf("16 units, three pairs, at most %.0f s (QV_CODEBASE_BENCH_SEC); warm-up first\n", bound);
  std::fflush(stdout);
  // Warm-up: the builds and probe answers the timed runs share are cached here, by both schedules.
  const double warm_seq = seconds_for(root, 1);
  const double warm_par = seconds_for(root, 8);
  std::printf("warm-up (not in the ratio): jobs 1 %.2f s, jobs 8 %.2f s\n", warm_seq, warm_par);
  std::fflush(stdout);
  std::vector<double> ratios;
  const char* why = "all three pairs done";
  for (int pair = 0; pair < 3; ++pair) {
    if (elapsed() >= bound) {
      why = "the time bound passed";
      break;
    }
    // Alternate which schedule goes first, so that neither is always the one after the other's run.
    double seq = 0, par = 0;
    if (pair % 2 == 0) {
      seq = seconds_for(root, 1);
      par = seconds_for(root, 8);
    } else {
      par = seconds_for(root, 8);
      seq = seconds_for(root, 1);
    }
    std::printf("pair %d: jobs 1 %.2f s, jobs 8 %.2f s, ratio %.3f\n", pair + 1, seq, par, par / seq);
    std::fflush(stdout);
    ratios.push_back(par / seq);
  }
  std::printf("stopped: %s, %zu pairs in %.0f s\n", why, ratios.size(), elapsed());
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty())
    std::printf("codebase jobs 8 / jobs 1 wall-clock ratio (median of %zu): %.3f\n", ratios.size(),
                ratios[ratios.size() / 2]);
  std::error_code ec;
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(root, ec);
  return 0;
}
