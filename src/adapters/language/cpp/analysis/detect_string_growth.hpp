// String growth: a std::string declared in a function and grown by append, push_back or += in one of
// its loops without a reserve call.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// A std::string however it is spelled (a basic_string of char; not const, not a reference).
bool is_string(CXType t);
// Some CallExpr or CompoundAssignOperator among `cursors` is `var += ...`.
bool has_plus_assign(const std::vector<CXCursor>& cursors, std::string_view var);

// The GrowthSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::optional<GrowthSite> string_growth_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
