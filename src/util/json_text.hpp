// The one JSON writer for the byte layouts our files and wires keep: one-line rows with ", " and ": ",
// indent-2 files, pure-ASCII output (lower-case \u escapes, surrogate pairs) and floats in their shortest
// round-trip form; and the one parser, which bounds nesting.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvane::util {

using Json = nlohmann::ordered_json;

// One line, no indentation: {"a": 1, "b": [1, 2]}. No trailing line feed.
std::string json_line(const Json& j);

// Indented by two blanks per level, members one per line; no trailing line feed.
std::string json_indent2(const Json& j);

// The JSON string literal for `s` (quotes included), ASCII only. Invalid UTF-8 bytes become U+FFFD.
std::string json_quote(std::string_view s);

// Shortest text that reads back as `v`, with ".0" on integral values and an exponent outside 1e-4..1e16;
// "null" for NaN and infinities so the output stays valid JSON.
std::string json_float(double v);

// Deepest nesting of arrays and objects that parse_json accepts; the parser recurses once per level.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Parses JSON text; throws JsonParseError (a ValueError) on malformed text, invalid UTF-8 or nesting deeper
// than JSON_MAX_DEPTH (which would otherwise overflow the stack).
Json parse_json(std::string_view text);

// Whether a JSON value counts as set: false, null, 0, 0.0, "", [] and {} do not.
bool json_truthy(const Json& j) noexcept;

}  // namespace quorvane::util
