// Helpers shared by the loop's sources (orchestrator, pool, replay); not part of its interface.
#pragma once

#include <optional>
#include <string>

#include "engine/records.hpp"

namespace quorvane::engine::detail {

// The candidate's transform name, "?" without a transform or a name.
std::string candidate_name(const Candidate& cand);
// The compiler error of a variant that failed to build next to an original that built; empty otherwise.
std::string repairable_error(const Verdict& v);
// Why the transform's precondition fails ("" when it cannot say); none when it holds or there is no
// transform.
std::optional<std::string> precondition_refusal(const Candidate& candidate, const Evidence& evidence);

}  // namespace quorvane::engine::detail
