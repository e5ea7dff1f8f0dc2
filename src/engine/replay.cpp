// The loop's side of the rewrite cache: replaying a stored winner and storing a new one.
#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "engine/cache.hpp"
#include "engine/orchestrator.hpp"
#include "engine/orchestrator_internal.hpp"
#include "engine/verdict_diff.hpp"
#include "engine/words.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"

namespace quorvane::engine {

namespace {

using util::Json;

// A member of a (possibly hand-edited) entry as a real: numbers and numeric texts; absent reads as 0.
double real_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0.0;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    if (auto d = util::parse_double(it->get<std::string>())) return *d;
  }
  throw ValueError(std::string("rewrite-cache entry: ") + key + " is not a number: " + it->dump());
}

// As real_member, truncated toward zero; a text must be an integer.
int int_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_string()) {
    if (auto i = util::parse_int(it->get<std::string>())) return static_cast<int>(*i);
    throw ValueError(std::string("rewrite-cache entry: ") + key + " is not an integer: " + it->dump());
  }
  double d = real_member(entry, key);
  if (!std::isfinite(d)) throw ValueError(std::string("rewrite-cache entry: ") + key + " is not finite");
  return static_cast<int>(std::trunc(d));
}

std::string text_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) throw ValueError(std::string("rewrite-cache entry: ") + key + " is not text");
  return it->get<std::string>();
}

// The parse flags the evidence's target reads its source with; none without a target.
const std::vector<std::string>& parse_flags_of(const Evidence& ev) {
  static const std::vector<std::string> none;
  return ev.target ? build_list(*ev.target, "parse_flags") : none;
}

}  // namespace

std::optional<util::Json> Orchestrator::cache_lookup(const Evidence& ev, const std::string& sym) const {
  if (!cache_enabled() || !a_.verbatim_rewrite) return std::nullopt;
  // With `refine` the pool always runs; its winner still competes with the stored one.
  if (config_->refine) return std::nullopt;
  if (ev.func_source.empty() || sym.empty()) return std::nullopt;
  std::optional<util::Json> entry = cache_->get(ev.func_source, model(), min_rung());
  // A run limited to some transforms replays only their rewrites, as it proposes only theirs.
  if (entry && !config_->transforms.empty()) {
    const std::string name = text_member(*entry, "transform");
    const bool chosen =
        std::any_of(config_->transforms.begin(), config_->transforms.end(),
                    [&](const auto& p) { return ::fnmatch(p.c_str(), name.c_str(), FNM_NOESCAPE) == 0; });
    if (!chosen) return std::nullopt;
  }
  return entry;
}

Orchestrator::RoundResult Orchestrator::from_cache(const util::Json& entry, const Evidence& ev,
                                                   const std::shared_ptr<Target>& current,
                                                   const std::string& sym, Apply apply,
                                                   bool& replay_rejected) {
  replay_rejected = false;
  const std::string stored_name = text_member(entry, "transform");
  ReplayRewrite rewrite = a_.verbatim_rewrite(sym, text_member(entry, "new_code"), parse_flags_of(ev));
  if (!rewrite.transform) return {};
  if (!stored_name.empty()) rewrite.transform->set_name(stored_name);
  Candidate cand{
      .transform = rewrite.transform,
      .contract = rewrite.contract.value_or(Contract{}),
      .rationale = "best-so-far cache (" + (stored_name.empty() ? std::string("?") : stored_name) + ")"};

  Variant var;
  try {
    var = a_.mutator->apply(current, *rewrite.transform);
  } catch (const std::exception&) {
    return {};  // the stored code no longer applies: the pool takes the round (a stop passes through)
  }
  std::string udiff = verdict_diff(current->file, ev.source, var.source_after, current->database_dir);

  if (apply == Apply::yes) {
    // A rewrite about to be written is decided afresh, never taken on the cache's word.
    Verdict v = a_.gate->decide(*current, var, cand, a_.inputs.get());
    v.diff = var.patch;
    v.udiff = std::move(udiff);
    v.cached = true;
    record(Episode{.evidence = ev, .candidate = cand, .verdict = v});
    if (!v.accepted) {
      // Replaying it again would only fail again: drop it (unless a better one has replaced it meanwhile).
      cache_->forget(ev.func_source, model(), min_rung(), entry);
      replay_rejected = true;
      return RoundResult{std::nullopt, {std::move(v)}};
    }
    RoundResult out{Best{v, var}, {v}};
    return out;
  }

  Verdict v{.accepted = true,
            .candidate = cand,
            .correctness =
                CorrectnessVerdict{.rung = int_member(entry, "rung"), .passed = true, .witness = Witness{}},
            .performance = PerfVerdict{.vector = {{"p50", real_member(entry, "p50")},
                                                  {"p50_delta_pct", real_member(entry, "delta_pct")}},
                                       .pareto_pass = true,
                                       .samples = 0,
                                       .reason = ""},
            .reason = std::string(words::reason::CACHED),
            .diff = var.patch,
            .udiff = std::move(udiff),
            .cached = true};
  RoundResult out{Best{v, var}, {v}};
  return out;
}

void Orchestrator::cache_store(const Evidence& ev, const std::string& sym, const Best& best) {
  if (!cache_enabled()) return;
  const std::string& fs = ev.func_source;
  if (fs.empty() || sym.empty() || !a_.func_span) return;
  const std::string& before = ev.source;
  const std::string& after = best.variant.source_after;
  auto span_before = a_.func_span(before, sym, parse_flags_of(ev));
  auto span_after = a_.func_span(after, sym, parse_flags_of(ev));
  if (!span_before || !span_after) return;  // e.g. the winner renamed the function
  auto [b0, b1] = *span_before;
  auto [a0, a1] = *span_after;
  if (b0 > b1 || b1 > before.size() || a0 > a1 || a1 > after.size()) return;
  // A replay splices the function alone, so a winner that also changed anything outside it (an added include)
  // cannot be reproduced from the entry and is not stored.
  if (before.compare(0, b0, after, 0, a0) != 0) return;
  if (before.compare(b1, std::string::npos, after, a1, std::string::npos) != 0) return;
  std::string new_code = after.substr(a0, a1 - a0);
  if (new_code.empty()) return;

  const Verdict& v = best.verdict;
  const Objectives empty;
  const Objectives& vec = v.performance ? v.performance->vector : empty;
  Json entry = Json::object();
  entry["func"] = sym;
  entry["new_code"] = new_code;
  entry["accepted"] = true;
  entry["delta_pct"] = vec.get_or("p50_delta_pct");
  entry["p50"] = vec.get_or("p50");
  entry["rung"] = v.correctness ? v.correctness->rung : 0;
  entry["transform"] = v.candidate ? detail::candidate_name(*v.candidate) : std::string("?");
  cache_->put(fs, model(), min_rung(), entry);
}

}  // namespace quorvane::engine
