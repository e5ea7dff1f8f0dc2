// The sensor's whole `collect` (model "rules", an external profile naming one function, so nothing is
// micro-profiled) against parsing the same source alone, and each catalogue transform's `candidates` and one
// `rewrite` on the warm parse against that parse. Prints the ratios after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/sensor.hpp"
#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "engine/config.hpp"
#include "engine/records.hpp"
#include "realistic_source.hpp"  // beside this file
#include "runtime/sandbox.hpp"

namespace an = quorvane::adapters::cpp::analysis;
namespace q = quorvane::adapters::cpp;
namespace t = quorvane::adapters::cpp::transforms;
namespace engine = quorvane::engine;

using quorvane::bench::realistic_source;

namespace {

// A text no memo has seen, so that every iteration parses.
std::string fresh(std::int64_t k) {
  // Shared by all callers and never reset, so two texts differ even when k repeats: fresh(0) may
  // end in "variant 0.0" once and "variant 0.9" later. Only a trailing comment changes, so the
  // code to parse stays the same.
  static std::int64_t run = 0;
  return realistic_source() + "// variant " + std::to_string(k) + "." + std::to_string(run++) + "\n";
}

std::string scratch(const std::string& name) {
  // The process id keeps two benchmark processes running at once from overwriting each other's
  // files.
  return (std::filesystem::temp_directory_path() /
          ("quorvane-sensor-bench-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

void write(const std::string& path, const std::string& text) {
  // Truncating matters because BM_Collect rewrites the same path on each iteration. The stream
  // closes on return, so the text is flushed before the sensor reads it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void BM_ParseAlone(benchmark::State& state) {
  auto f = an::facade();
  // Called ahead of the loop so that any first-call work falls outside the parse figure.
  an::parse_args();
  std::int64_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f->parse_errors(fresh(k++), {}));
}
BENCHMARK(BM_ParseAlone)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_Collect(benchmark::State& state) {
  an::parse_args();
  std::string file = scratch("unit.cpp"), prof = scratch("prof.json");
  // The key carries the namespace and the parameter types, while the symbol checked in the loop is
  // the bare evens3.
  write(prof, "{\"mod3::evens3(std::vector<int> const&)\": 4.0}");
  engine::Config config;
  config.model = "rules";
  config.profile = prof;
  std::int64_t k = 100000;
  for (auto _ : state) {
    // Writing the file and building the sensor and target stay off the clock. The sensor is new
    // each time, so no state held in the object carries over from the previous iteration.
    state.PauseTiming();
    write(file, fresh(k++));
    q::CppSensor sensor(config, quorvane::adapters::performance::harness::unsupported_reason,
                        std::make_shared<const quorvane::runtime::SandboxRunner>());
    auto target = std::make_shared<engine::Target>();
    target->file = file;
    state.ResumeTiming();
    engine::Evidence ev = sensor.collect(target);
    // A different choice would mean the profile did not steer the sensor. The error marks the run
    // as failed, and RatioReporter then leaves it out of the ratios.
    if (target->symbol != "evens3") state.SkipWithError(("chose " + target->symbol).c_str());
    benchmark::DoNotOptimize(ev);
  }
  std::filesystem::remove(file);
  std::filesystem::remove(prof);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond)->Iterations(6);

// The warm parse every query below runs on.
const std::string& warm() {
  // Initialised once per process, so the benchmarks that call this share one text and one parse.
  // They must pass this very string on: a changed copy would be a new text to parse.
  static const std::string src = [] {
    std::string s = fresh(-1);
    an::facade()->parse_errors(s, {});
    return s;
  }();
  return src;
}

void BM_Candidates(benchmark::State& state) {
  // The argument runs from 0 to 6 inclusive, so the catalogue needs at least seven entries; a
  // shorter one would be indexed past its end.
  const auto& entry = t::ALL()[static_cast<std::size_t>(state.range(0))];
  const std::string& src = warm();
  entry->candidates(src);  // the site detector's own memo is warm too, as in the sensor's round
  for (auto _ : state) benchmark::DoNotOptimize(entry->candidates(src));
  state.SetLabel(std::string(*entry->name()));
}
BENCHMARK(BM_Candidates)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_Rewrite(benchmark::State& state) {
  const std::string& src = warm();
  // Bound once outside the loop, so only the rewrite is timed. The untimed call that follows
  // absorbs any first-call work.
  auto bound = t::ALL()[0]->bind("evens42");
  bound->rewrite(src);
  for (auto _ : state) benchmark::DoNotOptimize(bound->rewrite(src));
}
BENCHMARK(BM_Rewrite)->Unit(benchmark::kMillisecond);

// The harness generator's verdict on every candidate, which `collect` asks once per candidate: the part of
// `collect` beyond the parse that this subsystem does not own.
void BM_HarnessReasons(benchmark::State& state) {
  const std::string& src = warm();
  // A set, because several transforms may propose the same function and it should be asked about
  // only once.
  std::set<std::string> names;
  for (const auto& e : t::ALL())
    for (std::string& f : e->candidates(src)) names.insert(std::move(f));
  // One iteration goes through all the names, so the time is for the whole set; divide by the
  // "candidates" counter for the cost of one.
  for (auto _ : state)
    for (const std::string& f : names)
      benchmark::DoNotOptimize(quorvane::adapters::performance::harness::unsupported_reason(src, f));
  state.counters["candidates"] = static_cast<double>(names.size());
}
BENCHMARK(BM_HarnessReasons)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps the time of each run while the normal table prints, since a ratio needs figures from
// different benchmarks and those are complete only when all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The accumulated time covers all iterations, so it is divided down: 0.6 s over 6 iterations
    // is stored as 0.1 s.
    for (const auto& r : runs)
      if (r.iterations > 0 && !r.error_occurred)
        seconds_.emplace_back(r.benchmark_name() + (r.report_label.empty() ? "" : " " + r.report_label),
                              r.real_accumulated_time / r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    double parse = 0, collect = 0;
    for (const auto& [name, s] : seconds_) {
      // Matched by prefix because the reported name has more after it, such as "/iterations:6".
      // With several matching runs the last one wins.
      if (name.rfind("BM_ParseAlone", 0) == 0) parse = s;
      if (name.rfind("BM_Collect", 0) == 0) collect = s;
    }
    // Without a parse figure, for instance when a filter left that benchmark out, there is nothing
    // to divide by and no ratio is printed.
    if (parse <= 0) return;
    if (collect > 0)
      std::printf("collect / parse: %.2fx (%.1f ms vs %.1f ms)\n", collect / parse, collect * 1e3,
                  parse * 1e3);
    // With a parse of 0.1 s, a query of 0.002 s prints as 2.0%.
    for (const auto& [name, s] : seconds_)
      if (name.rfind("BM_Candidates", 0) == 0 || name.rfind("BM_Rewrite", 0) == 0 ||
          name.rfind("BM_HarnessReasons", 0) == 0)
        std::printf("%s / parse: %.1f%%\n", name.c_str(), 100.0 * s / parse);
  }

 private:
  // A vector rather than a map, so the ratio lines come out in the order the runs were reported.
  std::vector<std::pair<std::string, double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Fills the reporter, so print_ratios has to come after it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
