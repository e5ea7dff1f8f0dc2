// The unified diff a verdict carries from the original source to the variant.
#pragma once

#include <string>

namespace quorvane::engine {

// The top of the git work tree holding the directory `dir` (absolute, normalised), or "" outside one.
std::string work_tree_of(std::string dir);

// The folder (absolute, lexically normal) of the compilation database at `cc_path`: a codebase run's
// `database_dir` below, carried with the run in its targets and its report.
std::string database_dir_of(const std::string& cc_path);

// The name a diff gives `path`: relative to the git work tree holding it, else to the current directory, else
// to `database_dir`, the folder of a codebase run's compilation database (none for a single file); never
// with "..", so `patch -p1` and `git apply` follow it (a file outside all of them is named by its absolute
// path without the leading slash). A codebase run's diffs and its export then name files as the project
// does.
std::string diff_name(const std::string& path, const std::string& database_dir = {});

// The unified diff (three lines of context) from the bytes `before` to the bytes `after`, headed "a/<name>"
// and "b/<name>" with the name of diff_name; empty for equal texts. Applies with `patch -p1`.
std::string file_diff(const std::string& path, const std::string& before, const std::string& after,
                      const std::string& database_dir = {});

// file_diff of two texts with newlines normalised, `before` the text of the file at `path`: the lines take
// the file's own line breaks, so that the diff applies to a CR LF file as it is.
std::string verdict_diff(const std::string& path, const std::string& before, const std::string& after,
                         const std::string& database_dir = {});

}  // namespace quorvane::engine
