// Text helpers: strict UTF-8, universal newlines, white space as the documents mean it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Throws ValueError naming `what` when `s` is not valid UTF-8.
void require_utf8(std::string_view s, std::string_view what);

// Replaces every ill-formed sequence with U+FFFD, as a lenient decoder does.
std::string replace_invalid_utf8(std::string_view s);

// CR LF and lone CR become LF.
std::string universal_newlines(std::string_view s);

// Reads a whole file as bytes; throws OSError when it cannot be opened or read.
std::string read_bytes(const std::filesystem::path& p);

// Reads a whole file strictly as UTF-8 (ValueError otherwise) with universal newlines.
std::string read_text(const std::filesystem::path& p);

// Number of code points (for padding and shown counts only; offsets are bytes).
std::size_t char_count(std::string_view s) noexcept;

// White space: ASCII space, \t \n \v \f \r, plus the Unicode space characters a str.strip() removes.
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_ws(std::string_view s);

// Splits on every occurrence of `sep` (keeps empty pieces).
std::vector<std::string> split(std::string_view s, char sep);

// Splits into lines at LF; a final LF does not start another line.
std::vector<std::string> split_lines(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

// Parses a whole text as a finite or infinite real (C locale, surrounding white space allowed); none otherwise.
std::optional<double> parse_double(std::string_view s) noexcept;

// Parses a whole text as a decimal integer (surrounding white space allowed); none otherwise.
std::optional<long long> parse_int(std::string_view s) noexcept;

// printf-style formatting in the C locale, e.g. format_c("%.1f", x).
std::string format_c(const char* fmt, double v);

}  // namespace quorvane::util
