// The codebase reports of a large project, rendered in one go after the run: 2,000 units of three verdicts,
// each with a 2 KB diff holding non-ASCII text. The JSON report is set against nlohmann's own indented ASCII
// dump of the same tree (`json_vs_dump`, target 2.0 or less) and the human report against the JSON one
// (`human_vs_json`, target 1.5 or less); both ratios are medians of 20 timed runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "api/codebase.hpp"
#include "engine/ports.hpp"
#include "surfaces/cli/render.hpp"
#include "util/json_text.hpp"

namespace {

using quorvane::api::CodebaseRow;
using quorvane::engine::Verdict;

class BenchTransform : public quorvane::engine::Transform {
 public:
  explicit BenchTransform(std::string name) : Transform(std::move(name)) {}
  std::optional<std::string> target_func() const override { return "hot_loop"; }
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string&) const override {
    return std::nullopt;
  }
};

std::string diff_text(int unit) {
  std::string d = "--- a/src/unit" + std::to_string(unit) + ".cpp\n+++ b/src/unit" + std::to_string(unit) +
                  ".cpp\n@@ -10,12 +10,13 @@\n";
  while (d.size() < 2048) {
    d += " // context: größe → capacity, naïve loop ✓\n";
    d += "-  for (auto x : items) out.push_back(x * 2);\n";
    d += "+  out.reserve(items.size());  // ⚠ reserve first\n";
  }
  return d;
}

const std::vector<CodebaseRow>& rows() {
  static const std::vector<CodebaseRow> all = [] {
    std::vector<CodebaseRow> out;
    const char* reasons[] = {"accepted", "slower", "skipped_unverifiable"};
    for (int u = 0; u < 2000; ++u) {
      CodebaseRow row{.file = "/project/src/unit" + std::to_string(u) + ".cpp"};
      for (int k = 0; k < 3; ++k) {
        Verdict v{
            .accepted = k == 0, .reason = reasons[k], .diff = diff_text(u), .udiff = "", .applied = k == 0};
        v.candidate = quorvane::engine::Candidate{
            .transform = std::make_shared<BenchTransform>("reserve_before_pushback"),
            .contract = {},
            .rationale = "reserve capacity before the loop — amortised growth"};
        v.correctness = quorvane::engine::CorrectnessVerdict{.rung = 3, .passed = true, .witness = {}};
        v.performance = quorvane::engine::PerfVerdict{.pareto_pass = true, .samples = 9, .reason = ""};
        v.performance->vector["p50"] = 1.25 + u * 0.001;
        v.performance->vector["p50_delta_pct"] = 12.5 - k;
        row.verdicts.push_back(std::move(v));
      }
      row.skips.push_back({.func = "init_tables", .reason = "no_harness", .stage = "harness"});
      out.push_back(std::move(row));
    }
    return out;
  }();
  return all;
}

// The tree the JSON report writes, built the same way, for the floor.
const quorvane::util::Json& tree() {
  static const quorvane::util::Json doc = [] {
    std::ostringstream out;
    quorvane::surfaces::cli::render_codebase_json(out, rows());
    return quorvane::util::parse_json(out.str());
  }();
  return doc;
}

// Standard output stands in as a sink that counts what it is given, so terminal or pipe speed is not timed.
class CountingBuf : public std::streambuf {
 public:
  std::size_t n = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    n += static_cast<std::size_t>(count);
    return count;
  }
  int_type overflow(int_type c) override {
    ++n;
    return traits_type::not_eof(c);
  }
};

std::size_t json_report() {
  CountingBuf buf;
  std::ostream out(&buf);
  quorvane::surfaces::cli::render_codebase_json(out, rows());
  return buf.n;
}

std::size_t human_report() {
  CountingBuf buf;
  std::ostream out(&buf);
  quorvane::surfaces::cli::render_codebase(out, rows(), {.show_diff = true, .base = "/project"});
  return buf.n;
}

std::size_t dump_floor() { return tree().dump(2, ' ', true).size(); }

double median_ms(const std::function<std::size_t()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    ms.push_back(took.count());
  }
  std::sort(ms.begin(), ms.end());
  return (ms[9] + ms[10]) / 2;
}

void BM_CodebaseJson(benchmark::State& state) {
  quorvane::surfaces::cli::set_color(quorvane::surfaces::help::Color::off);
  tree();
  for (auto _ : state) benchmark::DoNotOptimize(json_report());
  const double json = median_ms(json_report), dump = median_ms(dump_floor);
  state.counters["json_ms"] = json;
  state.counters["dump_ms"] = dump;
  state.counters["json_vs_dump"] = json / dump;
}

void BM_CodebaseHuman(benchmark::State& state) {
  quorvane::surfaces::cli::set_color(quorvane::surfaces::help::Color::off);
  for (auto _ : state) benchmark::DoNotOptimize(human_report());
  const double human = median_ms(human_report), json = median_ms(json_report);
  state.counters["human_ms"] = human;
  state.counters["human_vs_json"] = human / json;
}

}  // namespace

BENCHMARK(BM_CodebaseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodebaseHuman)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
