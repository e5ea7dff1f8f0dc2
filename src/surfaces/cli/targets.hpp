// Which project a run works on: a codebase run over a compilation database, or one file with that file's
// flags from the database; and the progress line of each finished codebase unit.
#pragma once

#include <iostream>
#include <optional>
#include <string>

#include "api/codebase.hpp"
#include "api/engine.hpp"
#include "api/tools.hpp"
#include "engine/progress.hpp"
#include "surfaces/cli/parser.hpp"

namespace quorvane::surfaces::cli {

// The compilation database of a codebase run, or none for single-file mode. ValueError for --all without a
// database source and for a place where no database is found.
std::optional<std::string> codebase_db(const ParsedArgs& args);

// With -p: the positional file's entry in the database; none without -p or when the database has no entry
// for it. Errors of the database reader pass through; its notes go to `notes`.
std::optional<api::DbUnit> single_file_unit(const ParsedArgs& args, std::ostream& notes = std::cerr);

// For a file that single_file_unit found no entry for: where another compilation database near it (the
// current folder, the file's folder or a parent, or build/ in one) has its entry, the sentence that names it
// and says "pass -p <folder> (a compilation database)"; none when there is none. The databases' notes go to
// `notes`.
std::optional<std::string> database_hint(const ParsedArgs& args, std::ostream& notes = std::cerr);

// The parse and compile flags of single_file_unit's entry.
std::optional<api::BuildMap> single_file_flags(const ParsedArgs& args);

// "  [ i/total] <base name padded to 32> <status>", without a line end.
std::string progress_line(int i, int total, const api::CodebaseRow& row);

// A single-file run's line for one decision: "  [<function>] <transform>", padded to 48, then "<stage>…"
// while it runs and the outcome ("ACCEPT", "REJECT (slower)") at its end, without a line end.
std::string step_line(const engine::progress::Step& step);

// A codebase run's step_line, after the base name of the unit it belongs to.
std::string unit_step_line(const std::string& file, const engine::progress::Step& step);

// A progress line (without its line end) on standard error, at once: through the daemon, to its client.
void progress_out(const std::string& line);

// Writes the progress line and a line end to standard error and flushes it.
void codebase_progress(int i, int total, const api::CodebaseRow& row);

}  // namespace quorvane::surfaces::cli
