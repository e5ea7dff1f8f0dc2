// Helpers of the command table that the tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::surfaces::cli::detail {

// An option's cheat-sheet text: its help without one trailing parenthetical, "%%" shown as "%", stripped.
std::string short_help(std::string_view help);

}  // namespace quorvane::surfaces::cli::detail
