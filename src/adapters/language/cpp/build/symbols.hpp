// What a built program reaches outside itself: the names it takes from shared libraries. A rewrite that
// reaches something new (a socket, a file, the environment, a process) is refused before it ever runs,
// unless the name is pure library code that an optimization may need (allocation, memory and string
// routines, <cmath>, the C++ runtime's exception and guard support, libstdc++ container code).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::adapters::cpp::build {

// The dynamic symbols of the linked program at `binary`, version suffixes removed; none when nm cannot read
// it. Remembered per file on disk (device, inode, size, modification time) for the most recent programs.
std::optional<std::set<std::string>> imported_symbols(const std::string& binary);

// Whether the symbol `name` (as the linker spells it, mangled or C) is pure library code.
bool pure_library_symbol(std::string_view name);

// The demangled form of `name`, or `name` itself when it is no C++ name.
std::string demangle(const std::string& name);

// Why the program at `variant` may not run: the first symbol it takes that `original` does not and that is
// no pure library code ("the rewrite calls 'connect', which the original does not"), or a failure to read
// either program's symbols. None when it adds nothing else.
std::optional<std::string> new_symbol_refusal(const std::string& original, const std::string& variant);

}  // namespace quorvane::adapters::cpp::build
