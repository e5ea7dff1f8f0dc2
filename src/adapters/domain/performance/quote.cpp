/*
 * Turns UTF-8 text into one quoted literal in a single pass over its bytes. ASCII bytes are
 * handled case by case; longer sequences are decoded, then copied whole if they print and escaped
 * by code point if not.
 */
#include "adapters/domain/performance/quote.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace quorvane::adapters::performance {

namespace {

// Code points beyond ASCII that do not print: controls, separators other than the space, format characters,
// private use and non-characters.
bool printable_beyond_ascii(char32_t c) {
  // The first bound also takes in the C1 controls and the no-break space; 0xAD is the soft hyphen.
  if (c <= 0xA0 || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F))
    return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // Surrogates and private use are adjacent, so one range covers both. The mask finds the last two
  // code points of a plane, such as U+1FFFE.
  if ((c >= 0xD800 && c <= 0xF8FF) || (c & 0xFFFE) == 0xFFFE || c >= 0xF0000) return false;
  return true;
}

void escape(std::string& out, char32_t c) {
  // The longest form, \U with eight digits, needs 11 bytes with its terminator.
  char buf[16];
  if (c <= 0xFF) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

}  // namespace

std::string quoted(std::string_view s) {
  const char q =
      (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b);
      // Only the quote in use is escaped; the other kind stands as it is.
      if (c == '\\' || c == q) {
        out += '\\';
        out += c;
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        escape(out, b);
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    std::size_t len = util::utf8_seq_len(s, i);
    // Stepping a single byte past an ill-formed one lets a valid sequence right after it still be
    // decoded.
    if (len == 0) {
      escape(out, b);
      ++i;
      continue;
    }
    char32_t cp = util::decode_at(s, i, len);
    if (printable_beyond_ascii(cp)) {
      out.append(s.substr(i, len));
    } else {
      escape(out, cp);
    }
    i += len;
  }
  out += q;
  return out;
}

}  // namespace quorvane::adapters::performance
