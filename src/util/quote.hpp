// The quoted form of a text in messages and reports: single quotes (double quotes when the text holds a
// single quote and no double quote), with backslash escapes for the quote, backslashes and characters that do
// not print, so that a name or a line with control or bidirectional characters cannot disguise itself.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// `text` (UTF-8; an ill-formed byte is escaped as \xNN) in its quoted form.
std::string quoted(std::string_view text);

}  // namespace quorvane::util
