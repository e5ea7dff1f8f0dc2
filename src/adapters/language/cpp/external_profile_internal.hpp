// The profile readers, shared with their tests and the micro-profiler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/language/cpp/external_profile.hpp"

namespace quorvane::adapters::cpp::detail {

// Detects the format of a whole profile text and sums the costs per leaf name.
ProfileMap parse_profile(std::string_view text);

// The bare identifier of a symbol: no parameter list, template arguments or qualification; possibly empty.
std::string leaf(std::string_view symbol);

// A whole text as a real number: optional sign, digits with an optional fraction and exponent, or inf,
// infinity or nan in any case; white space around it allowed. None for anything else (hex, "nan(...)").
std::optional<double> read_float(std::string_view text);

}  // namespace quorvane::adapters::cpp::detail
