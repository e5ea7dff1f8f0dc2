// Reading a project's compilation database into per-unit parse/compile flags and code-generation flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adapters::cpp::compile_db {

// One C++ translation unit of the database.
struct TU {
  std::string file;       // absolute source path, unique within one load()
  std::string directory;  // absolute working directory of the entry
  std::vector<std::string>
      flags;  // include, define and dialect flags, paths absolute, then "-I<dir of file>"
  std::vector<std::string> opt_flags;  // optimisation, machine and code-generation flags
};

// The database file for `path`: `path` itself when it is a regular file, else "compile_commands.json" in it,
// else in its "build" subdirectory; none when there is none.
std::optional<std::string> find(std::string_view path);

// The C++ units of the database found for `path`, in the order of their first entries. Throws ValueError when
// there is no database ("no compile_commands.json at <path>"), when it is not UTF-8 JSON of the expected
// shape, or when a "command" cannot be split; OSError when it cannot be read.
std::vector<TU> load(std::string_view path);

}  // namespace quorvane::adapters::cpp::compile_db
