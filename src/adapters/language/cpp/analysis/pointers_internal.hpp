// Helpers of the pointer analysis that its tests reach.
#pragma once

#include <clang-c/Index.h>

#include <string>
#include <string_view>

namespace quorvane::adapters::cpp::analysis {

namespace detail {

// Drops every "const" and "&" and collapses white space: "const unsigned  long &" -> "unsigned long".
std::string norm(std::string_view t);

// True when the function's tokens hold `pname` immediately followed by "[".
bool subscripted(CXCursor fn, const std::string& pname);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
