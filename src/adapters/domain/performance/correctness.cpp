#include "adapters/domain/performance/correctness.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "adapters/domain/performance/compare.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/sanitizers.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::performance {

namespace sanitizer = engine::words::sanitizer;

namespace {

constexpr std::string_view ERR_HIT[] = {"error:", "undefined reference", "undefined symbol"};

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

engine::CorrectnessVerdict failed(bool build_ok, std::string_view marker, std::string error) {
  engine::CorrectnessVerdict v;
  v.witness.build_ok = build_ok;
  v.witness.sanitizer = std::string(marker);
  v.witness.build_error = error.empty() ? std::string(marker) : std::move(error);
  return v;
}

engine::CorrectnessVerdict diverged(std::string what) {
  engine::CorrectnessVerdict v;
  v.witness.first_divergence = std::move(what);
  return v;
}

runtime::RunResult check_run(const std::string& binary, const std::string& input) {
  return runtime::run({binary, "check"}, {.input_text = input, .isolate = true});
}

}  // namespace

namespace detail {

std::string build_error(const std::vector<std::string>& stderrs) {
  static const util::Regex err_loc("^\\S+?:\\d+(:\\d+)?:\\s*");
  std::vector<std::string> lines;
  for (const auto& text : stderrs) {
    for (const auto& line : util::split_lines(util::universal_newlines(text))) {
      const auto t = trim(line);
      if (!t.empty()) lines.emplace_back(t);
    }
  }
  for (const auto& line : lines) {
    bool hit = false;
    for (auto h : ERR_HIT) hit = hit || line.find(h) != std::string::npos;
    if (!hit) continue;
    if (auto m = err_loc.search(line); m && m->start() == 0) return line.substr(m->end());
    return line;
  }
  return lines.empty() ? std::string() : lines.back();
}

CheckInput check_input(const engine::HeldOutInputs* inputs) {
  CheckInput out;
  const auto* held = dynamic_cast<const HeldOutInputs*>(inputs);
  if (!held) return out;
  std::vector<long long> sizes = held->values();
  const std::vector<long long> large = held->large_values();
  sizes.insert(sizes.end(), large.begin(), large.end());
  for (long long n : sizes) out.text += std::to_string(n) + "\n";
  out.count = static_cast<int>(sizes.size());
  return out;
}

}  // namespace detail

PerfCorrectnessOracle::PerfCorrectnessOracle(engine::Config config) : config_(std::move(config)) {
  if (!std::isfinite(config_.fp_tolerance))
    throw ValueError("fp_tolerance must be a finite number, got " + std::to_string(config_.fp_tolerance));
}

engine::CorrectnessVerdict PerfCorrectnessOracle::equivalent(const engine::Target& orig,
                                                             const engine::Variant& var,
                                                             const engine::HeldOutInputs* inputs,
                                                             engine::VerifyCtx* ctx) {
  const std::string& func = orig.symbol;
  // The target's own parse flags: the harness must read the source as the sensor did.
  const std::vector<std::string>& flags = engine::build_list(orig, "parse_flags");
  const std::string orig_src = util::read_text(orig.file);
  const std::string& var_src = var.source_after;
  const detail::CheckInput input = detail::check_input(inputs);
  // Running nothing shows nothing: empty inputs would make any two programs agree.
  if (input.count == 0) return failed(true, sanitizer::ORIG_RUN_FAILED, "no check input");

  // The own directory outlives the sanitizer builds below, which write into it.
  std::optional<util::ScopedTempDir> own;
  if (!ctx) own.emplace("quorvane-corr-");
  const std::string wd = ctx ? ctx->workdir : own->path();
  const SanitizersWanted want = config_.min_rung >= 3 ? SanitizersWanted::yes : SanitizersWanted::no;

  const std::optional<std::string> orig_prog = harness::make_program(orig_src, func, flags);
  if (!orig_prog) {
    const auto why = harness::unsupported_reason(orig_src, func, flags);
    return failed(false, sanitizer::ORIG_BUILD_FAILED, why.value_or(""));
  }
  const std::optional<std::string> var_prog = harness::make_program(var_src, func, flags);
  if (!var_prog) {
    const auto why = harness::unsupported_reason(var_src, func, flags);
    return failed(false, sanitizer::VAR_BUILD_FAILED, why.value_or(""));
  }
  // Destroying the builds waits for them, on every way out.
  SanitizerBuilds san = submit_builds(wd, var_src, *var_prog, ctx, want);

  const auto [a, b] = get_or_build_pair(ctx, wd, *orig_prog, "orig", *var_prog, "var");
  if (!a.build_ok || !b.build_ok) {
    const std::string_view marker = !a.build_ok ? sanitizer::ORIG_BUILD_FAILED : sanitizer::VAR_BUILD_FAILED;
    return failed(false, marker, detail::build_error({a.stderr, b.stderr}));
  }

  // A failed run is no evidence: a failing original leaves the rewrite unverifiable, a failing rewrite
  // diverges whatever it printed.
  const runtime::RunResult ra = check_run(a.binary_path, input.text);
  if (ra.timed_out) return failed(true, sanitizer::ORIG_RUN_FAILED, "original timed out");
  if (!ra.ok())
    return failed(true, sanitizer::ORIG_RUN_FAILED, "original exited with " + std::to_string(ra.returncode));
  if (ra.stdout.empty()) return failed(true, sanitizer::ORIG_RUN_FAILED, "original printed nothing");
  const runtime::RunResult rb = check_run(b.binary_path, input.text);
  if (rb.timed_out) return diverged("variant timed out");
  if (!rb.ok()) return diverged("variant exited with " + std::to_string(rb.returncode));

  const double tol = config_.fp_tolerance > 0 ? config_.fp_tolerance : 0.0;
  if (!outputs_match(ra.stdout, rb.stdout, tol)) return diverged(first_diff(ra.stdout, rb.stdout));

  const SanitizerGrade grade = evaluate(san, input.text, want);
  engine::CorrectnessVerdict v;
  v.rung = grade.rung;
  v.passed = true;
  v.witness.inputs_run = input.count;
  v.witness.sanitizer = grade.label;
  return v;
}

}  // namespace quorvane::adapters::performance
