// Vector growth: a std::vector declared in a function and grown by push_back or emplace_back in one of
// its loops without a reserve call.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The GrowthSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::optional<GrowthSite> growth_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
