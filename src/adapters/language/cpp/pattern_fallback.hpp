// The text-pattern fallbacks for vector growth and std::map declarations, used when the syntax tree finds
// nothing or cannot be had. They read raw text: no comments, literals or scopes are known to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp {

// The first vector declaration of the raw text that is grown and never reserved, or none.
std::optional<GrowthSite> growth_regex(const std::string& source);

// The first std::map declaration of the raw text, or none.
std::optional<MapSite> map_regex(const std::string& source);

// Name of the last function definition header in `head` (a name, its parameter list, qualifiers or a
// constructor's initializer list, then the body's '{'), or none. Keywords (`if`, `switch`) and upper-case
// macro calls (`TEST(...)`) never name a function, nor do the members of an initializer list.
std::optional<std::string> enclosing_func(std::string_view head);

}  // namespace quorvane::adapters::cpp
