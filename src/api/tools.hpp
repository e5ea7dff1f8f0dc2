// What the command line needs to know of the C++ adapters without naming them: the rule catalogue, the
// toolchain probes of the setup check, the compilation database, CTest discovery and the daemon's warm-up.
#pragma once

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"

namespace quorvane::api {

// One rule transform of the catalogue.
struct RuleInfo {
  std::string name{};
  std::string rationale{};
};

// The rule catalogue in its order of preference.
std::vector<RuleInfo> rule_catalogue();

// Whether the C++ parser library loads in this process and parses a tiny unit; never throws but Interrupted.
bool has_libclang();

// The sanitizer toolchain as "<compiler> <standard flag>" ("clang++ -std=c++20"); none when none builds.
std::optional<std::string> sanitizer_toolchain();

// The compiler-launcher prefix of every compile ({"ccache"} or none); memoized.
std::vector<std::string> ccache_prefix();

// {"-fuse-ld=<name>"} for the first fast linker that links with `cxx`, else none; memoized.
std::vector<std::string> fast_linker(const std::string& cxx);

// One C++ unit of a compilation database: its absolute source path and its parse flags.
struct DbUnit {
  std::string file{};
  std::vector<std::string> flags{};
  std::string compiler{};  // as the entry names it; empty when unknown
};

// The database file for `path` (itself when a regular file, else compile_commands.json in it or in its build/
// subdirectory); none when there is none. Never throws for a missing path.
std::optional<std::string> find_compile_db(std::string_view path);

// The C++ units of the database found for `path`, in database order. ValueError "no compile_commands.json at
// <path>" when there is none or it does not parse; OSError when it cannot be read. Each unit's flags dropped
// as not known to be safe are named in one line on `notes`.
std::vector<DbUnit> load_compile_db(std::string_view path, std::ostream& notes = std::cerr);

// What CTest discovery found in a build directory; all empty when nothing was found.
struct Discovery {
  std::optional<std::string> test_command{};
  std::optional<std::string> bench_command{};
  std::vector<std::string> bench_argv{};
  std::optional<std::string> build_command{};
};

// Best-effort CTest discovery for `build_dir`, narrowed to the tests of `target_file` when given.
Discovery discover_ctest(const std::string& build_dir, const std::optional<std::string>& target_file);

// The first compile error of `file` as compilers write it ("hot.cpp:5:24: error: expected ';'"), parsed with
// the flags of `build` as a single-file run parses it; none when it parses cleanly or cannot be read.
std::optional<std::string> first_compile_error(const std::string& file,
                                               const std::map<std::string, std::vector<std::string>>& build);

// What a run makes of a unit that the parser refused. When the project's compiler accepts it (-fsyntax-only
// with the flags of `build`), the parser is at fault: `parser_skip` is the unit's skip, naming the parser,
// its version and its first error. Otherwise `error` is the unit's first compile error as compilers write it
// (`reason` when the parse gives none). `compiler` is the database's (empty: unknown): only a C++ compiler of
// a known name, found on PATH, is run; anything else is checked with the compiler the builds use.
struct UnparsedUnit {
  std::optional<engine::Skip> parser_skip{};
  std::string error{};
};
UnparsedUnit judge_unparsed(const std::string& file,
                            const std::map<std::string, std::vector<std::string>>& build,
                            const std::string& compiler, const std::string& reason);

// The skip by which the sensor says that `file` does not compile: it names the file where every other skip
// names a function (a rule's refusal at a site shares its stage). None when the file compiled.
const engine::Skip* compile_error_skip(const std::string& file, const std::vector<engine::Skip>& skips);

// How many free functions `file` defines, the kind of function a run examines; parsed with the flags of
// `build` as a single-file run parses it. None when the file cannot be read: there is then nothing to add.
std::optional<std::size_t> free_function_count(const std::string& file,
                                               const std::map<std::string, std::vector<std::string>>& build);

// Loads what a first request would otherwise pay for: libclang with its include probe (through a growth
// detection on a small unit) and the sanitizer toolchain probe. Errors are the caller's to absorb.
void warm_up();

}  // namespace quorvane::api
