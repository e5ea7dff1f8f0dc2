#include "adapters/domain/performance/performance.hpp"

#include <elf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <utility>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "engine/words.hpp"
#include "util/file_read.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::performance {

namespace {

constexpr double BYTES_PER_MB = 1000000.0;
// How ERROR_RATE is spent over the looks of an adaptive measurement: three planned, two extra.
constexpr double LOOK_SHARE[] = {0.4, 0.3, 0.15, 0.075, 0.075};

std::string printf_text(const char* fmt, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

std::string not_faster(double gain, double min_pct) {
  return "not faster (p50 " + printf_text("%+.1f", gain) + "% < " + printf_text("%g", min_pct) + "%)";
}

double fastest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Each round's gain: its fastest repetitions of the two sides against each other.
std::vector<double> round_gains(const detail::Measurement& m) {
  std::vector<double> g;
  for (const auto& r : m.rounds) g.push_back(detail::pct(fastest(r.a), fastest(r.b)));
  return g;
}

double median_round_gain(const detail::Measurement& m) {
  std::vector<double> g = round_gains(m);
  if (g.empty()) return 0.0;
  std::sort(g.begin(), g.end());
  const std::size_t h = g.size() / 2;
  return g.size() % 2 ? g[h] : (g[h - 1] + g[h]) / 2;
}

// With how much the refusal was measured: the rewrite's timings, the rounds, and the range of the rounds'
// gains, so that a user can tell noise from no gain.
std::string not_shown(double gain, double min_pct, const detail::Measurement& m) {
  const std::vector<double> g = round_gains(m);
  const auto [lo, hi] =
      g.empty() ? std::pair(0.0, 0.0)
                : std::pair(*std::min_element(g.begin(), g.end()), *std::max_element(g.begin(), g.end()));
  std::size_t timings = 0;
  for (const auto& r : m.rounds) timings += r.b.size();
  return "not faster (p50 " + printf_text("%+.1f", gain) + "% is not shown to reach " +
         printf_text("%g", min_pct) + "% at " + printf_text("%g", 100.0 * (1.0 - detail::ERROR_RATE)) +
         "% confidence after " + std::to_string(timings) + " timings in " + std::to_string(m.rounds.size()) +
         " rounds, round gains " + printf_text("%+.1f", lo) + "% to " + printf_text("%+.1f", hi) + "%)";
}

std::string wall_regressed(const runtime::Samples& before, const runtime::Samples& after) {
  return "wall time regressed " + printf_text("%.1f", -detail::pct(before.wall_p50, after.wall_p50)) +
         "% while the CPU time fell " + printf_text("%.1f", detail::pct(before.p50, after.p50)) +
         "%: the rewrite waits where the original computed";
}

double largest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// ln(x / y); 0 (no evidence either way) when either is not positive, as times below the clock's resolution.
double log_ratio(double x, double y) { return x > 0 && y > 0 ? std::log(x / y) : 0.0; }

double file_mb(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size) / BYTES_PER_MB;
}

// The loaded sections of a 64-bit ELF image, notes left out; none for anything else or a malformed file.
std::optional<std::vector<std::tuple<std::string, std::uint64_t, std::string>>> loaded_sections(
    const std::string& img) {
  Elf64_Ehdr eh;
  if (img.size() < sizeof eh) return std::nullopt;
  std::memcpy(&eh, img.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > img.size() ||
      (img.size() - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum || eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  auto header = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, img.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  auto in_file = [&](const Elf64_Shdr& sh) {
    return sh.sh_offset <= img.size() && sh.sh_size <= img.size() - sh.sh_offset;
  };
  const Elf64_Shdr names = header(eh.e_shstrndx);
  if (!in_file(names)) return std::nullopt;
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> out;
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = header(i);
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_type == SHT_NOTE) continue;
    if (sh.sh_name >= names.sh_size) return std::nullopt;
    const char* name = img.data() + names.sh_offset + sh.sh_name;
    std::string name_text(name, strnlen(name, names.sh_size - sh.sh_name));
    std::string bytes;
    if (sh.sh_type == SHT_NOBITS)
      bytes = std::to_string(sh.sh_size);
    else if (in_file(sh))
      bytes = img.substr(sh.sh_offset, sh.sh_size);
    else
      return std::nullopt;
    out.emplace_back(std::move(name_text), sh.sh_addr, std::move(bytes));
  }
  return out;
}

}  // namespace

