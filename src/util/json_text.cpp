/*
 * Turns a Json value into ASCII text and text back into a Json value. Writing starts in json_line
 * or json_indent2, which differ only in the indent they hand to write_value; that recurses through
 * arrays and objects, appends to one string owned by the caller, and passes strings and keys to
 * append_quoted and reals to json_float. Reading goes through parse_json, which checks the
 * encoding, then the nesting, and only then runs the library's parser. No state is kept between
 * calls.
 */
#include "util/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/errors.hpp"
#include "util/utf8.hpp"

namespace quorvane::util {

namespace {

// Writes one UTF-16 unit as a six-character escape. Only the low 16 bits of `v` are used, so a
// code point above 0xFFFF has to be split into a surrogate pair first.
void append_u(std::string& out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char buf[6] = {'\\', 'u', HEX[(v >> 12) & 15], HEX[(v >> 8) & 15], HEX[(v >> 4) & 15], HEX[v & 15]};
  out.append(buf, sizeof buf);
}

// Declared ahead because write_value calls it for strings and keys, while its body stands further
// down.
void append_quoted(std::string& out, std::string_view raw);

void write_value(std::string& out, const Json& j, int indent, int depth);

void newline_indent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// An `indent` of 0 selects the one-line layout. `depth` is the level of the value itself: its
// elements are written at depth + 1 and its closing bracket at `depth`. The call recurses once per
// level, with no limit of its own on a Json value built in memory.
void write_value(std::string& out, const Json& j, int indent, int depth) {
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += json_float(j.get<double>());
      return;
    case Json::value_t::string:
      append_quoted(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& el : j) {
        // With indentation a line feed follows the comma, so the blank is left out and no line
        // ends in white space.
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline_indent(out, indent, depth + 1);
        write_value(out, el, indent, depth + 1);
      }
      if (indent) newline_indent(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline_indent(out, indent, depth + 1);
        append_quoted(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent) newline_indent(out, indent, depth);
      out += '}';
      return;
    }
    // Neither kind has a JSON spelling; null keeps the surrounding document valid.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// Refuses nesting deeper than JSON_MAX_DEPTH before the recursive parser sees the text: brackets are counted
// outside strings, in one pass.
void check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string. A
      // backslash at the very end moves `i` past the size, which simply ends the loop.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Level 512 still passes and level 513 throws, whether or not the brackets are ever closed.
      if (++depth > JSON_MAX_DEPTH)
        throw JsonParseError("nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not wrap the unsigned depth round to a huge value. Mismatched
      // brackets are not judged here; the parser rejects them.
      --depth;
    }
  }
}

// The decoding below reads continuation bytes without a bounds check, so it relies on `s` being
// valid UTF-8. `fixed` holds the repaired copy that `s` then points into and must live as long as
// `s`; valid input is not copied.
void append_quoted(std::string& out, std::string_view raw) {
  std::string fixed;
  std::string_view s = raw;
  if (!is_valid_utf8(raw)) {
    fixed = replace_invalid_utf8(raw);
    s = fixed;
  }
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run that needs no escape is copied whole.
    std::size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      // DEL (0x7F) stops the run along with the non-ASCII bytes, since it is escaped too.
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_u(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
    char32_t cp;
    if (len == 2)
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    else if (len == 3)
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    else
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    // Beyond 16 bits a surrogate pair is needed: 0x1F600 leaves v = 0xF600, whose top ten bits
    // give d83d and low ten bits de00.
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u(out, cp);
    }
    i += len;
  }
  out += '"';
}

}  // namespace

std::string json_quote(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 2);
  append_quoted(out, raw);
  return out;
}

std::string json_float(double v) {
  if (!std::isfinite(v)) return "null";
  // Both zeros compare equal to 0, so the sign bit is asked in order to keep -0.0 apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out positionally or with a two-digit exponent.
  char buf[64];
  // Without a precision argument to_chars picks the fewest digits that read back as `v`, at most
  // 17, so the buffer has ample room.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // The significant digits without the point: 1234.5 arrives as 1.2345e+03 and leaves "12345" with
  // exp 3.
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    // 0.00015 has digits "15" and exp -4, so three zeros go between "0." and the digits.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      // All digits lie before the point: 1200 has digits "12" and exp 3, so two zeros are added,
      // then ".0" to keep it a real when read back.
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "12345" with exp 3 splits after four of them into
      // 1234.5.
      out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp) + 1);
    }
  } else {
    // A single digit takes no point, so 1e16 becomes 1e+16, while 1.5e-7 becomes 1.5e-07.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

std::string json_line(const Json& j) {
  std::string out;
  write_value(out, j, 0, 0);
  return out;
}

std::string json_indent2(const Json& j) {
  std::string out;
  write_value(out, j, 2, 0);
  return out;
}

Json parse_json(std::string_view text) {
  // Checked first, so that bad bytes are reported as such and not as a syntax error by the parser.
  if (!is_valid_utf8(text)) throw JsonParseError("not valid UTF-8");
  check_depth(text);
  // Only the library's own exceptions are translated; others, such as std::bad_alloc, pass through
  // unchanged.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonParseError(e.what());
  }
}

bool json_truthy(const Json& j) noexcept {
  switch (j.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from 0.0 and so counts as set.
      return j.get<double>() != 0.0;
    case Json::value_t::string:
      // Only emptiness counts: the strings "0" and "false" are set.
      return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !j.empty();
    default:
      return false;
  }
}

}  // namespace quorvane::util
