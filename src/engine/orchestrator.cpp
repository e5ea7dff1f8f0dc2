#include "engine/orchestrator.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/apply_txn.hpp"
#include "engine/baselines.hpp"
#include "engine/orchestrator_internal.hpp"
#include "engine/words.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"

namespace quorvane::engine {

namespace detail {

std::string candidate_name(const Candidate& cand) {
  if (!cand.transform) return "?";
  return cand.transform->name().value_or("?");
}

std::string repairable_error(const Verdict& v) {
  if (!v.correctness) return {};
  const Witness& w = v.correctness->witness;
  // Only the rewrite's own build failure is the model's to fix; a failing original is a set-up problem.
  if (w.build_ok || w.sanitizer != words::sanitizer::VAR_BUILD_FAILED) return {};
  return w.build_error;
}

std::optional<std::string> precondition_refusal(const Candidate& candidate, const Evidence& evidence) {
  if (!candidate.transform) return std::nullopt;
  return candidate.transform->precondition_refusal(evidence);
}

}  // namespace detail

Orchestrator::Orchestrator(AdapterSet adapters, Ledger& ledger, int max_rounds,
                           std::shared_ptr<const Config> config, RewriteCache* cache, Baselines* baselines)
    : a_(std::move(adapters)),
      ledger_(ledger),
      max_rounds_(max_rounds),
      config_(std::move(config)),
      cache_(cache),
      baselines_(baselines) {}

std::string Orchestrator::model() const {
  return config_ ? config_->model : std::string(words::model::RULES);
}

int Orchestrator::min_rung() const { return config_ ? static_cast<int>(config_->min_rung) : 3; }

bool Orchestrator::cache_enabled() const { return cache_ != nullptr && config_ && config_->use_cache; }

int Orchestrator::n_candidates() const {
  if (config_ && (config_->model == words::model::LOCAL || config_->model == words::model::FRONTIER))
    return static_cast<int>(std::clamp<long long>(config_->candidates, 1, std::numeric_limits<int>::max()));
  return 1;
}

void Orchestrator::record(const Episode& ep) {
  if (holding_ && ep.verdict.accepted)
    held_.push_back(ep);
  else
    ledger_.record(ep);
}

void Orchestrator::release_held(const Verdict* failed, const std::string& error) {
  std::vector<Episode> held = std::exchange(held_, {});
  holding_ = false;
  for (Episode& ep : held) {
    if (failed != nullptr && ep.verdict.udiff == failed->udiff && ep.verdict.diff == failed->diff) {
      ep.verdict.accepted = false;
      ep.verdict.reason = std::string(words::reason::NOT_APPLIED);
      ep.verdict.detail = error;
    }
    ledger_.record(ep);
  }
}

namespace {

// A model rewrite of the round that did not compile, when the verdict shown is another's: said, with the
// compiler's first line, so that the model's failure does not hide behind the rule's verdict.
std::string unbuilt_model_rewrite(const std::vector<Verdict>& attempts, bool accepted) {
  const std::size_t shown =
      accepted ? attempts.size() : attempts.size() - 1;  // the last one stands otherwise
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const Verdict& a = attempts[i];
    if (i == shown || !a.candidate || detail::candidate_name(*a.candidate) != words::transform::MODEL_REWRITE)
      continue;
    const std::string err = detail::repairable_error(a);
    if (err.empty()) continue;
    return "the model's rewrite did not compile: " + err.substr(0, err.find('\n'));
  }
  return {};
}

}  // namespace

void Orchestrator::say_unexamined(const std::vector<std::string>& choices,
                                  const std::set<std::string>& visited, const std::string& source,
                                  const Target& target, const std::string& why) {
  const auto flags = build_list(target, "parse_flags");
  for (const std::string& f : choices) {
    if (visited.count(f)) continue;
    Skip skip{.func = f, .reason = why, .stage = std::string(words::stage::LOOP)};
    if (a_.func_span)
      if (std::optional<FuncSpan> span = a_.func_span(source, f, flags))
        skip.line = 1 + static_cast<int>(std::count(
                            source.begin(), source.begin() + static_cast<std::ptrdiff_t>(span->first), '\n'));
    last_skips.push_back(std::move(skip));
  }
}

