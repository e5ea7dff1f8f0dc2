// Programs that open with the same system includes (every harness program opens with the prelude's) and build
// with one compiler and one set of options read those headers from one precompiled header in the cache root,
// instead of parsing them again at every build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// Whether `flag` is of a kind that a precompiled header of system includes is built with as well, and that
// the compiler checks when it loads one or that leaves the header's reading alone: the dialect, macros,
// warnings, optimisation, target, sanitizer and other code options.
bool head_flag_kind(std::string_view flag);

// Whether `line` is exactly "#include <name>", the name of letters, digits and "_./+-".
bool system_include_line(std::string_view line);

// The opening "#include <name>" lines of `source` (blank lines between them), after any #line directive,
// comment and blank lines before them; empty when the source opens with anything else.
std::string include_head(std::string_view source);

// The flags a precompiled header of system includes is built with for a program built with `flags`: all but
// the quote-include directories, which only "..." includes search, and "-x c++". None when a flag is outside
// the kinds the compiler checks against the header or that leave its reading alone (dialect, macros,
// warnings, optimisation, target and sanitizer options), or names a directory that <...> includes search.
std::optional<std::vector<std::string>> head_flags(const std::vector<std::string>& flags);

// The flags that make a compile of a program opening with `head` load its precompiled header:
// "-include <header>", the precompiled form beside it, made through `runner` with `opts` on the first
// request. None when the head is empty, the flags are not head_flags() ones, or the header cannot be made.
std::vector<std::string> head_include(const runtime::ProcessRunner& runner, const std::string& cxx,
                                      const std::vector<std::string>& flags, std::string_view source,
                                      const runtime::RunOptions& opts);

// Forgets the precompiled form of the header that `include` (what head_include returned) loads and removes
// it, so that the next build of its head makes it again: for one that no longer loads.
void drop_head(const std::vector<std::string>& include);

}  // namespace quorvane::adapters::cpp::build
