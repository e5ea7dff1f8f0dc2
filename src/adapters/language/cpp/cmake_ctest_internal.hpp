// The steps of CTest discovery, shared with its tests.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "adapters/language/cpp/cmake_ctest.hpp"

namespace quorvane::adapters::cpp::detail {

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
// (type T) only, any other mode every symbol defined or referenced. Empty when nm is missing or fails to
// start. nm runs through `runner`, as in the two below.
SymbolSet nm_symbols(const runtime::ProcessRunner& runner, const std::string& path,
                     std::string_view mode = "all");

// The strong text symbols of the object compiled from `target_file`, found by name ("<base>.o", then
// "<stem>.o") anywhere under `build_dir`; empty when there is no such object.
SymbolSet tu_symbols(const runtime::ProcessRunner& runner, const std::string& build_dir,
                     const std::string& target_file);

// True when the executable `exe` defines or references any of `tu_syms`.
bool exercises(const runtime::ProcessRunner& runner, const std::string& exe, const SymbolSet& tu_syms);

}  // namespace quorvane::adapters::cpp::detail
