// Strict UTF-8: validation, lenient repair and code-point access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::util {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// The UTF-8 byte-order mark some editors write as a file's first bytes ("UTF-8 with signature").
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// `s` without a leading byte-order mark: the text a program built from the file must see, since the mark
// is one only at the very start of a file and a stray character anywhere else.
std::string_view without_bom(std::string_view s) noexcept;

// Throws ValueError naming `what` when `s` is not valid UTF-8.
void require_utf8(std::string_view s, std::string_view what);

// Replaces every ill-formed sequence with U+FFFD, as a lenient decoder does.
std::string replace_invalid_utf8(std::string_view s);

// Number of code points (for padding and shown counts only; offsets are bytes).
std::size_t char_count(std::string_view s) noexcept;

// `text` padded with blanks to `width` code points (a column of a text table); a longer text is not cut.
std::string pad_right(std::string_view text, std::size_t width);

// `s` cut to at most `max` bytes, not inside a UTF-8 sequence.
std::string utf8_prefix(std::string_view s, std::size_t max);

// `s` as it is when it has at most `width` bytes (at least 3), else its start cut as utf8_prefix cuts it and
// "...", `width` bytes at most: a long text shown at a readable width.
std::string shortened(std::string_view s, std::size_t width);

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) noexcept;

// The code point of the well-formed sequence of length `len` at s[i].
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept;

}  // namespace quorvane::util
