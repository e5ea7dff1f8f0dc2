// Reading a project's compilation database into per-unit parse/compile flags and code-generation flags.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::adapters::cpp::compile_db {

// One C++ translation unit of the database.
struct TU {
  std::string file;       // absolute source path, unique within one load()
  std::string directory;  // absolute working directory of the entry
  std::vector<std::string>
      flags;  // include, define and dialect flags, paths absolute, then "-iquote<dir of file>"
  std::vector<std::string> opt_flags;  // optimisation, machine and code-generation flags
  std::string compiler{};              // the entry's compiler as it names it, past a launcher such as ccache
                                       // (never run); empty when unknown
  std::vector<std::string> dropped{};  // words of the command left out as not known to be safe, in order
};

// The database file for `path`: `path` itself when it is a regular file, else "compile_commands.json" in it,
// else in its "build" subdirectory; none when there is none.
std::optional<std::string> find(std::string_view path);

// The C++ units of the database found for `path`, in the order of their first entries. Throws ValueError when
// there is no database ("no compile_commands.json at <path>"), when it is not UTF-8 JSON of the expected
// shape, or when a "command" cannot be split; OSError when it cannot be read.
std::vector<TU> load(std::string_view path);

// The units of a database and the entries it names that are no C++ translation unit.
struct Database {
  std::vector<TU> units;
  std::vector<std::string> other_sources;  // absolute paths of sources of other languages, in entry order
  Database() = default;
  // Implicit: a list of units alone is a database without other sources.
  Database(std::vector<TU> u, std::vector<std::string> others = {})  // NOLINT(google-explicit-constructor)
      : units(std::move(u)), other_sources(std::move(others)) {}
};

// As load, keeping the sources of other languages (a C file, say) that load leaves out; header entries are no
// unit of any language and stay left out.
Database load_database(std::string_view path);

// `flags` with "-iquote<directory>" appended unless "-I<directory>" or "-iquote<directory>" is there: the
// source's own directory serves quoted includes only, as the compiler searches it, so that a project header
// named like a system one (a local "getopt.h") never hides the system header from <getopt.h>.
std::vector<std::string> with_own_include(std::vector<std::string> flags, const std::string& directory);

// The "-std=" flag that spells out the default dialect of an entry's compiler; none when it is not known.
using DialectOf = std::function<std::optional<std::string>(const std::string& compiler)>;

// Every unit's flags with the default dialect of its compiler appended where they name no "-std=": a database
// that records no dialect was built with that compiler's default.
void fill_dialect(std::vector<TU>& units, const DialectOf& dialect_of);

}  // namespace quorvane::adapters::cpp::compile_db
