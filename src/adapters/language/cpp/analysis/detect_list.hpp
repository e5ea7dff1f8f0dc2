// std::list declarations grown at the back and never used in a list-only call: candidates for a vector.
#pragma once

#include <clang-c/Index.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// Member names that only std::list has (or that a vector does not do cheaply).
inline constexpr std::array<std::string_view, 12> LIST_UNSAFE = {
    "splice",    "merge",      "sort",          "unique",    "reverse", "remove",
    "remove_if", "push_front", "emplace_front", "pop_front", "insert",  "erase"};

// A call whose tokens hold "." followed by a LIST_UNSAFE name.
bool is_list_unsafe_call(const std::vector<std::string>& toks);

// The ListSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::optional<ListSite> list_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
