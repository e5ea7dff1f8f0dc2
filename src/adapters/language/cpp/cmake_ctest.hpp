// CTest discovery: a CMake build directory turned into ready-made test, build and benchmark commands, with the
// tests optionally narrowed to those whose executables touch the functions of one translation unit.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adapters::cpp {

// What discovery found; a default-constructed record means nothing was found.
struct Discovered {
  std::optional<std::string> test_command;   // rebuild, then run the chosen correctness tests (POSIX shell)
  std::optional<std::string> bench_command;  // never set by discovery
  std::vector<std::string> bench_argv;       // the chosen benchmark test's command, executable first
  std::optional<std::string> build_command;  // the rebuild command; set exactly when a benchmark was chosen
  std::vector<std::string> tests;            // every listed test, in listing order
  bool targeted = false;                     // the pool was narrowed to the tests exercising the target unit
  std::vector<std::string> targeted_tests;   // the pool's names, in listing order

  bool operator==(const Discovered&) const = default;
};

// Lists the tests of `build_dir` with ctest and derives the commands; narrows them by symbols when
// `target_file` is given. Best-effort: missing tools, a failed or unreadable listing and an empty suite all give
// an empty Discovered. Prints nothing; raises only Interrupted.
Discovered discover_ctest(const std::string& build_dir, const std::optional<std::string>& target_file = std::nullopt);

namespace detail {

// A set of symbol names exactly as nm prints them (mangled).
using SymbolSet = std::set<std::string>;

// True when the lower-cased name contains "bench" or "perf".
bool is_bench(std::string_view name);

// `text` with a backslash before every character a CMake regular expression might read specially.
std::string regex_escape(std::string_view text);

// The build directory as it is written into a shell command: "./" in front when it starts with "-" (so that
// no tool reads it as an option), then quoted for a POSIX shell.
std::string shell_dir(std::string_view build_dir);

// The symbols of an object file or executable from `nm -P`: mode "strong_text" keeps the global text symbols
// (type T) only, any other mode every symbol defined or referenced. Empty when nm is missing or fails to start.
SymbolSet nm_symbols(const std::string& path, std::string_view mode = "all");

// The strong text symbols of the object compiled from `target_file`, found by name ("<base>.o", then
// "<stem>.o") anywhere under `build_dir`; empty when there is no such object.
SymbolSet tu_symbols(const std::string& build_dir, const std::string& target_file);

// True when the executable `exe` defines or references any of `tu_syms`.
bool exercises(const std::string& exe, const SymbolSet& tu_syms);

}  // namespace detail

}  // namespace quorvane::adapters::cpp
