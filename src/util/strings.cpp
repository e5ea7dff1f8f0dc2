/*
 * Trims, splits, joins, replaces and lower-cases text without changing its input. The white-space
 * functions step by whole UTF-8 sequences: a length and a decoded code point feed one test, and a
 * result of 0 tells the calling loops that no space is there. Trimming returns views into the
 * caller's buffer, which must outlive them; the other functions return strings of their own.
 */
#include "util/strings.hpp"

#include "util/utf8.hpp"

namespace quorvane::util {

namespace {

bool is_space_cp(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of a white-space sequence starting at i, 0 when none.
std::size_t space_len_at(std::string_view s, std::size_t i) noexcept {
  std::size_t len = utf8_seq_len(s, i);
  if (len == 0) return 0;
  return is_space_cp(decode_at(s, i, len)) ? len : 0;
}

// Length of a white-space sequence ending just before j, 0 when none.
std::size_t space_len_before(std::string_view s, std::size_t j) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= j; ++len) {
    std::size_t i = j - len;
    // Only a sequence that ends exactly at j counts. The first such length decides, so the scan
    // also stops there when the character is not a space.
    if (utf8_seq_len(s, i) == len) return is_space_cp(decode_at(s, i, len)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view lstrip(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = space_len_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) noexcept {
  std::size_t j = s.size();
  while (j > 0) {
    std::size_t len = space_len_before(s, j);
    if (len == 0) break;
    j -= len;
  }
  return s.substr(0, j);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = space_len_at(s, i);
    if (len) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && space_len_at(s, i) == 0) {
      std::size_t l = utf8_seq_len(s, i);
      // An ill-formed byte has length 0; stepping by 1 keeps it in the word and the loop moving.
      i += l ? l : 1;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // There is one piece more than there are separators: "a,,b," gives "a", "", "b" and "", and
    // empty input gives one empty piece.
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `start` each time, and the loop would not advance.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on behind the match, so inserted text is not searched again.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quorvane::util
