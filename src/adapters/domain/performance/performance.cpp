#include "adapters/domain/performance/performance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "util/file_read.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::performance {

namespace {

constexpr double BORDERLINE_BAND = 5.0;
constexpr double NOISY_SPREAD = 0.35;

// Every harness benchmark pins the same CPU: parallel workers must not time against each other.
std::mutex& measure_mutex() {
  static std::mutex m;
  return m;
}

std::string printf_text(const char* fmt, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

std::string not_faster(double gain, double min_pct) {
  return "not faster (p50 " + printf_text("%+.1f", gain) + "% < " + printf_text("%g", min_pct) + "%)";
}

double fastest(const runtime::Samples& s) {
  return s.raw.empty() ? 0.0 : *std::min_element(s.raw.begin(), s.raw.end());
}

}  // namespace

namespace detail {

double pct(double before, double after) { return before == 0.0 ? 0.0 : 100.0 * (before - after) / before; }

double spread(const runtime::Samples& s) {
  if (s.raw.empty() || s.p50 <= 0) return 0.0;
  const auto [lo, hi] = std::minmax_element(s.raw.begin(), s.raw.end());
  return (*hi - *lo) / s.p50;
}

bool Measurement::short_side() const {
  return static_cast<int>(before.raw.size()) < asked || static_cast<int>(after.raw.size()) < asked;
}

engine::Objectives objective_map(const runtime::Samples& s) {
  return {{"p50", s.p50}, {"p99", s.p99}, {"peak_memory", s.peak_memory}, {"binary_size", s.binary_size}};
}

Judgement pareto(const engine::Objectives& before, const engine::Objectives& after,
                 const engine::Config& cfg) {
  const double gain = pct(before.get_or("p50"), after.get_or("p50"));
  if (gain < cfg.min_speedup_pct) return {false, not_faster(gain, cfg.min_speedup_pct), {}};
  for (const auto& obj : cfg.objectives) {
    if (obj == "p50") continue;
    const auto b = before.get(obj);
    const auto a = after.get(obj);
    if (!b || !a || *b <= 0) continue;
    const auto it = cfg.allow_regression.find(obj);
    const double budget = it == cfg.allow_regression.end() ? 0.0 : it->second;
    if (*a > *b * (1.0 + budget)) {
      const double reg = -pct(*b, *a);
      return {false,
              obj + " regressed " + printf_text("%.1f", reg) + "% > " + printf_text("%g", budget * 100) +
                  "% budget",
              {}};
    }
  }
  return {true, "", {}};
}

Judgement verdict(const Measurement& m, const engine::Config& cfg) {
  const engine::Objectives bv = objective_map(m.before);
  engine::Objectives vec = objective_map(m.after);
  vec["p50_before"] = m.before.p50;
  vec["p50_delta_pct"] = pct(m.before.p50, m.after.p50);
  if (m.short_side()) return {false, std::string(engine::words::reason::PERF_UNPROVEN), vec};
  Judgement j = pareto(bv, objective_map(m.after), cfg);
  j.vector = vec;
  // Load only ever adds time, so the fastest repetitions are the stable figure: a median gain that they do
  // not share is noise.
  if (j.ok) {
    const double min_gain = pct(fastest(m.before), fastest(m.after));
    if (min_gain < cfg.min_speedup_pct) {
      j.ok = false;
      j.reason = "not faster (fastest run " + printf_text("%+.1f", min_gain) + "% < " +
                 printf_text("%g", cfg.min_speedup_pct) + "%)";
    }
  }
  return j;
}

Judgement confirm(const Judgement& first, const Judgement& second) {
  if (!second.ok)
    return {false, "win did not reproduce on re-measure \u2014 within noise (" + second.reason + ")",
            first.vector};
  if (second.vector.get_or("p50_delta_pct") < first.vector.get_or("p50_delta_pct")) return second;
  return first;
}

Measurement benchmark(const std::string& a_bin, const std::string& b_bin, const engine::Config& cfg) {
  const int reps_max = static_cast<int>(cfg.reps);
  const int reps_min = cfg.adaptive ? static_cast<int>(cfg.reps_min) : reps_max;
  auto pass = [&](int reps) {
    auto [b, a] = runtime::measure_ab(a_bin, b_bin, {.n = BENCH_N, .reps = reps});
    return Measurement{std::move(b), std::move(a), reps};
  };
  Measurement m = pass(reps_min);
  if (m.short_side()) return m;
  const double gain = pct(m.before.p50, m.after.p50);
  const bool borderline = std::abs(gain - cfg.min_speedup_pct) < BORDERLINE_BAND;
  const bool noisy = spread(m.before) > NOISY_SPREAD || spread(m.after) > NOISY_SPREAD;
  const bool median_only =
      gain >= cfg.min_speedup_pct && pct(fastest(m.before), fastest(m.after)) < cfg.min_speedup_pct;
  // A qualifying gain vetoed by another objective: on a few repetitions the p99 is one or two single runs,
  // which one disturbance decides.
  const bool vetoed =
      gain >= cfg.min_speedup_pct && !pareto(objective_map(m.before), objective_map(m.after), cfg).ok;
  if ((borderline || noisy || median_only || vetoed) && reps_max > reps_min) m = pass(reps_max);
  return m;
}

}  // namespace detail

PerformanceOracleImpl::PerformanceOracleImpl(engine::Config config) : config_(std::move(config)) {}

engine::PerfVerdict PerformanceOracleImpl::compare(const engine::Target& orig, const engine::Variant& var,
                                                   engine::VerifyCtx* ctx) {
  const std::string& func = orig.symbol;
  // The target's own parse flags: the harness must read the source as the sensor did.
  const std::vector<std::string>& flags = engine::build_list(orig, "parse_flags");
  const std::string orig_src = util::read_text(orig.file);
  std::optional<util::ScopedTempDir> own;
  if (!ctx) own.emplace("quorvane-perf-");
  const std::string wd = ctx ? ctx->workdir : own->path();

  engine::PerfVerdict out;
  const auto prog_a = harness::make_program(orig_src, func, flags);
  const auto prog_b = harness::make_program(var.source_after, func, flags);
  if (!prog_a || !prog_b) return out;
  // The same program on both sides can only measure noise.
  if (*prog_a == *prog_b) {
    out.reason = not_faster(0.0, config_.min_speedup_pct);
    return out;
  }
  const auto [a, b] = get_or_build_pair(ctx, wd, *prog_a, "orig", *prog_b, "var");
  if (!a.build_ok || !b.build_ok) return out;

  std::lock_guard lock(measure_mutex());
  const detail::Measurement m1 = detail::benchmark(a.binary_path, b.binary_path, config_);
  detail::Judgement j = detail::verdict(m1, config_);
  out.samples = static_cast<int>(m1.after.raw.size());
  if (j.ok && config_.confirm_accepts) {
    const detail::Measurement m2 = detail::benchmark(a.binary_path, b.binary_path, config_);
    out.samples += static_cast<int>(m2.after.raw.size());
    j = detail::confirm(j, detail::verdict(m2, config_));
  }
  out.vector = std::move(j.vector);
  out.pareto_pass = j.ok;
  out.reason = j.ok ? "" : std::move(j.reason);
  return out;
}

}  // namespace quorvane::adapters::performance
