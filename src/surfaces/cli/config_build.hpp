// The run configuration of one analyze or optimize command: the configuration files, the options, CTest
// discovery, the credential fallbacks from the environment and the inline --config overrides, in that order.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "api/tools.hpp"
#include "engine/config.hpp"
#include "surfaces/cli/parser.hpp"

namespace quorvane::surfaces::cli {

// CTest discovery: (build directory, target file) to what was found.
using Discover =
    std::function<api::Discovery(const std::string& build_dir, const std::optional<std::string>& target)>;

// The Config for `args`, with `discover` asked what a --ctest-dir holds. Writes at most the missing-key
// warning, the credential warnings, the lines of the project-file settings it did not take and, when
// isolation is off, one line saying so, to `err`. ValueError for a bad --config item, a missing --config-file
// or a bad file; OSError for an unreadable one.
engine::Config build_config(const ParsedArgs& args, std::ostream& err,
                            const Discover& discover = api::discover_ctest);

// Refuses, with a ValueError naming the options or the allowed range, options that contradict each other or
// hold a value no run can mean. Reads nothing and starts no work, so it runs before anything else.
void check_options(const ParsedArgs& args);

// `text` between single quotes with backslash escapes (between double quotes when it holds a single quote
// and no double quote), as the override messages show an item or key.
std::string quoted(std::string_view text);
// The same for a std::string, so that argument-dependent lookup cannot pick std::quoted instead.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

}  // namespace quorvane::surfaces::cli