namespace detail {

double pct(double before, double after) { return before == 0.0 ? 0.0 : 100.0 * (before - after) / before; }

double spread(const runtime::Samples& s) {
  if (s.raw.empty() || s.p50 <= 0) return 0.0;
  const auto [lo, hi] = std::minmax_element(s.raw.begin(), s.raw.end());
  return (*hi - *lo) / s.p50;
}

double signed_rank_p(const std::vector<double>& z) {
  std::vector<double> mag;
  for (double v : z)
    if (v != 0.0 && !std::isnan(v)) mag.push_back(std::abs(v));
  if (mag.empty()) return 1.0;
  std::vector<std::size_t> idx(mag.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return mag[x] < mag[y]; });
  // Ranks doubled, so that mean ranks of ties stay whole numbers.
  std::vector<int> rank2(mag.size());
  for (std::size_t i = 0; i < idx.size();) {
    std::size_t j = i;
    while (j + 1 < idx.size() && mag[idx[j + 1]] == mag[idx[i]]) ++j;
    for (std::size_t k = i; k <= j; ++k) rank2[idx[k]] = static_cast<int>(i + j + 2);
    i = j + 1;
  }
  int observed = 0, total = 0;
  for (std::size_t i = 0, m = 0; i < z.size(); ++i) {
    if (z[i] == 0.0 || std::isnan(z[i])) continue;
    if (z[i] > 0) observed += rank2[m];
    total += rank2[m++];
  }
  // ways[s]: the share of the 2^n sign patterns whose positive ranks sum to s.
  std::vector<double> ways(static_cast<std::size_t>(total) + 1, 0.0);
  ways[0] = 1.0;
  int reach = 0;
  for (int r : rank2) {
    for (int s = reach; s >= 0; --s) {
      ways[static_cast<std::size_t>(s + r)] += ways[static_cast<std::size_t>(s)] * 0.5;
      ways[static_cast<std::size_t>(s)] *= 0.5;
    }
    reach += r;
  }
  double p = 0.0;
  for (int s = observed; s <= total; ++s) p += ways[static_cast<std::size_t>(s)];
  return std::min(1.0, p);
}

std::vector<Look> looks(const engine::Config& cfg) {
  auto rounds_for = [](std::int64_t reps) { return static_cast<int>((reps + ROUND_REPS - 1) / ROUND_REPS); };
  const int first = std::max(FIRST_LOOK_ROUNDS, rounds_for(cfg.reps_min));
  const int last = std::max(4 * first, rounds_for(cfg.reps));
  if (!cfg.adaptive) return {{last, ERROR_RATE}};
  return {{first, ERROR_RATE * LOOK_SHARE[0]},
          {std::min(2 * first, last), ERROR_RATE * LOOK_SHARE[1]},
          {last, ERROR_RATE * LOOK_SHARE[2]},
          {2 * last, ERROR_RATE * LOOK_SHARE[3], true},
          {4 * last, ERROR_RATE * LOOK_SHARE[4], true}};
}

namespace {

runtime::Samples side_of(const std::vector<runtime::AbRound>& rounds, bool a, double size) {
  std::vector<double> t, w;
  for (const auto& r : rounds) {
    const auto& times = a ? r.a : r.b;
    const auto& wall = a ? r.a_wall : r.b_wall;
    t.insert(t.end(), times.begin(), times.end());
    w.insert(w.end(), wall.begin(), wall.end());
  }
  const double peak = rounds.empty() ? 0.0 : a ? rounds.back().a_peak_mb : rounds.back().b_peak_mb;
  return runtime::summarize(t, w, size, peak);
}

}  // namespace

runtime::Samples Measurement::before() const { return side_of(rounds, true, before_size); }

runtime::Samples Measurement::after() const { return side_of(rounds, false, after_size); }

bool Measurement::short_side() const {
  return std::any_of(rounds.begin(), rounds.end(), [](const runtime::AbRound& r) {
    return static_cast<int>(r.a.size()) < ROUND_REPS || static_cast<int>(r.b.size()) < ROUND_REPS;
  });
}

engine::Objectives objective_map(const runtime::Samples& s) {
  return {{"p50", s.p50}, {"p99", s.p99}, {"peak_memory", s.peak_memory}, {"binary_size", s.binary_size}};
}

