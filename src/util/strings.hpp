// Plain string helpers: white space (ASCII and Unicode), splitting, joining, replacing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// White space: ASCII space, \t \n \v \f \r, plus the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, and the separators U+001C-U+001F).
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_ws(std::string_view s);

// Splits on every occurrence of `sep` (keeps empty pieces).
std::vector<std::string> split(std::string_view s, char sep);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace quorvane::util
