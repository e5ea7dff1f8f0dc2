// The quoted form of a text in reasons and divergence reports: single quotes (double quotes when the text
// holds a single quote and no double quote), with backslash escapes for the quote, backslashes and characters
// that do not print.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::adapters::performance {

// `s` (UTF-8; an ill-formed byte is escaped as \xNN) in its quoted form.
std::string quoted(std::string_view s);

}  // namespace quorvane::adapters::performance