namespace {

double budget_of(const engine::Config& cfg, const std::string& obj) {
  const auto it = cfg.allow_regression.find(obj);
  return it == cfg.allow_regression.end() ? 0.0 : it->second;
}

// A guarded objective grown past its budget, and the reason that names it.
struct Regression {
  std::string obj;
  double budget = 0.0;
  std::string reason;
};

// The guarded objectives grown past their budgets, in the configured order. "p50" is the gain's own test;
// names other than the four keys, and objectives without a positive value before, are not guarded.
std::vector<Regression> regressions(const engine::Objectives& before, const engine::Objectives& after,
                                    const engine::Config& cfg) {
  std::vector<Regression> out;
  for (const auto& obj : cfg.objectives) {
    if (obj == "p50") continue;
    const auto b = before.get(obj);
    const auto a = after.get(obj);
    if (!b || !a || *b <= 0) continue;
    const double budget = budget_of(cfg, obj);
    if (*a <= *b * (1.0 + budget)) continue;
    out.push_back({obj, budget,
                   obj + " regressed " + printf_text("%.1f", -pct(*b, *a)) + "% > " +
                       printf_text("%g", budget * 100) + "% budget"});
  }
  return out;
}

}  // namespace

Judgement pareto(const engine::Objectives& before, const engine::Objectives& after,
                 const engine::Config& cfg) {
  const double gain = pct(before.get_or("p50"), after.get_or("p50"));
  if (gain < cfg.min_speedup_pct) return {false, not_faster(gain, cfg.min_speedup_pct), {}};
  const auto over = regressions(before, after, cfg);
  if (!over.empty()) return {false, over.front().reason, {}};
  return {true, "", {}};
}

Judgement judge(const Measurement& m, const engine::Config& cfg, double alpha, bool last, bool first) {
  const runtime::Samples before = m.before();
  const runtime::Samples after = m.after();
  const engine::Objectives bv = objective_map(before);
  const engine::Objectives av = objective_map(after);
  engine::Objectives vec = av;
  vec["p50_before"] = before.p50;
  const double gain = pct(before.p50, after.p50);
  vec["p50_delta_pct"] = gain;
  if (before.wall_p50 > 0 || after.wall_p50 > 0) {
    vec["wall_p50"] = after.wall_p50;
    vec["wall_p50_before"] = before.wall_p50;
  }
  if (m.rounds.empty() || m.short_side())
    return {false, std::string(engine::words::reason::PERF_UNPROVEN), vec};
  const double min_pct = cfg.min_speedup_pct;
  if (min_pct >= 100.0) return {false, not_faster(gain, min_pct), vec};

  // Each round is one pair: both sides ran back to back on one CPU, so load common to both cancels, and with
  // the leading side alternating the ratio's noise is symmetric, as the test assumes. A side's fastest
  // repetition of the round stands for it: other load only ever adds time, and a faster program scales it.
  auto test = [&](auto&& z_of) {
    std::vector<double> z;
    for (const auto& r : m.rounds)
      if (auto v = z_of(r)) z.push_back(*v);
    return signed_rank_p(z) <= alpha;
  };
  const double theta = -std::log1p(-min_pct / 100.0);
  const bool shown = test([&](const runtime::AbRound& r) {
    return std::optional(log_ratio(fastest(r.a), fastest(r.b)) - theta);
  });
  // A median below the minimum rejects. Before the last look it rejects only when the rounds agree: the
  // median of their paired gains below the minimum too. Load that falls on one side's repetitions moves the
  // pooled median, where the pairs cancel it; a look that remains then measures on. Never at the first look
  // but the last: a burst of other work on the machine can cover every round of one look.
  if (gain < min_pct)
    return {false, not_faster(gain, min_pct), vec,
            last || (!first && !shown && median_round_gain(m) < min_pct)};
  if (!shown) return {false, last ? not_shown(gain, min_pct, m) : "", vec, last};

  bool pending = false;
  // CPU time decides; the wall clock guards. A rewrite that waits (sleeps, blocks) where the original
  // computed spends less CPU and keeps its caller waiting longer: a wall-clock regression the rounds show
  // refuses it, one they do not show yet is measured on.
  if (before.wall_p50 > 0 && after.wall_p50 > before.wall_p50) {
    const bool vetoed = test([&](const runtime::AbRound& r) -> std::optional<double> {
      if (r.a_wall.empty() || r.b_wall.empty()) return std::nullopt;
      return log_ratio(fastest(r.b_wall), fastest(r.a_wall));
    });
    if (vetoed) return {false, wall_regressed(before, after), vec};
    pending = true;
  }
  for (const auto& reg : regressions(bv, av, cfg)) {
    const double limit = std::log1p(reg.budget);
    bool vetoed = true;  // a size is the same in every round
    if (reg.obj == "p99") {
      vetoed = test([&](const runtime::AbRound& r) {
        return std::optional(log_ratio(largest(r.b), largest(r.a)) - limit);
      });
    } else if (reg.obj == "peak_memory") {
      vetoed = test([&](const runtime::AbRound& r) -> std::optional<double> {
        if (r.a_peak_mb <= 0 || r.b_peak_mb <= 0) return std::nullopt;
        return log_ratio(r.b_peak_mb, r.a_peak_mb) - limit;
      });
    }
    if (vetoed) return {false, reg.reason, vec};
    pending = true;
  }
  return {true, "", vec, !pending || last};
}

