// Numbers to and from text in the C locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::util {

// Parses a whole text as a finite or infinite real (C locale, surrounding white space allowed); none
// otherwise.
std::optional<double> parse_double(std::string_view s) noexcept;

// Parses a whole text as a decimal integer (surrounding white space allowed); none otherwise.
std::optional<long long> parse_int(std::string_view s) noexcept;

// printf-style formatting in the C locale, e.g. format_c("%.1f", x).
std::string format_c(const char* fmt, double v);

// A count with its thousands grouped for people: 1619 gives "1,619".
std::string grouped_number(long long n);

}  // namespace quorvane::util
