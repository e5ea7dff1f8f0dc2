// The measurement and decision steps of the performance oracle, for the tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/records.hpp"
#include "runtime/bench_runner.hpp"

namespace quorvane::adapters::performance::detail {

// The chance of accepting a rewrite whose true median gain is below `min_speedup_pct`, over all looks.
inline constexpr double ERROR_RATE = 0.01;
// Repetitions per side in one round; a round's medians are one paired observation.
inline constexpr int ROUND_REPS = 4;
// Rounds before the first look: the fewest at which the signed-rank test can reach the first look's rate.
inline constexpr int FIRST_LOOK_ROUNDS = 8;

// 100 * (before - after) / before; 0 when before is 0. Positive when `after` is the smaller.
double pct(double before, double after);
// (largest - smallest raw time) / p50; 0 without timings or with a p50 of 0.
double spread(const runtime::Samples& s);

// One-sided p-value of the Wilcoxon signed-rank test that `z` is centred above 0: the chance, under
// independent random signs, of a sum of positive ranks at least the observed one. Zeros are dropped and tied
// magnitudes share their mean rank; 1.0 when nothing is left.
double signed_rank_p(const std::vector<double>& z);

// The time one measurement may spend, seconds (a confirming one has its own): a look past the planned ones
// starts only before it ends, and its rounds stop there.
inline constexpr int MEASURE_BOUND_SEC = 120;

// One look of the sequential test: the rounds measured by then, and the error rate spent on it. An `extra`
// look is taken only while the decision's time lasts: a gain still unshown at the planned looks may be noise
// that more rounds see through.
struct Look {
  int rounds = 0;
  double alpha = 0.0;
  bool extra = false;
};
// The looks for `cfg`, whose rates add up to ERROR_RATE: three planned, each with twice the rounds of the one
// before (`reps_min` and `reps` repetitions per side raise the first and the third), then two extra ones with
// twice and four times the third's rounds; or one when `adaptive` is off.
std::vector<Look> looks(const engine::Config& cfg);

// The rounds of one pair measured so far and the sizes of the two executables (megabytes).
struct Measurement {
  std::vector<runtime::AbRound> rounds;
  double before_size = 0.0;
  double after_size = 0.0;
  // A side's timings over all rounds, with the last round's peak memory.
  runtime::Samples before() const;
  runtime::Samples after() const;
  // A round gave fewer timings than asked for: a failed or killed run, which proves nothing.
  bool short_side() const;
};

// The decision on a measurement. `settled` false: not decided yet, measure on when a look remains.
struct Judgement {
  bool ok = false;
  std::string reason;
  engine::Objectives vector;
  bool settled = true;
};

// The objective map of one side: "p50", "p99", "peak_memory", "binary_size".
engine::Objectives objective_map(const runtime::Samples& s);
// The Pareto rule on point values: the p50 gain reaches `min_speedup_pct`, then no guarded objective grows
// past its budget.
Judgement pareto(const engine::Objectives& before, const engine::Objectives& after,
                 const engine::Config& cfg);
// The decision at one look with error rate `alpha`. On top of the Pareto rule, the rounds' paired log ratios
// must show the gain (signed-rank test against "gain < min_speedup_pct"), and a regression past a budget
// vetoes only when the same test shows it (a size, which is not noisy, vetoes on its value). Unsettled: the
// gain or a regression is seen but not shown, or the test shows a gain that the median does not reach; at
// the `last` look an unshown gain rejects and an unshown regression does not veto. A median below the
// minimum rejects before the last look only when the rounds' own median gain is below it too, and not at the
// `first` look.
// A gain unshown at the last look is refused with the rounds measured and the range of the rounds' gains, so
// that noise tells from no gain.
Judgement judge(const Measurement& m, const engine::Config& cfg, double alpha, bool last, bool first);
// The sequential decision: rounds from `next_round` into `m` until a look settles it. Extra looks are taken
// for an undecided gain only; `time_left` false ends the measurement before an extra look, or within one;
// without it every look may be taken.
// What one round's first calls say against the rewrite, at the benchmark's size `n`: "changed_output: ..."
// when its result's digest differs from the original's (unless floating values are compared within a
// tolerance), else a refusal when the heap it holds afterwards is more than twice the original's beyond
// BENCH_MEMORY_SLACK, or what it allocates more than twice the original's beyond the slack and what the
// original holds; none when nothing is against it or a side gave no result line.
inline constexpr long long BENCH_MEMORY_SLACK = 64 * 1024;
std::optional<std::string> bench_refusal(const runtime::AbRound& r, int n, double fp_tolerance);

Judgement decide(const std::function<runtime::AbRound()>& next_round, Measurement& m,
                 const engine::Config& cfg, const std::function<bool()>& time_left = {});

// A would-be accept measured again from the start: a refusal of the second measurement refuses, with its
// reason inside the words that say the win did not reproduce and the first measurement's vector; otherwise
// the measurement with the smaller gain stands (the first on equal gains).
Judgement confirm(const Judgement& first, const Judgement& second);

// A measurement that had to share its CPU (`note` not empty) says so: the vector gets "cpu_shared_with", a
// "not faster (...)" reason the note inside its parentheses; other reasons, words the callers match, stay.
void note_shared_cpu(engine::PerfVerdict& v, const std::string& note, int shared_with);

// Whether two executables are one program: the same bytes, or for ELF files the same loaded sections
// (names, addresses, contents) apart from notes, which hash in the symbol table and the source file names.
// False when either cannot be read.
bool same_program(const std::string& a, const std::string& b);

}  // namespace quorvane::adapters::performance::detail
