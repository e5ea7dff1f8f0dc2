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

namespace detail {

// One option as the compiler reads it: a single word, or an option and the separate word it consumes. Kept or
// dropped, and de-duplicated, as a whole.
using FlagUnit = std::vector<std::string>;

// Include, define and dialect flags of `tokens` (the compiler first, never examined), two-word forms joined
// into one word, paths made absolute against `directory`; in token order, not de-duplicated.
std::vector<std::string> extract_flags(const std::vector<std::string>& tokens, std::string_view directory);

// Optimisation, machine and code-generation options of `tokens`, in token order, not de-duplicated.
std::vector<FlagUnit> extract_opt_flags(const std::vector<std::string>& tokens);

// `p` unchanged when absolute, else made absolute against `directory` and normalised lexically (an empty
// `directory` contributes nothing).
std::string abs(std::string_view directory, std::string_view p);

// Repetitions removed keeping each unit's last occurrence, so that later options still override earlier ones
// ("-DA -UA -DA" keeps A defined, "-O2 -O3 -O2" stays at -O2); include directories keep their first
// occurrence instead, since the compiler searches a repeated directory at its first position.
std::vector<FlagUnit> dedup(const std::vector<FlagUnit>& seq);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::compile_db
