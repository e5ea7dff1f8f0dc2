// The correctness oracle against its floor. Cold: one decision on never-built texts (the sanitizer builds
// and the coverage build running beside the pairs) against the two harness programs built in every build a
// single file is checked in, side by side, each pair with its two plain check runs, the rewrite's on the
// inputs the original passed, as a decision runs them (target: 2.5x or better), and the same decision without
// the coverage rule, whose difference is the rule's cost; then the same for an original whose sanitizer build
// trips on the largest sizes, so that it runs too. Warm: a decision whose builds are all cache hits against
// its runs timed bare, every build's checks included (target: within 1.5x); and the symbol check's own cost.
// The decisions are timed in-process, which leaves out what a user's process pays before any decision
// (start-up, loading libclang, finding the include directories, parsing the file): `quorvane analyze` of the
// sample with no transform selected, timed as a whole process, is printed beside them. Not run in CI;
// QV_ORACLE_BENCH_N sets the decisions per figure (5).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/symbols.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "util/temp_dir.hpp"
#include "whole_process.hpp"  // beside this file

namespace perf = quorvane::adapters::performance;
namespace runtime = quorvane::runtime;
using namespace quorvane::engine;
using Clock = std::chrono::steady_clock;

namespace {

// A growth loop and its reserve() rewrite; `salt` makes a text no cache has seen. Its calls share no state,
// so no race build is made: a decision runs three programs.
std::string source(long salt, bool reserved) {
  return "#include <cstddef>\n#include <vector>\nstd::vector<int> build(std::size_t n) {\n"
         "  std::vector<int> out;\n" +
         std::string(reserved ? "  out.reserve(n);\n" : "") +
         "  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<int>(i * 2 + " +
         std::to_string(salt) + "));\n  return out;\n}\n";
}

// The same loop with a product that leaves int on the largest check sizes, in the original and the rewrite
// alike: the rewrite's sanitizer run trips, so the original's sanitizer build runs too.
std::string overflowing(long salt, bool reserved) {
  return "#include <cstddef>\n#include <vector>\nstd::vector<int> build(std::size_t n) {\n"
         "  std::vector<int> out;\n" +
         std::string(reserved ? "  out.reserve(n);\n" : "") +
         "  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<int>(i) * static_cast<int>(n) + " +
         std::to_string(salt) + ");\n  return out;\n}\n";
}

long fresh_salt() {
  static long n = 0;
  return Clock::now().time_since_epoch().count() % 1000000007 + ++n;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void write(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "oracle_bench: %s\n", what);
  std::exit(1);
}

// The checks a decision runs on a pair: the original on every input, the rewrite on those the original
// passed (the sample loops up to its lone integer, so the extreme inputs at the end run past the harness's
// bound, and the reserved rewrite would meet the memory cap on them). The kept inputs, or none when a check
// failed.
std::optional<std::vector<std::string>> check_pair(const runtime::ProcessRunner& runner, const std::string& a,
                                                   const std::string& b,
                                                   const std::vector<std::string>& lines) {
  const perf::CheckRun ra = perf::run_check(runner, a, lines, perf::Sanitized::no, perf::OnFailure::go_on,
                                            runtime::DEFAULT_TIMEOUT_SEC);
  const std::vector<std::string> kept = perf::pick(lines, ra.passed());
  const perf::CheckRun rb = perf::run_check(runner, b, kept, perf::Sanitized::no, perf::OnFailure::stop,
                                            runtime::DEFAULT_TIMEOUT_SEC);
  if (ra.at_exit || kept.empty() || rb.failures() > 0 || rb.at_exit) return std::nullopt;
  return kept;
}

// A sanitizer or coverage run that went through: those builds still end at an input's bound (the sanitizer
// build's original meets it on a few inputs the plain one passes), or, in the rewrite, at a reserve past the
// memory cap (the harness lets bad_alloc end the run).
bool finished(const runtime::RunResult& r) {
  return r.ok() || r.returncode == runtime::harness_protocol::BOUND_EXIT_STATUS ||
         r.returncode == 128 + SIGABRT;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

int main() {
  const char* env = std::getenv("QV_ORACLE_BENCH_N");
  const int n = env ? std::max(1, std::atoi(env)) : 5;
  Config config;
  config.min_rung = 3;
  const perf::HeldOutInputs inputs(config);
  const std::vector<std::string> lines = perf::input_lines(perf::detail::check_input(&inputs).text);
  const std::shared_ptr<const runtime::ProcessRunner> runner =
      std::make_shared<const runtime::SandboxRunner>();
  const perf::RunSetup setup{runner, quorvane::adapters::cpp::build::DEFAULT_BUILD_TIMEOUT_SEC};
  perf::PerfCorrectnessOracle oracle(config, runner);
  quorvane::util::ScopedTempDir dir("qv-oracle-bench-");
  const std::string file = dir.path() + "/f.cpp";

  const std::vector<quorvane::adapters::cpp::build::CheckBuild> floor_builds =
      quorvane::adapters::cpp::build::single_file_builds(*runner);
  std::vector<double> cold, floor, cold_ub, cold_uncovered;
  for (int i = 0; i < n; ++i) {
    // The floor: the pair built and checked in every build a single file is checked in (each compiler
    // found, and strict C++20), side by side, nothing else.
    {
      const long salt = fresh_salt();
      const auto a = perf::harness::make_program(source(salt, false), "build");
      const auto b = perf::harness::make_program(source(salt, true), "build");
      must(a && b, "no harness for the sample");
      std::vector<VerifyCtx> ctxs;
      std::vector<std::unique_ptr<quorvane::util::ScopedTempDir>> wds;
      for (const auto& sb : floor_builds) {
        wds.push_back(std::make_unique<quorvane::util::ScopedTempDir>("qv-oracle-bench-wd-"));
        ctxs.push_back(
            VerifyCtx{.workdir = wds.back()->path(), .extra_cflags = {sb.std_flag}, .cxx = sb.cxx});
      }
      const auto t0 = Clock::now();
      std::vector<std::future<bool>> checks;
      for (auto& ctx : ctxs)
        checks.push_back(std::async(std::launch::async, [&] {
          const auto [pa, pb] = perf::get_or_build_pair(setup, &ctx, ctx.workdir, *a, "orig", *b, "var");
          must(pa.build_ok && pb.build_ok, "the floor's pair did not build");
          return check_pair(*runner, pa.binary_path, pb.binary_path, lines).has_value();
        }));
      bool ran = true;
      for (auto& c : checks) ran = c.get() && ran;
      floor.push_back(since(t0));
      must(ran, "the floor's check runs failed");
    }
    // The decision, cold; then the same on an original with undefined behaviour on the largest sizes.
    auto decide_cold = [&](std::string (*text)(long, bool)) {
      const long salt = fresh_salt();
      write(file, text(salt, false));
      quorvane::util::ScopedTempDir wd("qv-oracle-bench-wd-");
      VerifyCtx ctx{.workdir = wd.path()};
      const auto t0 = Clock::now();
      const CorrectnessVerdict v = oracle.equivalent(
          Target{.file = file, .symbol = "build"}, Variant{.source_after = text(salt, true)}, &inputs, &ctx);
      const double took = since(t0);
      must(v.passed && v.rung == 3, "a cold decision did not reach rung 3");
      // The literal lines take the salt as the loop's bound too, and are bounded like the extreme inputs, as
      // are the limit lines.
      const int bounded =
          perf::EXTREME_INPUTS +
          static_cast<int>(
              inputs.literal_lines(text(salt, false), text(salt, true)).size() +
              inputs.limit_lines(perf::LIMIT_PROBE_TOP, text(salt, false), text(salt, true)).size());
      return std::tuple{took, v.witness.inputs_dropped, bounded};
    };
    const auto [clean_s, clean_dropped, bounded] = decide_cold(source);
    cold.push_back(clean_s);
    // Only inputs run under the harness's bound, those near the top of the range that it can't finish there.
    if (clean_dropped <= 0 || clean_dropped > bounded) {
      std::fprintf(stderr, "oracle_bench: the clean original had %d inputs dropped, not 1 to %d\n",
                   clean_dropped, bounded);
      return 1;
    }
    {
      // The real builders, but no coverage build nor judgement.
      namespace build = quorvane::adapters::cpp::build;
      perf::testing::ScopedBuilders no_coverage({
          .compile = [&](const build::BuildRequest& r) { return build::compile_program(*runner, r); },
          .compile_pair = [&](const build::BuildRequest& a,
                              const build::BuildRequest& b) { return build::compile_pair(*runner, a, b); },
          .new_symbols = [&](const build::UnitObjects& u) { return build::new_symbol_refusal(*runner, u); },
          .bench_size = [&](const std::string& bin) { return runtime::fitting_size(*runner, bin); },
          .limit_size =
              [&](const std::string& bin) {
                return runtime::fitting_size(*runner, bin, static_cast<int>(perf::LIMIT_PROBE_TOP));
              },
      });
      cold_uncovered.push_back(std::get<0>(decide_cold(source)));
    }
    const auto faulty = decide_cold(overflowing);
    cold_ub.push_back(std::get<0>(faulty));
    must(std::get<1>(faulty) > 0, "the faulty original had no inputs dropped");
  }

  // Warm: one set of texts, decided once to fill the caches, then timed.
  const long salt = fresh_salt();
  write(file, source(salt, false));
  quorvane::util::ScopedTempDir wd("qv-oracle-bench-wd-");
  VerifyCtx ctx{.workdir = wd.path()};
  const Target target{.file = file, .symbol = "build"};
  const Variant variant{.source_after = source(salt, true)};
  must(oracle.equivalent(target, variant, &inputs, &ctx).rung == 3,
       "the warm-up decision did not reach rung 3");
  // The other builds' pairs, as the decision builds them beside its first: their runs are the decision's too.
  const auto warm_a = perf::harness::make_program(source(salt, false), "build");
  const auto warm_b = perf::harness::make_program(source(salt, true), "build");
  must(warm_a && warm_b, "no harness for the sample");
  std::vector<std::unique_ptr<quorvane::util::ScopedTempDir>> other_wds;
  std::vector<std::pair<std::string, std::string>> other_pairs;
  for (std::size_t k = 1; k < floor_builds.size(); ++k) {
    other_wds.push_back(std::make_unique<quorvane::util::ScopedTempDir>("qv-oracle-bench-wd-"));
    VerifyCtx other{.workdir = other_wds.back()->path(),
                    .extra_cflags = {floor_builds[k].std_flag},
                    .cxx = floor_builds[k].cxx};
    const auto [pa, pb] =
        perf::get_or_build_pair(setup, &other, other.workdir, *warm_a, "orig", *warm_b, "var");
    must(pa.build_ok && pb.build_ok, "another build's pair did not build");
    other_pairs.emplace_back(pa.binary_path, pb.binary_path);
  }
  std::vector<double> warm, bare;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    const CorrectnessVerdict v = oracle.equivalent(target, variant, &inputs, &ctx);
    warm.push_back(since(t0));
    must(v.passed && v.rung == 3, "a warm decision did not reach rung 3");
    // The same runs as the decision makes, bare: the race run only where the decision built one.
    t0 = Clock::now();
    const auto kept = check_pair(*runner, wd.path() + "/orig", wd.path() + "/var", lines);
    must(kept.has_value(), "a bare check run failed");
    // The other builds leave out what the first build's original failed on.
    for (const auto& [oa, ob] : other_pairs)
      must(check_pair(*runner, oa, ob, *kept).has_value(), "another build's bare check run failed");
    const std::string input = joined_lines(*kept);
    const auto rs = runner->run({wd.path() + "/var_san", "check"},
                                {.timeout_sec = runtime::BENCH_TIMEOUT_SEC,
                                 .input_text = input,
                                 .isolate = true,
                                 .memory_bound = runtime::MemoryBound::sanitizer_options});
    runtime::RunResult rc;
    if (std::filesystem::exists(wd.path() + "/var_cov")) {
      const std::string profiles = wd.path() + "/bare.profiles";
      std::filesystem::create_directories(profiles);
      rc = runner->run({wd.path() + "/var_cov", "check"},
                       {.cwd = profiles,
                        .input_text = input,
                        .isolate = true,
                        .env_overrides = {"LLVM_PROFILE_FILE=" + profiles + "/%m.profraw"}});
    }
    runtime::RunResult rt;
    if (std::filesystem::exists(wd.path() + "/var_tsan"))
      rt = runner->run({wd.path() + "/var_tsan", "race", "4096"},
                       {.timeout_sec = runtime::BENCH_TIMEOUT_SEC,
                        .input_text = "",
                        .isolate = true,
                        .memory_bound = runtime::MemoryBound::sanitizer_options});
    bare.push_back(since(t0));
    must(finished(rs) && finished(rc) && (rt.ok() || !std::filesystem::exists(wd.path() + "/var_tsan")),
         "a bare run failed");
  }

  // The check of what the user's file reaches, alone: both texts compiled into objects the compiler cache has
  // not seen and into IR whose calls are walked from the function, then the same texts again.
  std::vector<double> symbols_cold, symbols_warm;
  for (int i = 0; i < n; ++i) {
    const long salt = fresh_salt();
    const quorvane::adapters::cpp::build::UnitObjects unit{.original = source(salt, false),
                                                           .rewritten = source(salt, true),
                                                           .file = file,
                                                           .flags = perf::pair_flags(*runner, nullptr),
                                                           .workdir = wd.path(),
                                                           .func = "build"};
    for (auto* figures : {&symbols_cold, &symbols_warm}) {
      const auto t0 = Clock::now();
      must(!quorvane::adapters::cpp::build::new_symbol_refusal(*runner, unit),
           "the reserve rewrite was refused");
      figures->push_back(since(t0));
    }
  }

  // What a user's process pays before its first decision, on the same kind of file.
  std::vector<double> process_wall, process_cpu;
  for (int i = 0; i < n; ++i) {
    write(file, source(fresh_salt(), false));
    const auto t =
        quorvane::bench::time_process(quorvane::bench::analyze_only(file), quorvane::bench::NOTHING_FOUND);
    process_wall.push_back(t.wall_sec);
    process_cpu.push_back(t.cpu_sec);
  }

  const double c = median(cold), f = median(floor), w = median(warm), b = median(bare);
  std::printf(
      "symbol check %.4f s (both objects compiled and read, both texts' calls read from their IR), %.4f s "
      "from the compiler cache\n",
      median(symbols_cold), median(symbols_warm));
  std::printf("cold decision %.3f s, floor (%zu pair builds + %zu check runs) %.3f s: %.2fx (want <= 2.5)\n",
              c, floor_builds.size(), 2 * floor_builds.size(), f, c / f);
  const double u = median(cold_uncovered);
  std::printf(
      "cold decision without the coverage rule %.3f s: %.2fx the floor; the rule costs %.3f s (%+.0f%%)\n", u,
      u / f, c - u, 100.0 * (c - u) / u);
  std::printf("cold decision, original faulty on the largest sizes %.3f s: %.2fx the floor\n",
              median(cold_ub), median(cold_ub) / f);
  const double p = median(process_wall);
  std::printf(
      "a process's own cost (quorvane analyze of the sample, no transform, whole process) %.3f s wall, %.3f "
      "s CPU; "
      "cold decision with it %.3f s: %.2fx the floor\n",
      p, median(process_cpu), c + p, (c + p) / f);
  std::printf(
      "warm decision %.3f s, its runs bare (%zu builds' checks, the sanitizer, coverage and race runs) "
      "%.3f s: %.2fx (want <= 1.5)\n",
      w, floor_builds.size(), b, w / b);
  return 0;
}
