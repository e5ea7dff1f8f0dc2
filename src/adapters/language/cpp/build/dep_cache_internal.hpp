// Helpers of the dependency-checked store, shared with its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adapters::cpp::build::detail {

// The prerequisites of a make-style dependency file, in order (the targets left out).
std::vector<std::string> parse_depfile(std::string_view text);

// Whether `path` (absolute, normalised) lies below one of `dirs` (absolute, normalised).
bool under_any(const std::string& path, const std::vector<std::string>& dirs);

}  // namespace quorvane::adapters::cpp::build::detail
