// What the user's code reaches outside itself: the undefined symbols of the file's object, compiled alone
// with the unit's flags and without the harness. A rewrite that reaches something new (a socket, a file, the
// environment, a clock, a signal) is refused before it ever runs, unless the name is on the list of pure
// library functions (pure_library.hpp), by exact name.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"

namespace quorvane::adapters::cpp::build {

// The dynamic symbols of the linked program at `binary`, version suffixes removed; none when nm cannot read
// it. Remembered per file on disk (device, inode, size, modification time) for the most recent programs.
std::optional<std::set<std::string>> imported_symbols(const std::string& binary);

// Whether the symbol `name` (as the linker spells it, mangled or C) is pure library code.
bool pure_library_symbol(std::string_view name);

// The demangled form of `name`, or `name` itself when it is no C++ name.
std::string demangle(const std::string& name);

// The undefined symbols of the object file at `object`, nm run through `runner`; none when nm cannot read it.
std::optional<std::set<std::string>> undefined_symbols(const runtime::ProcessRunner& runner,
                                                       const std::string& object);

// The two texts of the user's file, compiled each on its own into an object.
struct UnitObjects {
  std::string original;
  std::string rewritten;
  std::string file;                // the file's path: its directory is searched for quoted includes
  std::vector<std::string> flags;  // the unit's flags: dialect, target, -D, -I
  std::string workdir;
  std::string cxx = default_cxx();              // g++ where clang++ is missing, as the harness builds
  int timeout_sec = DEFAULT_BUILD_TIMEOUT_SEC;  // CPU bound of each compile
  // The rewritten function and the flags its file is parsed with: when named, what it reaches in the
  // compiled unit is judged too (call_graph.hpp).
  std::string func;
  std::vector<std::string> parse_flags;
};

// Why the rewrite may not run: the first undefined symbol of the rewritten file's object that the
// original's object does not have and that is not on the list of pure library functions ("the rewrite calls
// 'signal', which the original does not and which is not on the list of pure library functions"), or a
// failure to build either object or read its symbols; then, for a named function, what call_graph_refusal
// finds. None when it adds nothing else. The compiler and nm run through `runner`.
std::optional<std::string> new_symbol_refusal(const runtime::ProcessRunner& runner, const UnitObjects& unit);

}  // namespace quorvane::adapters::cpp::build
