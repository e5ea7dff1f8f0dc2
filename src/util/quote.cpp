#include "util/quote.hpp"

#include "util/utf8.hpp"

namespace quorvane::util {

namespace {

// Code points that a message must not show raw: controls, separators other than the space, format
// characters (the bidirectional overrides among them), private use and the non-characters. Unassigned code
// points are not known here and are shown as they are.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x8e2 || c == 0x180e)
    return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
      (c >= 0x205f && c <= 0x206f) || c == 0x3000)
    return false;
  if ((c >= 0xe000 && c <= 0xf8ff) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || (c & 0xfffe) == 0xfffe)
    return false;
  if (c == 0x110bd || c == 0x110cd || (c >= 0x13430 && c <= 0x1343f) || (c >= 0x1bca0 && c <= 0x1bca3) ||
      (c >= 0x1d173 && c <= 0x1d17a) || c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f) || c >= 0xf0000)
    return false;
  return true;
}

void hex_escape(std::string& out, char prefix, unsigned long value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xf];
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_seq_len(text, i);
    if (len == 0) {
      // A byte that is not UTF-8 is shown by its value.
      hex_escape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    char32_t c = decode_at(text, i, len);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!printable(c)) {
      if (c < 0x100)
        hex_escape(out, 'x', c, 2);
      else if (c < 0x10000)
        hex_escape(out, 'u', c, 4);
      else
        hex_escape(out, 'U', c, 8);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

}  // namespace quorvane::util
