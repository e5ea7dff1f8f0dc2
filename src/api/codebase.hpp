// Codebase mode: the outcome of one translation unit of a compilation-database run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/records.hpp"

namespace quorvane::api {

// One unit's row, in unit order. A failed unit has an `error` ("Type: message") and both lists empty; a row
// without one is a finished unit, whether or not it found anything.
struct CodebaseRow {
  std::string file{};  // exactly as the database reader produced it; links are not resolved
  std::vector<engine::Verdict> verdicts{};
  std::optional<std::string> error{};
  std::vector<engine::Skip> skips{};  // the skips of the unit's first round
  // The database names the unit but no adapter handles its language (a C file): its error is shown, and the
  // run does not count as failed for it.
  bool unsupported = false;
};

}  // namespace quorvane::api
