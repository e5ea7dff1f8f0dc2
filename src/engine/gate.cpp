#include "engine/gate.hpp"

#include <stop_token>
#include <string_view>
#include <utility>

#include "engine/gate_internal.hpp"
#include "engine/progress.hpp"
#include "engine/words.hpp"
#include "util/ahead.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::engine {

namespace {

Verdict make_verdict(const Candidate& candidate, std::string_view reason,
                     std::optional<CorrectnessVerdict> cv = std::nullopt,
                     std::optional<PerfVerdict> pv = std::nullopt) {
  return Verdict{.accepted = false,
                 .candidate = candidate,
                 .correctness = std::move(cv),
                 .performance = std::move(pv),
                 .reason = std::string(reason)};
}

// The project's tests met their time-out with the variant in place: neither passed nor failed.
Verdict tests_out_of_time(const Candidate& candidate, ReuseVerdict rv, CorrectnessVerdict cv,
                          std::optional<PerfVerdict> pv = std::nullopt) {
  Verdict v = make_verdict(candidate, words::reason::SKIPPED_UNVERIFIABLE, std::move(cv), std::move(pv));
  v.detail = std::move(rv.detail);
  return v;
}

constexpr std::string_view MODEL_CODE_NOT_TESTED =
    "model-written code runs in the project only in the sandbox, which is not available here";

// The candidate carries code a model wrote.
bool model_code(const Candidate& candidate) {
  return candidate.transform && candidate.transform->new_code().has_value();
}

// A measurement started while the check runs go on, on its own copy of the context. Ending it unread, on
// any way out, stops it at its next round and waits for it.
class EarlyMeasurement {
 public:
  void start(PerformanceOracle& oracle, const Target& orig, const Variant& var, const VerifyCtx& ctx) {
    if (result_.started()) return;
    ctx_ = ctx;
    ctx_.ready_to_measure = {};
    ctx_.stop = result_.token();
    // Without a thread, the measurement runs after the check runs instead.
    result_.start([this, &oracle, &orig, &var](std::stop_token) { return oracle.compare(orig, var, &ctx_); });
  }

  bool started() const { return result_.started(); }
  PerfVerdict get() { return result_.get(); }

 private:
  VerifyCtx ctx_;
  util::Ahead<PerfVerdict> result_;  // after ctx_: stopped and waited for before ctx_ goes
};

}  // namespace

