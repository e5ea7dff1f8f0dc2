// All syntax-tree detectors over one file of a few thousand lines, against parsing it alone. A fresh trailing
// comment per iteration defeats the parse memo where a cold parse is wanted; the "warm" figure is the
// detectors' own cost over an already parsed unit, the "kept" one what a repeated question costs once the
// unit keeps their results. Reported as counters: the ratio of detection to parsing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "adapters/language/cpp/analysis/detect.hpp"
#include "adapters/language/cpp/analysis/detect_internal.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/pattern_fallback.hpp"
#include "util/file_read.hpp"

namespace an = quorvane::adapters::cpp::analysis;
namespace cpp = quorvane::adapters::cpp;

namespace {

const char* const REAL_FILE = "/usr/src/googletest/googletest/src/gtest.cc";

// A few thousand lines: the machine's googletest source when installed, otherwise a generated file with every
// kind of site in it.
const std::string& subject() {
  static const std::string text = [] {
    if (std::filesystem::exists(REAL_FILE)) return quorvane::util::read_bytes(REAL_FILE);
    std::string s =
        "#include <list>\n#include <map>\n#include <string>\n#include <unordered_map>\n#include <vector>\n";
    for (int i = 0; i < 400; ++i) {
      std::string n = std::to_string(i);
      s += "int f" + n +
           "(std::map<int, int>& m, int k, int n, std::vector<int> by_value) {\n"
           "  std::vector<int> v; std::string str; std::list<int> l; std::unordered_map<int, int> u;\n"
           "  std::map<int, int> local;\n"
           "  for (int i = 0; i < n; ++i) { v.push_back(i); str += 'c'; l.push_back(i); u[i] = i; }\n"
           "  if (m.count(k)) return m.at(k) + local[0] + by_value[0];\n"
           "  return static_cast<int>(v.size() + str.size());\n"
           "}\n";
    }
    return s;
  }();
  return text;
}

const an::ParseFlags& flags() {
  static const an::ParseFlags f{"-I/usr/src/googletest/googletest",
                                "-I/usr/src/googletest/googletest/include"};
  return f;
}

std::size_t run_all_detectors(const std::string& src) {
  const an::ParseFlags& f = flags();
  std::size_t n = 0;
  n += an::all_growth(src, f).size();
  n += an::all_string_growth(src, f).size();
  n += an::all_umap_growth(src, f).size();
  n += an::all_map(src, f).size();
  n += an::all_list(src, f).size();
  n += an::all_fuse(src, f).size();
  n += an::byval_params(src, f).size();
  n += an::all_functions(src, f).size();
  return n;
}

void BM_ParseOnly(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    std::string src = subject() + "\n// cold " + std::to_string(i++) + "\n";
    benchmark::DoNotOptimize(an::infile_funcs(src, flags())->funcs.size());
  }
  state.counters["lines"] = static_cast<double>(std::count(subject().begin(), subject().end(), '\n'));
}

void BM_ParseAndAllDetectors(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    std::string src = subject() + "\n// cold+detect " + std::to_string(i++) + "\n";
    benchmark::DoNotOptimize(run_all_detectors(src));
  }
}

// The same detectors computed afresh over a locked function list, as a unit does once before it keeps them.
std::size_t run_all_detectors_afresh(const an::FunctionList& list) {
  std::size_t n = 0;
  for (auto kind : {cpp::SiteKind::growth, cpp::SiteKind::string_growth, cpp::SiteKind::umap_growth,
                    cpp::SiteKind::map, cpp::SiteKind::list, cpp::SiteKind::fuse, cpp::SiteKind::byval})
    n += std::visit([](const auto& l) { return l.size(); }, an::detail::collect_sites(kind, list));
  n += an::detail::collect_inventory(list).names.size();
  return n;
}

void BM_AllDetectorsWarm(benchmark::State& state) {
  const std::string& src = subject();
  auto t0 = std::chrono::steady_clock::now();
  an::FunctionListPtr list = an::infile_funcs(src, flags());  // the cold parse
  auto lk = list->lock();
  std::size_t sites = run_all_detectors_afresh(*list);
  double cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  double detect_ms = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_all_detectors_afresh(*list));
    detect_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
  }
  double per_iter = detect_ms / static_cast<double>(state.iterations());
  state.counters["sites"] = static_cast<double>(sites);
  state.counters["functions"] = static_cast<double>(an::detail::collect_inventory(*list).names.size());
  state.counters["parse_ms"] = cold_ms - per_iter;
  state.counters["detect_to_parse"] = per_iter / (cold_ms - per_iter);
}

// Every detector asked again about a unit that keeps their results: what a warm daemon pays per request.
void BM_AllDetectorsKept(benchmark::State& state) {
  const std::string& src = subject();
  std::size_t sites = run_all_detectors(src);  // parses and fills what the unit keeps
  for (auto _ : state) benchmark::DoNotOptimize(run_all_detectors(src));
  state.counters["sites"] = static_cast<double>(sites);
}

// Every installed googletest source once: nothing throws out of the entry points or hangs.
void BM_CorpusSweep(benchmark::State& state) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/src/googletest", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto ext = it->path().extension();
    if (ext == ".cc" || ext == ".cpp") files.push_back(it->path());
  }
  if (files.empty()) {
    state.SkipWithError("no sources under /usr/src/googletest");
    return;
  }
  const an::ParseFlags g{"-I/usr/src/googletest/googletest", "-I/usr/src/googletest/googlemock",
                         "-I/usr/src/googletest/googletest/include",
                         "-I/usr/src/googletest/googlemock/include"};
  std::size_t sites = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      std::string src = quorvane::util::read_bytes(f);
      sites += cpp::detect_all_growth(src, g).size() + cpp::detect_all_string_growth(src, g).size() +
               cpp::detect_all_umap_growth(src, g).size() + cpp::detect_all_map(src, g).size() +
               cpp::detect_all_list(src, g).size() + cpp::detect_all_fuse(src, g).size() +
               cpp::detect_byval_params(src, g).size() + cpp::detect_all_functions(src, g).size();
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["sites"] = static_cast<double>(sites);
}

void BM_PatternFallbacks(benchmark::State& state) {
  const std::string& src = subject();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cpp::growth_regex(src));
    benchmark::DoNotOptimize(cpp::map_regex(src));
  }
}

}  // namespace

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseAndAllDetectors)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AllDetectorsWarm)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AllDetectorsKept)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CorpusSweep)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PatternFallbacks)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
