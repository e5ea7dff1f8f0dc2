// std::map declarations, however the type is spelled: candidates for a hash map.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The MapSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::optional<MapSite> map_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