namespace detail {

std::string read_or_empty(const std::string& path) {
  try {
    return util::read_text(path);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace detail

InvariantGate::InvariantGate(std::shared_ptr<CorrectnessOracle> correctness,
                             std::shared_ptr<PerformanceOracle> performance,
                             std::shared_ptr<const Config> policy, std::shared_ptr<TestReuse> reuse,
                             std::shared_ptr<Metamorphic> meta)
    : correctness_(std::move(correctness)),
      performance_(std::move(performance)),
      policy_(std::move(policy)),
      reuse_(std::move(reuse)),
      meta_(std::move(meta)) {}

Verdict InvariantGate::decide(const Target& orig, const Variant& var, const Candidate& candidate,
                              const HeldOutInputs* inputs) const {
  if (orig.verify_mode == words::via::TESTS) return decide_via_tests(orig, var, candidate);

  // Under the system temporary directory, gone with everything in it however the decision ends.
  util::ScopedTempDir work("quorvane-verify-");
  const auto cxx = build_list(orig, "cxx");
  VerifyCtx ctx{.workdir = work.path(),
                .cache = {},
                .extra_cflags = build_list(orig, "compile_flags"),
                .link_inputs = build_list(orig, "link_inputs"),
                .opt_flags = build_list(orig, "opt_flags"),
                .cxx = cxx.empty() ? std::string() : cxx.front()};
  // The measurement overlaps the check runs; it counts only when correctness passes.
  EarlyMeasurement early;
  const auto report = progress::stage_reporter();
  ctx.ready_to_measure = [&] {
    report(progress::CHECKING);
    early.start(*performance_, orig, var, ctx);
  };

  CorrectnessVerdict cv = correctness_->equivalent(orig, var, inputs, &ctx);
  if (!cv.passed && cv.witness.sanitizer == words::sanitizer::NEW_SYMBOL) {
    // Refused before it ran, like a rewrite the mutator would not splice.
    std::string why = cv.witness.build_error;
    Verdict v = make_verdict(candidate, words::reason::MUTATION_FAILED, std::move(cv));
    v.detail = std::move(why);
    return v;
  }
  if (!cv.passed) {
    // Both sides built and disagreed; or the original itself did not build or run, which says nothing of
    // the rewrite; or the rewrite did not build.
    // A build or run that ran out of time, on either side, proves nothing of the rewrite; nor do inputs
    // that never run its new code.
    const bool orig_failed = cv.witness.sanitizer == words::sanitizer::ORIG_BUILD_FAILED ||
                             cv.witness.sanitizer == words::sanitizer::ORIG_RUN_FAILED ||
                             cv.witness.sanitizer == words::sanitizer::UNCOVERED ||
                             words::sanitizer::out_of_time(cv.witness.sanitizer);
    const std::string_view reason = orig_failed           ? words::reason::SKIPPED_UNVERIFIABLE
                                    : cv.witness.build_ok ? words::reason::CHANGED_OUTPUT
                                                          : words::reason::BUILD_FAILED;
    return make_verdict(candidate, reason, std::move(cv));
  }
  if (cv.rung < policy_->min_rung) return make_verdict(candidate, words::reason::UNSAFE, std::move(cv));

  report(progress::MEASURING);
  PerfVerdict pv = early.started() ? early.get() : performance_->compare(orig, var, &ctx);
  if (!pv.pareto_pass) {
    // The oracle's own reason when it gave one. The measurement compares the results at its size too: a
    // difference there is a changed output, with its words as the detail.
    const std::string reason = pv.reason.empty() ? std::string(words::reason::SLOWER) : pv.reason;
    const std::string changed = std::string(words::reason::CHANGED_OUTPUT) + ": ";
    if (reason.starts_with(changed)) {
      Verdict v = make_verdict(candidate, words::reason::CHANGED_OUTPUT, std::move(cv), std::move(pv));
      v.detail = reason.substr(changed.size());
      return v;
    }
    return make_verdict(candidate, reason, std::move(cv), std::move(pv));
  }

  std::string prop;
  if (meta_) {
    MetaVerdict mv = meta_->check(detail::read_or_empty(orig.file), var.source_after, orig.symbol);
    if (mv.timed_out) {
      // Neither held nor broken: proven is only what was checked.
      Verdict v = make_verdict(candidate, words::reason::SKIPPED_UNVERIFIABLE, std::move(cv), std::move(pv));
      v.detail = std::move(mv.detail);
      return v;
    }
    if (mv.applicable && !mv.passed)
      return make_verdict(candidate, words::reason::METAMORPHIC_FAILED, std::move(cv), std::move(pv));
    if (mv.applicable) prop = mv.prop;
  }

  bool confirmed = false;
  std::string tests_detail;
  // Model code runs in the user's project only when its commands are isolated; otherwise the accept stands
  // unconfirmed.
  if (reuse_ && reuse_->enabled() && model_code(candidate) && !reuse_->isolated()) {
    tests_detail = std::string(MODEL_CODE_NOT_TESTED);
  } else if (reuse_ && reuse_->enabled()) {
    ReuseVerdict rv = reuse_->confirm(orig, var);
    if (rv.timed_out) return tests_out_of_time(candidate, std::move(rv), std::move(cv), std::move(pv));
    if (rv.available && !rv.passed) {
      Verdict v = make_verdict(candidate, words::reason::TESTS_FAILED, std::move(cv), std::move(pv));
      v.tests_detail = std::move(rv.detail);
      return v;
    }
    confirmed = rv.available && rv.passed;
    if (!confirmed) tests_detail = std::move(rv.detail);
  }

  Verdict v = make_verdict(candidate, words::reason::ACCEPTED, std::move(cv), std::move(pv));
  v.accepted = true;
  v.tests_confirmed = confirmed;
  v.tests_detail = std::move(tests_detail);
  v.metamorphic = std::move(prop);
  return v;
}

Verdict InvariantGate::decide_via_tests(const Target& orig, const Variant& var,
                                        const Candidate& candidate) const {
  // Without a usable test baseline the function cannot be verified this way at all.
  if (!reuse_ || !reuse_->enabled()) return make_verdict(candidate, words::reason::SKIPPED_UNVERIFIABLE);
  if (model_code(candidate) && !reuse_->isolated())
    return make_verdict(candidate, words::reason::SKIPPED_UNVERIFIABLE);
  ReuseVerdict rv = reuse_->confirm(orig, var);
  if (!rv.available) {
    Verdict v = make_verdict(candidate, words::reason::SKIPPED_UNVERIFIABLE);
    v.tests_detail = std::move(rv.detail);
    return v;
  }

  CorrectnessVerdict cv{.rung = 1,
                        .passed = rv.passed,
                        .witness = Witness{.sanitizer = std::string(words::sanitizer::PROJECT_TESTS)}};
  if (rv.timed_out) return tests_out_of_time(candidate, std::move(rv), std::move(cv));
  if (!rv.passed) {
    Verdict v = make_verdict(candidate, words::reason::TESTS_FAILED, std::move(cv));
    v.tests_detail = std::move(rv.detail);
    return v;
  }
  if (!reuse_->bench_enabled()) return make_verdict(candidate, words::reason::PERF_UNPROVEN, std::move(cv));

  BenchVerdict bv = reuse_->bench(orig, var);
  PerfVerdict pv{.vector = bv.vector.empty() ? Objectives{{"p50", bv.after},
                                                          {"p50_before", bv.before},
                                                          {"p50_delta_pct", bv.delta_pct}}
                                             : bv.vector,
                 .pareto_pass = bv.faster,
                 .samples = bv.runs,
                 .reason = bv.faster ? std::string() : bv.detail};
  if (!bv.available)
    return make_verdict(candidate, words::reason::PERF_UNPROVEN, std::move(cv), std::move(pv));
  if (!bv.faster) return make_verdict(candidate, words::reason::SLOWER, std::move(cv), std::move(pv));

  Verdict v = make_verdict(candidate, words::reason::ACCEPTED, std::move(cv), std::move(pv));
  v.accepted = true;
  v.via = words::via::TESTS;
  v.tests_confirmed = true;
  return v;
}

}  // namespace quorvane::engine
