// Record-typed parameters passed by value, with their const-reference replacements.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The ByValSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::vector<ByValSite> byval_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
