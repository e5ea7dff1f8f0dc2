// Unified diffs that `patch -p1` and `git apply -p1` accept.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// The unified diff turning `before` into `after`, headed "--- <from_name>" / "+++ <to_name>" (no time stamps),
// with `context` unchanged lines around each change. Lines split at line feeds only, as patch does; a last line
// without a line feed is followed by "\ No newline at end of file". Equal texts give the empty text.
std::string unified_diff(std::string_view before, std::string_view after, std::string_view from_name,
                         std::string_view to_name, int context = 3);

}  // namespace quorvane::util