Judgement decide(const std::function<runtime::AbRound()>& next_round, Measurement& m,
                 const engine::Config& cfg, const std::function<bool()>& time_left) {
  const std::vector<Look> plan = looks(cfg);
  auto may = [&](const Look& l) { return !l.extra || !time_left || time_left(); };
  Judgement j;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // An extra look measures until its rounds are in or the time is up, and is then the last.
    while (static_cast<int>(m.rounds.size()) < plan[i].rounds && !m.short_side() && may(plan[i]))
      m.rounds.push_back(next_round());
    const bool last = i + 1 == plan.size() || !may(plan[i + 1]);
    j = judge(m, cfg, plan[i].alpha, last, i == 0);
    // Only an undecided gain is measured on: a regression still unshown at the planned looks does not veto,
    // and a median still below the minimum there rejects.
    const bool planned_end = i + 1 == plan.size() || plan[i + 1].extra;
    if (!j.settled && planned_end && (j.ok || j.vector.get_or("p50_delta_pct") < cfg.min_speedup_pct))
      j = judge(m, cfg, plan[i].alpha, true, i == 0);
    if (j.settled) break;
  }
  return j;
}

namespace {

std::string bytes_text(long long n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  return printf_text("%.3g", v) + " " + units[u];
}

// More than twice the original's, beyond the slack.
bool grown(const std::optional<long long>& before, const std::optional<long long>& after, long long slack) {
  return before && after && *after > 2 * *before + slack;
}

}  // namespace

std::optional<std::string> bench_refusal(const runtime::AbRound& r, int n, double fp_tolerance) {
  // Both programs come from one harness: a rewrite that ran and left no line of its own closed, filled or
  // wrote to the channel.
  if (r.a_result && !r.b_result && !r.b.empty())
    return std::string(engine::words::reason::CHANGED_OUTPUT) +
           ": the rewrite's run at the benchmark's size " + std::to_string(n) + " left no result to compare";
  if (!r.a_result || !r.b_result) return std::nullopt;
  const runtime::BenchResult& a = *r.a_result;
  const runtime::BenchResult& b = *r.b_result;
  // Floating values are compared within the tolerance, which a digest cannot: those the check compares.
  const bool exact = !(a.floating || b.floating) || fp_tolerance <= 0;
  if (exact && a.digest != b.digest)
    return std::string(engine::words::reason::CHANGED_OUTPUT) +
           ": the rewrite gives another result than the original at the benchmark's size " +
           std::to_string(n);
  if (grown(a.held, b.held, BENCH_MEMORY_SLACK))
    return "the rewrite's result holds " + bytes_text(*b.held) + " where the original's holds " +
           bytes_text(*a.held);
  // A working copy of what the caller holds is no growth: a result built in a local and swapped in.
  if (grown(a.allocated, b.allocated, BENCH_MEMORY_SLACK + a.held.value_or(0)))
    return "the rewrite allocates " + bytes_text(*b.allocated) + " per call where the original allocates " +
           bytes_text(*a.allocated);
  return std::nullopt;
}

Judgement confirm(const Judgement& first, const Judgement& second) {
  if (!second.ok)
    return {false, "win did not reproduce on re-measure \u2014 within noise (" + second.reason + ")",
            first.vector};
  if (second.vector.get_or("p50_delta_pct") < first.vector.get_or("p50_delta_pct")) return second;
  return first;
}

