#include "surfaces/cli/targets.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "api/registry.hpp"
#include "api/tools.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/daemon.hpp"
#include "util/errors.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace quorvane::surfaces::cli {

namespace {

namespace fs = std::filesystem;

// Width the unit name is padded to, in code points; a longer name is shown whole.
constexpr std::size_t UNIT_NAME_COLUMN = 32;
// Width of a decision's "[function] transform", in code points.
constexpr std::size_t STEP_COLUMN = 48;

bool is_directory(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A file of a language some adapter reads, or a C file, by its suffix.
bool is_source(const std::string& p) {
  if (is_c_source(p)) return true;
  try {
    api::language_of(p);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

std::string resolve(const std::string& src) {
  if (auto db = api::find_compile_db(src)) return *db;
  throw ValueError("no compile_commands.json found at " + src);
}

std::string status_of(const api::CodebaseRow& row) {
  if (row.unsupported) return col("not handled", "2");
  if (row.error && !row.error->empty()) return col("error", "31");
  const auto wins = std::count_if(row.verdicts.begin(), row.verdicts.end(),
                                  [](const engine::Verdict& v) { return v.accepted; });
  if (wins > 0) return col("\u2713 " + std::to_string(wins) + " win" + (wins > 1 ? "s" : ""), "32");
  // Candidates the gate turned down were opportunities, not their absence.
  const auto rejected = std::count_if(row.verdicts.begin(), row.verdicts.end(), [](const engine::Verdict& v) {
    return !v.reason.starts_with("skipped") && (!is_internal_reason(v.reason) || !v.detail.empty());
  });
  if (rejected > 0) return col(std::to_string(rejected) + " rejected", "31");
  if (!row.skips.empty()) return col(std::to_string(row.skips.size()) + " skipped", "33");
  return col("no opportunity", "2");
}

}  // namespace

std::optional<std::string> codebase_db(const ParsedArgs& args) {
  const std::string* db = given(args.compile_commands);
  const std::string* path = given(args.path);
  if (args.all) {
    // -p wins over the positional path; the positional path alone may name the database too.
    if (db != nullptr) return resolve(*db);
    // A source file is not a database: reading one as JSON would only report a parse error of the file.
    if (path != nullptr && !is_source(*path)) return resolve(*path);
    throw ValueError("--all needs -p/--compile-commands DB (the compilation database)");
  }
  if (db != nullptr && path == nullptr) return resolve(*db);
  if (path != nullptr && (path->ends_with(".json") || is_directory(*path))) {
    // A directory or database file as the positional path names the project, over -p.
    if (auto found = api::find_compile_db(*path)) return *found;
  }
  return std::nullopt;
}

std::optional<api::DbUnit> single_file_unit(const ParsedArgs& args, std::ostream& notes) {
  const std::string* db = given(args.compile_commands);
  if (db == nullptr) return std::nullopt;
  const std::string cwd = util::current_dir();
  const std::string want = util::absolute_lexical(args.path.value_or(""), cwd);
  for (auto& unit : api::load_compile_db(*db, notes))
    if (util::absolute_lexical(unit.file, cwd) == want) return std::move(unit);
  return std::nullopt;
}

std::optional<std::string> database_hint(const ParsedArgs& args, std::ostream& notes) {
  const std::string cwd = util::current_dir();
  const std::string want = util::absolute_lexical(args.path.value_or(""), cwd);
  const std::string* given_db = given(args.compile_commands);
  const std::optional<std::string> given_file = given_db ? api::find_compile_db(*given_db) : std::nullopt;
  // As clang-tidy looks: the current folder, then the file's folder and each parent, and build/ in each.
  std::vector<std::string> places{cwd};
  for (std::string dir = util::path_parent(want); !dir.empty(); dir = util::path_parent(dir)) {
    places.push_back(dir);
    if (dir == "/" || util::path_parent(dir) == dir) break;
  }
  for (const std::string& place : places) {
    const std::optional<std::string> db = api::find_compile_db(place);
    if (!db || (given_file && util::absolute_lexical(*db, cwd) == util::absolute_lexical(*given_file, cwd)))
      continue;
    std::vector<api::DbUnit> units;
    try {
      units = api::load_compile_db(*db, notes);
    } catch (const std::exception&) {
      continue;  // not one to point at
    }
    for (const api::DbUnit& unit : units) {
      if (util::absolute_lexical(unit.file, cwd) != want) continue;
      const std::string folder = util::relpath(util::path_parent(util::absolute_lexical(*db, cwd)), cwd);
      return util::relpath(*db, cwd) + " has the entry for " + *args.path + ": pass -p " + folder +
             " (a compilation database)";
    }
  }
  return std::nullopt;
}

std::optional<api::BuildMap> single_file_flags(const ParsedArgs& args) {
  std::optional<api::DbUnit> unit = single_file_unit(args);
  if (!unit) return std::nullopt;
  return api::BuildMap{{"parse_flags", unit->flags}, {"compile_flags", unit->flags}};
}

std::string progress_line(int i, int total, const api::CodebaseRow& row) {
  const std::string base = util::path_name(row.file);
  const std::string index = std::to_string(i);
  const std::size_t width = std::to_string(total).size();
  std::string line = "  [";
  if (index.size() < width) line.append(width - index.size(), ' ');
  line += index + "/" + std::to_string(total) + "] " + util::pad_right(base, UNIT_NAME_COLUMN) + " " +
          status_of(row);
  return line;
}

std::string step_line(const engine::progress::Step& step) {
  // The function and the transform share one column, so that the stages line up as the units' statuses do.
  std::string line = "  " +
                     util::pad_right("[" + (step.function.empty() ? std::string("?") : step.function) + "] " +
                                         step.transform,
                                     STEP_COLUMN) +
                     " ";
  if (!step.stage.empty()) return line + col(step.stage + "\u2026", "2");
  if (step.outcome.starts_with("ACCEPT")) return line + col(step.outcome, "32");
  if (step.outcome.empty()) return line + col("stopped", "33");
  return line + col(step.outcome, "31");
}

std::string unit_step_line(const std::string& file, const engine::progress::Step& step) {
  // The unit's name before the decision's line: several units may be under way at once.
  return "  " + util::path_name(file) + step_line(step);
}

void progress_out(const std::string& line) {
  if (!daemon::send_progress(line)) std::cerr << (line + "\n") << std::flush;
}

void codebase_progress(int i, int total, const api::CodebaseRow& row) {
  progress_out(progress_line(i, total, row));
}

}  // namespace quorvane::surfaces::cli
