// The rule proposer: for the hot function, the first enabled transform of the catalogue whose pattern is
// present there. No model, no network, no spending; the catalogue order is the only tie-break.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/budget.hpp"

namespace quorvane::adapters::proposer {

class RuleProposer : public engine::Proposer {
 public:
  // Keeps a copy of `config` (only `transforms` is read). The budget is kept beside the model-backed
  // proposer's but never asked or charged: rules spend nothing.
  explicit RuleProposer(engine::Config config, std::shared_ptr<runtime::Budget> budget = nullptr);

  // Whether the transform `name` matches one of the `transforms` globs (fnmatch, case-sensitive, no escapes,
  // "/" ordinary); an empty list enables everything.
  bool enabled(const std::string& name) const;

  // A copy of the first enabled catalogue entry, bound to the evidence's hot function, that matches the whole
  // source; none when nothing matches. Errors of the catalogue reach the caller unchanged.
  std::optional<engine::Candidate> propose(const engine::Evidence& ev, const engine::Priors& priors) override;

 private:
  engine::Config config_;
  std::shared_ptr<runtime::Budget> budget_;
};

}  // namespace quorvane::adapters::proposer
