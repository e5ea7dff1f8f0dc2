// The candidate pool of one round and the compiler-error repair of model draws.
#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "engine/orchestrator.hpp"
#include "engine/orchestrator_internal.hpp"
#include "engine/progress.hpp"
#include "engine/verdict_diff.hpp"
#include "engine/words.hpp"
#include "util/errors.hpp"

namespace quorvane::engine {

namespace {

std::string code_of(const Candidate& cand) {
  if (!cand.transform) return {};
  return cand.transform->new_code().value_or("");
}

}  // namespace

Orchestrator::RoundResult Orchestrator::best_of_n(const Evidence& ev, const Priors& priors,
                                                  const std::shared_ptr<Target>& current, int n,
                                                  std::set<std::string>& tried_here) {
  if (a_.budget) a_.budget->start_hotspot();

  RoundResult out;
  double best_delta = -std::numeric_limits<double>::infinity();
  std::set<std::string> seen;  // rewritten texts already gated in this pool

  // Repairs go through this too, so they share the pool's attempts, deduplication and choice of best.
  std::function<std::optional<Verdict>(const Candidate&)> consider =
      [&](const Candidate& cand) -> std::optional<Verdict> {
    const std::size_t before = out.attempts.size();
    if (auto res = evaluate(cand, ev, current, seen, out.attempts)) {
      double delta =
          res->verdict.performance ? res->verdict.performance->vector.get_or("p50_delta_pct") : 0.0;
      // Strictly larger only: on a tie the earlier candidate (the rule floor first) stays.
      if (delta > best_delta) {
        best_delta = delta;
        out.best = std::move(*res);
      }
    }
    if (out.attempts.size() > before) return out.attempts.back();
    return std::nullopt;
  };

  if (a_.floor_proposer) {
    if (auto fc = a_.floor_proposer->propose(ev, priors)) {
      std::string fname = detail::candidate_name(*fc);
      if (tried_here.insert(fname).second) consider(*fc);
    }
  }

  for (int i = 0; i < std::max(1, n); ++i) {
    std::optional<Candidate> cand = a_.proposer->propose(ev, priors);
    if (!cand) break;
    const std::string tname = detail::candidate_name(*cand);
    const bool varies = tname == words::transform::MODEL_REWRITE;
    // A catalogue transform is evaluated at most once per round.
    if (!varies && !tried_here.insert(tname).second) break;
    std::optional<Verdict> v = consider(*cand);
    if (varies && v && !v->accepted) repair(std::move(*v), *cand, ev, priors, consider);
    if (!varies) break;  // a deterministic proposer would only repeat itself
  }
  return out;
}

std::optional<Orchestrator::Best> Orchestrator::evaluate(const Candidate& cand, const Evidence& ev,
                                                         const std::shared_ptr<Target>& current,
                                                         std::set<std::string>& seen,
                                                         std::vector<Verdict>& attempts) {
  auto reject_unreached = [&](std::string_view reason, std::string detail = {}) {
    Verdict v{.accepted = false, .candidate = cand, .reason = std::string(reason)};
    v.detail = std::move(detail);
    record(Episode{.evidence = ev, .candidate = cand, .verdict = v});
    attempts.push_back(std::move(v));
  };

  if (std::optional<std::string> why = detail::precondition_refusal(cand, ev)) {
    reject_unreached(words::reason::PRECONDITION_FAILED, std::move(*why));
    return std::nullopt;
  }
  if (!cand.transform) {  // nothing the mutator could apply
    reject_unreached(words::reason::MUTATION_FAILED);
    return std::nullopt;
  }
  Variant var;
  try {
    var = a_.mutator->apply(current, *cand.transform);
  } catch (const MutationRefused& e) {
    reject_unreached(words::reason::MUTATION_FAILED, e.detail());
    return std::nullopt;
  } catch (const ValueError& e) {
    reject_unreached(words::reason::MUTATION_FAILED, e.what());
    return std::nullopt;
  }
  if (!seen.insert(var.source_after).second) return std::nullopt;  // already gated in this pool: no trace

  progress::Decision shown(cand.transform->target_func().value_or(current->symbol),
                           detail::candidate_name(cand));
  Verdict v = a_.gate->decide(*current, var, cand, a_.inputs.get());
  shown.end(v.accepted ? std::string("ACCEPT") : "REJECT (" + v.reason + ")");
  v.diff = var.patch;
  v.udiff = verdict_diff(current->file, ev.source, var.source_after, current->database_dir);
  record(Episode{.evidence = ev, .candidate = cand, .verdict = v});
  attempts.push_back(v);
  if (!v.accepted) return std::nullopt;
  return Best{std::move(v), std::move(var)};
}

void Orchestrator::repair(Verdict verdict, const Candidate& cand, const Evidence& ev, const Priors& priors,
                          const std::function<std::optional<Verdict>(const Candidate&)>& consider) {
  RepairingProposer* fixer = repairing(a_.proposer.get());
  if (fixer == nullptr) return;
  const long long rounds = config_ ? config_->repair_rounds : 1;
  std::string code = code_of(cand);
  for (long long i = 0; i < rounds; ++i) {
    const std::string err = detail::repairable_error(verdict);
    if (err.empty() || code.empty()) return;
    std::optional<Candidate> fixed;
    try {
      fixed = fixer->repair(ev, priors, code, err);
    } catch (const std::exception&) {
      // A failed repair request ends the chain; the draw's verdicts stand. A stop (Interrupted) is no
      // std::exception and passes through.
      return;
    }
    if (!fixed) return;
    std::optional<Verdict> next = consider(*fixed);
    if (!next || next->accepted) return;
    verdict = std::move(*next);
    // The next request carries the latest failed code and its error, not the first ones.
    code = code_of(*fixed);
  }
}

}  // namespace quorvane::engine
