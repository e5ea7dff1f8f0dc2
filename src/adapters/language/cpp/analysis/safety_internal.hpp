// Parts of the safety analysis that only its own source and its tests reach.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The template candidates of a unit, computed afresh (without the results the unit keeps); the caller holds
// unit.lock().
std::vector<std::string> collect_template_candidates(const ParsedUnit& unit);

// The side effect that the definition `fn` has, itself or through the functions of the file it leads into
// ("touches non-const file-scope global 'g' (a change outside the function that the check cannot see)"); the
// caller holds its unit's lock.
std::optional<std::string> effect_of(CXCursor fn);

}  // namespace quorvane::adapters::cpp::analysis::detail