void note_shared_cpu(engine::PerfVerdict& v, const std::string& note, int shared_with) {
  if (note.empty()) return;
  v.vector["cpu_shared_with"] = shared_with;
  // Inside the parentheses, so that the reason still reads as a refusal of its kind.
  if (v.reason.starts_with("not faster (") && v.reason.ends_with(")"))
    v.reason.insert(v.reason.size() - 1, "; " + note);
}

bool same_program(const std::string& a, const std::string& b) {
  std::string ia, ib;
  try {
    ia = util::read_bytes(a);
    ib = util::read_bytes(b);
  } catch (const std::exception&) {
    return false;
  }
  if (ia == ib) return true;
  const auto sa = loaded_sections(ia);
  const auto sb = loaded_sections(ib);
  if (!sa || !sb || sa->empty()) return false;
  Elf64_Ehdr ea, eb;
  std::memcpy(&ea, ia.data(), sizeof ea);
  std::memcpy(&eb, ib.data(), sizeof eb);
  return ea.e_entry == eb.e_entry && ea.e_machine == eb.e_machine && *sa == *sb;
}

}  // namespace detail

PerformanceOracleImpl::PerformanceOracleImpl(engine::Config config,
                                             std::shared_ptr<const runtime::ProcessRunner> runner)
    : config_(std::move(config)),
      setup_{std::move(runner), cpp::build::build_timeout_of(config_.build_timeout_sec)} {}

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
  // Named as the correctness oracle names them: the pair it built is found by its text.
  const auto prog_a = harness::make_program(orig_src, func, flags, orig.file, var.source_after);
  const auto prog_b = harness::make_program(var.source_after, func, flags, orig.file, orig_src);
  if (!prog_a || !prog_b) return out;
  // The same program on both sides can only measure noise.
  if (*prog_a == *prog_b) {
    out.reason = not_faster(0.0, config_.min_speedup_pct);
    return out;
  }
  const auto [a, b] = get_or_build_pair(setup_, ctx, wd, *prog_a, "orig", *prog_b, "var");
  if (!a.build_ok || !b.build_ok) return out;
  if (detail::same_program(a.binary_path, b.binary_path)) {
    out.reason = "not faster (the rewrite compiles to the same program)";
    return out;
  }

  // The correctness oracle chose the size on the gate's road; a direct caller's is chosen here, alike.
  const int bench_n =
      ctx && ctx->bench_n ? *ctx->bench_n : detail::builders(setup_.runner).bench_size(a.binary_path);
  runtime::AbSession session(*setup_.runner, a.binary_path, b.binary_path, bench_n, runtime::DEFAULT_PIN_CORE,
                             ctx ? ctx->stop : std::stop_token{});
  // A round cut short ends the measurement: no longer wanted, it goes unread. Each round's first calls are
  // compared too: a refusal they give ends it.
  std::optional<std::string> refusal;
  auto next_round = [&] {
    if (refusal || (ctx && ctx->stop.stop_requested())) return runtime::AbRound{};
    runtime::AbRound r = session.round(detail::ROUND_REPS);
    refusal = detail::bench_refusal(r, bench_n, config_.fp_tolerance);
    return refusal ? runtime::AbRound{} : r;
  };
  const double before_size = file_mb(a.binary_path), after_size = file_mb(b.binary_path);
  // One complete sequential measurement, with a time bound of its own.
  auto measure = [&] {
    detail::Measurement m{.before_size = before_size, .after_size = after_size};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(detail::MEASURE_BOUND_SEC);
    detail::Judgement j =
        detail::decide(next_round, m, config_, [&] { return std::chrono::steady_clock::now() < deadline; });
    out.samples += static_cast<int>(m.after().raw.size());
    return j;
  };
  detail::Judgement j = measure();
  // Under heavy load two identical programs can draw a pattern that one measurement takes for a gain; the
  // chance that a second, independent one draws it too is that chance squared.
  if (!refusal && j.ok && config_.confirm_accepts) j = detail::confirm(j, measure());
  if (refusal) {
    out.reason = std::move(*refusal);
    return out;
  }
  out.vector = std::move(j.vector);
  if (!out.vector.empty()) out.vector[std::string(BENCH_N_KEY)] = bench_n;
  out.pareto_pass = j.ok;
  out.reason = j.ok ? "" : std::move(j.reason);
  detail::note_shared_cpu(out, session.cpu_note(), session.cpu_shared_with());
  return out;
}

}  // namespace quorvane::adapters::performance
