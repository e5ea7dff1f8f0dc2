// Universal newlines and line splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// CR LF and lone CR become LF.
std::string universal_newlines(std::string_view s);

// Splits into lines at LF; a final LF does not start another line.
std::vector<std::string> split_lines(std::string_view s);

}  // namespace quorvane::util
