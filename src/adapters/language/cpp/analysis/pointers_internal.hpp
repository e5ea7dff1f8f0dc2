// Helpers of the pointer analysis that its tests and the other questions on one function reach.
#pragma once

#include <clang-c/Index.h>

#include <map>
#include <string>
#include <string_view>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {

// Drops every "const" and "&" and collapses white space: "const unsigned  long &" -> "unsigned long".
std::string norm(std::string_view t);

// True when the function's tokens hold `pname` immediately followed by "[".
bool subscripted(CXCursor fn, const std::string& pname);

// pointer_length_pairs of the definition `fn`.
std::map<int, PointerLength> pointer_lengths_of(CXCursor fn);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
