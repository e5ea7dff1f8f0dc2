// Parts of the safety analysis that only its own source and its tests reach.
#pragma once

#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The template candidates of a unit, computed afresh (without the results the unit keeps); the caller holds
// unit.lock().
std::vector<std::string> collect_template_candidates(const ParsedUnit& unit);

}  // namespace quorvane::adapters::cpp::analysis::detail
