// The function inventory of a source: the names of its in-file function definitions and their byte spans.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis {

// Names of the in-file function definitions, each once, at its first definition.
std::vector<std::string> all_functions(const std::string& source, const ParseFlags& flags = {});
// Byte span of the whole first definition named `func` (signature and body); none when there is none.
std::optional<Span> func_span(const std::string& source, const std::string& func,
                              const ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::analysis
