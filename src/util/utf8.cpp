/*
 * Validates, repairs, decodes and cuts UTF-8 held as raw bytes. utf8_seq_len holds the rules of
 * well-formedness: validation and repair step through a text by the length it returns, and
 * decode_at relies on such a nonzero length because it checks nothing itself. Counting and cutting
 * only ask whether a byte is a continuation byte (10xxxxxx), so they run on ill-formed text too.
 */
#include "util/utf8.hpp"

#include <algorithm>

#include "util/errors.hpp"

namespace quorvane::util {

std::string_view without_bom(std::string_view s) noexcept {
  return s.starts_with(UTF8_BOM) ? s.substr(UTF8_BOM.size()) : s;
}

std::size_t utf8_seq_len(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size();
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) return 2;
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    // After E0, a second byte below A0 would spell a code point under 0x800, which has a shorter
    // form. The F0 range below does the same for 0x10000, and F4 ends at 8F because 0x10FFFF does.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;  // surrogates
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is 0x20AC.
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void require_utf8(std::string_view s, std::string_view what) {
  if (!is_valid_utf8(s)) throw ValueError(std::string(what) + ": not valid UTF-8");
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_seq_len(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte keeps a valid character that follows the bad one: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t shown = char_count(text);
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

std::string utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte dropped, and it exists because s is longer than max. Cutting 61 E2 82
  // AC to 3 bytes steps back to n = 1 and keeps only "a".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string shortened(std::string_view s, std::size_t width) {
  constexpr std::string_view ELLIPSIS = "...";
  if (s.size() <= width) return std::string(s);
  return utf8_prefix(s, width - std::min(width, ELLIPSIS.size())) + std::string(ELLIPSIS);
}

}  // namespace quorvane::util
