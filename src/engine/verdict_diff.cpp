/*
 * Builds the unified diff of a rewrite and chooses the file name in its headers. verdict_diff
 * restores the line breaks of the file on disk where it can, then file_diff has diff_name find the
 * name. The result thus depends on the disk and the current directory at the time of the call.
 */
#include "engine/verdict_diff.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/apply_txn_internal.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/udiff.hpp"

namespace quorvane::engine {

namespace {

// The slash matters: "../a.c" leaves the root, while "..cache/a.c" is a name inside it.
bool under(const std::string& rel) { return rel != ".." && !rel.starts_with("../"); }

}  // namespace

std::string work_tree_of(std::string dir) {
  for (;;) {
    std::error_code ec;
    // Through `ec` a failed lookup counts as not found, and the climb goes on.
    if (std::filesystem::exists(std::filesystem::path(dir) / ".git", ec)) return dir;
    std::string up = util::path_parent(dir);
    if (up == dir) return {};
    dir = std::move(up);
  }
}

std::string database_dir_of(const std::string& cc_path) {
  // Made absolute first, so a bare file name yields the current directory.
  return util::path_parent(util::absolute_lexical(cc_path, util::current_dir()));
}

std::string diff_name(const std::string& path, const std::string& database_dir) {
  const std::string cwd = util::current_dir();
  const std::string abs = util::absolute_lexical(path, cwd);
  const std::string db = database_dir.empty() ? std::string() : util::absolute_lexical(database_dir, cwd);
  // The current folder before the database's: --apply-from, run here, finds the files by these names.
  for (const std::string& root : {work_tree_of(util::path_parent(abs)), cwd, db}) {
    if (root.empty()) continue;
    std::string rel = util::relpath(abs, root);
    if (under(rel)) return rel;
  }
  return abs.substr(abs.find_first_not_of('/'));
}

std::string file_diff(const std::string& path, const std::string& before, const std::string& after,
                      const std::string& database_dir) {
  if (before == after || !util::diff_safe_path(path)) return {};
  const std::string name = diff_name(path, database_dir);
  return util::unified_diff(before, after, "a/" + name, "b/" + name, 3);
}

std::string verdict_diff(const std::string& path, const std::string& before, const std::string& after,
                         const std::string& database_dir) {
  if (before == after || !util::diff_safe_path(path)) return {};
  std::string raw;
  try {
    raw = util::read_bytes(path);
  } catch (const OSError&) {
    return file_diff(path, before, after, database_dir);  // nothing to take line breaks from
  }
  // With CR LF on disk, "a\r\n" normalises to "a\n"; if that is not `before`, the file holds
  // another text and its line breaks cannot be matched to these lines.
  if (raw == before || util::universal_newlines(raw) != before)
    return file_diff(path, before, after, database_dir);
  return file_diff(path, raw, detail::keep_line_breaks(raw, after), database_dir);
}

}  // namespace quorvane::engine
