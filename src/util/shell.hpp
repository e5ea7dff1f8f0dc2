// POSIX shell word splitting and quoting, for command lines that a user or a build system wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// Splits `line` into words as a POSIX shell would, without expansions: blanks separate words, single quotes
// are literal, inside double quotes a backslash escapes only '"' and '\', outside quotes it takes the next
// character literally, touching pieces form one word, "#" is ordinary. Throws ValueError on an unclosed quote
// or a trailing lone backslash.
std::vector<std::string> shell_split(std::string_view line);

// `word` quoted so that a POSIX shell reads it back as exactly one word: unchanged when it holds only
// characters that need no quoting, else wrapped in single quotes ("''" for the empty word).
std::string shell_quote(std::string_view word);

}  // namespace quorvane::util
