// Helpers of the command table that the tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "surfaces/help.hpp"

namespace quorvane::surfaces::cli::detail {

// An option's cheat-sheet text: its help without one trailing parenthetical, "%%" shown as "%", stripped.
std::string short_help(std::string_view help);

// The usage block of a page: the styled heading, every non-blank line of `usage` stripped and indented by two
// blanks ("  quorvane <command>" when none is left), then a blank line.
std::string usage_block(std::string_view usage, const help::Deck& deck);

}  // namespace quorvane::surfaces::cli::detail
