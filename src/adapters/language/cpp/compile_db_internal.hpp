// The flag rules of the compilation-database reader, shared with its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/compile_db.hpp"

namespace quorvane::adapters::cpp::compile_db::detail {

// One option as the compiler reads it: a single word, or an option and the separate word it consumes. Kept or
// dropped, and de-duplicated, as a whole.
using FlagUnit = std::vector<std::string>;

// Include, define and dialect flags of `tokens` (the compiler first, never examined), two-word forms joined
// into one word, paths made absolute against `directory`; in token order, not de-duplicated. A forced
// include ("-include") is kept when its header lies inside the folder `project` (none with an empty one).
std::vector<std::string> extract_flags(const std::vector<std::string>& tokens, std::string_view directory,
                                       const std::string& project = {});

// The words of `tokens` that neither list keeps and that are not known to be harmless to leave out: what a
// run says it dropped. `file` is the unit's absolute source.
std::vector<std::string> dropped_flags(const std::vector<std::string>& tokens, std::string_view directory,
                                       std::string_view file, const std::string& project = {});

// The folder whose headers a unit may force in: the deepest folder holding both the database's folder
// `db_dir` and the source `file`, or `db_dir` alone when that folder is the root or directly under it.
std::string project_root(std::string_view db_dir, std::string_view file);

// Optimisation, machine and code-generation options of `tokens`, in token order, not de-duplicated.
std::vector<FlagUnit> extract_opt_flags(const std::vector<std::string>& tokens);

// `p` unchanged when absolute, else made absolute against `directory` and normalised lexically (an empty
// `directory` contributes nothing).
std::string abs(std::string_view directory, std::string_view p);

// Repetitions removed keeping each unit's last occurrence, so that later options still override earlier ones
// ("-DA -UA -DA" keeps A defined, "-O2 -O3 -O2" stays at -O2); include directories keep their first
// occurrence instead, since the compiler searches a repeated directory at its first position.
std::vector<FlagUnit> dedup(const std::vector<FlagUnit>& seq);

}  // namespace quorvane::adapters::cpp::compile_db::detail
