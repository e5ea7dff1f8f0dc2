// Parsing plus one round of analysis queries against clang++ -fsyntax-only on the same few-thousand-line
// source, and a memoised query against the first one. In-process figures leave out what a user's process
// pays besides (start-up, loading libclang, finding the include directories), so `quorvane analyze` of the
// same source with no transform selected is timed as a whole process too and printed beside them. Prints the
// ratios after the table.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/safety.hpp"
#include "realistic_source.hpp"  // beside this file
#include "util/temp_dir.hpp"
#include "whole_process.hpp"

extern char** environ;

namespace an = quorvane::adapters::cpp::analysis;

using quorvane::bench::BLOCKS;
using quorvane::bench::realistic_source;

namespace {

std::vector<std::string> function_names() {
  std::vector<std::string> out;
  for (int i = 0; i < BLOCKS; ++i)
    for (const char* f : {"dot", "evens", "count", "join"}) out.push_back(f + std::to_string(i));
  return out;
}

// One full round: errors, templates, and for each function its facts (name, signature, pointers, written
// parameters, aggregates) and side effects.
void query_round(an::Facade& f, const std::string& src, const std::vector<std::string>& funcs) {
  benchmark::DoNotOptimize(f.parse_errors(src, {}));
  benchmark::DoNotOptimize(f.template_candidates(src, {}));
  for (const auto& fn : funcs) {
    benchmark::DoNotOptimize(f.function_facts(src, fn, {}));
    benchmark::DoNotOptimize(f.side_effect_reason(src, fn, {}));
  }
}

// A text no memo has seen, so that every iteration parses.
std::string fresh(const std::string& src, std::int64_t k) {
  static std::int64_t run = 0;
  return src + "// variant " + std::to_string(k) + "." + std::to_string(run++) + "\n";
}

void BM_ParseAndQueries(benchmark::State& state) {
  auto f = an::facade();
  an::parse_args();  // include discovery is once per process, not part of a parse
  const auto funcs = function_names();
  std::int64_t k = 0;
  for (auto _ : state) {
    std::string src = fresh(realistic_source(), k++);
    query_round(*f, src, funcs);
  }
  state.counters["lines"] =
      static_cast<double>(std::count(realistic_source().begin(), realistic_source().end(), '\n'));
}
BENCHMARK(BM_ParseAndQueries)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_ClangSyntaxOnly(benchmark::State& state) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("quorvane-parse-bench-" + std::to_string(::getpid()) + ".cpp"))
                         .string();
  {
    std::ofstream out(path);
    out << realistic_source();
  }
  std::vector<std::string> args{"clang++", "-std=c++17", "-fPIC", "-fsyntax-only", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("clang++ could not be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("clang++ -fsyntax-only failed");
      break;
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ClangSyntaxOnly)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_WholeProcessAnalyze(benchmark::State& state) {
  quorvane::util::ScopedTempDir dir("qv-parse-bench-");
  const std::string path = dir.path() + "/source.cpp";
  double cpu = 0.0;
  std::int64_t k = 2000000;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path) << fresh(realistic_source(), k++);  // nothing kept from an earlier run applies
    state.ResumeTiming();
    cpu += quorvane::bench::time_process(quorvane::bench::analyze_only(path), quorvane::bench::NOTHING_FOUND)
               .cpu_sec;
  }
  state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_WholeProcessAnalyze)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_FirstQuery(benchmark::State& state) {
  auto f = an::facade();
  an::parse_args();
  std::int64_t k = 1000000;
  for (auto _ : state)
    benchmark::DoNotOptimize(f->function_facts(fresh(realistic_source(), k++), "join100", {}));
}
BENCHMARK(BM_FirstQuery)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_MemoizedQuery(benchmark::State& state) {
  auto f = an::facade();
  const std::string src = fresh(realistic_source(), -1);
  f->function_facts(src, "join100", {});
  for (auto _ : state) benchmark::DoNotOptimize(f->function_facts(src, "join100", {}));
}
BENCHMARK(BM_MemoizedQuery)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0 && !r.error_occurred)
        seconds_[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto get = [&](const std::string& prefix) {
      for (const auto& [name, t] : seconds_)
        if (name.rfind(prefix, 0) == 0) return t;
      return 0.0;
    };
    double ours = get("BM_ParseAndQueries"), clang = get("BM_ClangSyntaxOnly");
    double first = get("BM_FirstQuery"), memo = get("BM_MemoizedQuery");
    double whole = get("BM_WholeProcessAnalyze");
    if (ours > 0 && clang > 0)
      std::printf("parse + queries / clang++ -fsyntax-only: %.2fx (%.1f ms vs %.1f ms)\n", ours / clang,
                  ours * 1e3, clang * 1e3);
    if (whole > 0 && clang > 0)
      std::printf(
          "quorvane analyze as a process / clang++ -fsyntax-only: %.2fx (%.1f ms vs %.1f ms; "
          "in-process parse + queries %.1f ms)\n",
          whole / clang, whole * 1e3, clang * 1e3, ours * 1e3);
    if (first > 0 && memo > 0)
      std::printf("first query / memoised query: %.0fx (%.1f ms vs %.2f us)\n", first / memo, first * 1e3,
                  memo * 1e6);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
