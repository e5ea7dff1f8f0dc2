// The JSON writer for the documented byte layouts: one-line rows with ", " and ": ", indent-2 files,
// pure-ASCII output (lower-case \u escapes, surrogate pairs) and floats in their shortest round-trip form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Parses JSON text; throws JsonParseError (a ValueError) on malformed text or invalid UTF-8.
Json parse_json(std::string_view text);

// JSON truthiness as a scripting language sees it: false, null, 0, 0.0, "", [] and {} are false.
bool json_truthy(const Json& j) noexcept;

}  // namespace quorvane::util
