// The questions harness synthesis and the rule transforms ask about one function, answered together from one
// look at its definition: name, signature, written parameters, buffer parameters and aggregate fields.
#pragma once

#include <optional>
#include <string>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// The facts of the first in-file definition named `func` in `source` parsed with `flags`; absent when there
// is none. A failed parse throws ParseFailure.
std::optional<FunctionFacts> function_facts(const std::string& source, const std::string& func,
                                            const ParseFlags& flags);

}  // namespace quorvane::adapters::cpp::analysis
