// The unified diff a verdict carries from the original source to the variant.
#pragma once

#include <string>

namespace quorvane::engine {

// The unified diff (three lines of context) from `before` to `after`, headed "a/<rel>" and "b/<rel>" with rel
// the path relative to the current directory; empty for equal texts. Applies with `patch -p1`.
std::string verdict_diff(const std::string& path, const std::string& before, const std::string& after);

}  // namespace quorvane::engine
