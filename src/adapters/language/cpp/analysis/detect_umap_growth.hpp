// Unordered-map growth: a std::unordered_map filled by insert, emplace or subscript in a loop with a
// bound, without a reserve call.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// `var` is directly followed by "[" somewhere in `toks`.
bool has_subscript(const std::vector<std::string>& toks, std::string_view var);

// The GrowthSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::optional<GrowthSite> umap_growth_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
