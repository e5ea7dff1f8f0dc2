// Unified diffs that `patch -p1` and `git apply -p1` accept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::util {

// The unified diff turning `before` into `after`, headed "--- <from_name>" / "+++ <to_name>" (no time
// stamps), with `context` unchanged lines around each change. Lines split at line feeds only, as patch does;
// a last line without a line feed is followed by "\ No newline at end of file". Equal texts give the empty
// text.
std::string unified_diff(std::string_view before, std::string_view after, std::string_view from_name,
                         std::string_view to_name, int context = 3);

// Whether `path` can head a diff: a control character (a line break above all) would write header lines of
// its own, so such a path gets no diff.
bool diff_safe_path(std::string_view path);

// The lines of `s` as a diff reads them: split after each line feed, which each keeps; a last line without
// one is a line too.
std::vector<std::string_view> diff_lines_of(std::string_view s);

// The lines of `a` and `b` that the same line diff keeps unchanged, as index pairs (i, j) with a[i] == b[j],
// increasing on both sides. Unique lines anchor the alignment and the rest is a shortest edit script, so the
// pairs are a longest common subsequence whenever the common lines are unique on both sides.
std::vector<std::pair<std::size_t, std::size_t>> matching_lines(const std::vector<std::string_view>& a,
                                                                const std::vector<std::string_view>& b);

}  // namespace quorvane::util
