// Functions whose behaviour reaches past what an output comparison sees (file-scope globals, I/O, hidden
// library state), and the in-file function templates that look optimizable but cannot be harnessed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// Why the first in-file definition named `func` cannot be verified by its output (a non-const global, I/O,
// hidden C library state), also through the functions of the file it calls or names ("calls 'spend', which
// ..."); calls are resolved through the parse. Absent when it is clean or not defined. A failed parse throws.
std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func,
                                              const ParseFlags& flags = {});

// Names of in-file function-template definitions whose tokens include map, push_back, emplace_back or "+=",
// in source order with repeats; empty when the source cannot be parsed.
std::vector<std::string> template_candidates(const std::string& source, const ParseFlags& extra = {});

}  // namespace quorvane::adapters::cpp::analysis
