// Which language a source file is written in, and the adapter set the loop runs with for it. The only place
// in the engine that names concrete adapters.
#pragma once

#include <cstdint>
#include <string>

#include "engine/config.hpp"
#include "engine/orchestrator.hpp"

namespace quorvane::api {

// The language of `file` by its last suffix, case folded; looks at the name only. ValueError "no language
// adapter registered for '<suffix as written>'" for any other suffix, or none.
std::string language_of(const std::string& file);

// The largest source file a run reads: a larger one is refused before it is parsed, since the parser's
// memory grows many times over with its size.
inline constexpr std::uintmax_t MAX_SOURCE_BYTES = 16u << 20;

// Throws ValueError when `file` is larger than MAX_SOURCE_BYTES; a file that cannot be examined is left to
// whoever reads it.
void check_source_size(const std::string& file);

// Whether `model` names the rule proposer alone, which asks no model.
bool rules_only(const std::string& model);

// A new adapter set for `file`, every object fresh (its own budget included). Checks the suffix first. The
// sandbox policy is left alone: the Engine sets it once per call, before any worker wires a set.
engine::AdapterSet resolve(const std::string& file, const engine::Config& config);

}  // namespace quorvane::api