std::vector<Verdict> Orchestrator::run(const std::shared_ptr<Target>& target, Apply apply,
                                       const LoopOptions& opts) {
  std::vector<Verdict> verdicts;
  last_skips.clear();
  std::set<std::string> visited_funcs;
  std::shared_ptr<Target> current = target;
  int no_accept = 0;
  const int n = n_candidates();
  // Whatever ends the run, the decisions it made are on record.
  struct ReleaseOnExit {
    Orchestrator& o;
    ~ReleaseOnExit() {
      try {
        o.release_held();
      } catch (...) {  // a ledger that cannot be written must not replace the failure under way
      }
    }
  } release_on_exit{*this};
  std::vector<std::string> choices;  // of the first round: what the file offers
  std::string source;
  std::string ended =
      "the run decides at most " + std::to_string(max_rounds_) + " functions of a file, the hottest first";

  for (int round_i = 0; round_i < max_rounds_; ++round_i) {
    // A stop that landed between waits (a round served by the cache waits for nothing) still ends the run
    // here.
    check_interrupt();
    std::set<std::string> tried_here;
    const std::set<std::string> exclude = visited_funcs;
    Evidence ev = a_.sensor->collect(current, exclude);
    if (round_i == 0) {
      last_skips = ev.skips;
      choices = ev.choices;
      source = ev.source;
    }
    const std::string sym = ev.target ? ev.target->symbol : std::string();
    // The sensor leaves the previous symbol in place when it finds nothing new.
    if (round_i > 0 && (sym.empty() || visited_funcs.count(sym) > 0)) {
      ended.clear();
      break;
    }

    Priors priors = ledger_.recall(ev);

    holding_ = apply == Apply::yes && opts.txn != nullptr;
    RoundResult round;
    bool replay_rejected = false;
    if (auto entry = cache_lookup(ev, sym))
      round = from_cache(*entry, ev, current, sym, apply, replay_rejected);
    if (round.attempts.empty() || replay_rejected) {
      // A replay the gate turned down must not hold the function: the pool runs as if nothing were cached.
      RoundResult pool = best_of_n(ev, priors, current, n, tried_here);
      if (pool.best) cache_store(ev, sym, *pool.best);
      round.best = std::move(pool.best);
      for (auto& v : pool.attempts) round.attempts.push_back(std::move(v));
    }
    if (round.attempts.empty()) {
      ended = sym.empty() ? "" : "the run ended at '" + sym + "', for which no rewrite was proposed";
      visited_funcs.insert(sym);  // reached, if with nothing to decide
      break;
    }

    if (!sym.empty()) visited_funcs.insert(sym);

    const bool accepted = round.best.has_value();
    verdicts.push_back(accepted ? round.best->verdict : round.attempts.back());
    Verdict& v = verdicts.back();  // marks below must show in the returned list
    v.model_note = unbuilt_model_rewrite(round.attempts, accepted);
    if (baselines_ && v.performance) v.baseline = baselines_->check(*ev.target, v.performance->vector);

    if (accepted) {
      no_accept = 0;
      const bool sound = (v.correctness && v.correctness->rung >= SOUND_RUNG) ||
                         (v.via == words::via::TESTS && v.tests_confirmed);
      if (apply == Apply::yes && (sound || opts.force) && opts.txn != nullptr) {
        const Variant& var = round.best->variant;
        try {
          check_interrupt();  // no write after a stop: the caller is about to roll back
          opts.txn->write(current->file, var.source_after, ev.source);
        } catch (const ApplyError& e) {
          release_held(&v, e.what());
          throw;
        }
        v.applied = true;
        if (var.target) current = var.target;
      }
      if (baselines_) baselines_->record(*ev.target, v, v.applied ? Applied::yes : Applied::no);
    }
    release_held();
    if (!accepted) {
      ++no_accept;
      if (apply == Apply::yes && no_accept >= 2) {
        ended = "an applying run stops after two functions in a row without an accepted rewrite";
        break;
      }
    }
  }
  if (!ended.empty()) say_unexamined(choices, visited_funcs, source, *target, "not examined: " + ended);
  return verdicts;
}

}  // namespace quorvane::engine
