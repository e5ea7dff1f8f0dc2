/*
 * Turns evidence into at most one candidate by walking the shared catalogue in order and stopping
 * at the first entry that passes the name filter and then matches the source. The cheap filter
 * runs before the entry is bound.
 */
#include "adapters/proposer/rules.hpp"

#include <fnmatch.h>

#include "adapters/language/cpp/transforms/catalogue.hpp"

namespace quorvane::adapters::proposer {

RuleProposer::RuleProposer(engine::Config config, std::shared_ptr<runtime::Budget> budget)
    : config_(std::move(config)), budget_(std::move(budget)) {}

bool RuleProposer::enabled(const std::string& name) const {
  if (config_.transforms.empty()) return ::fnmatch("*", name.c_str(), FNM_NOESCAPE) == 0;
  for (const std::string& pattern : config_.transforms)
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) return true;
  return false;
}

std::optional<engine::Candidate> RuleProposer::propose(const engine::Evidence& ev, const engine::Priors&) {
  const std::string symbol = ev.target ? ev.target->symbol : std::string();
  for (const auto& entry : cpp::transforms::ALL()) {
    // An entry without a name is treated as "", which "*" matches but "loop*" does not.
    const std::string name = entry->name().value_or("");
    if (!enabled(name)) continue;
    // A bound copy: the shared catalogue entry is never changed.
    std::shared_ptr<cpp::transforms::Transform> bound = entry->bind(
        symbol, ev.target ? engine::build_list(*ev.target, "parse_flags") : cpp::analysis::ParseFlags{});
    if (!bound->matches(ev.source)) continue;
    // Taken before `bound` is moved into the candidate, since a moved-from shared_ptr is null and
    // could not be asked afterwards.
    engine::Contract contract = bound->contract();
    std::optional<std::string_view> why = entry->rationale();
    return engine::Candidate{.transform = std::move(bound),
                             .contract = std::move(contract),
                             .rationale = why ? std::string(*why) : name};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::proposer
