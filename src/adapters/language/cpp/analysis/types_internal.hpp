// Helpers of the type analysis that the other analyses and the tests reach: finding a function by name and
// the record name aggregate_fields looks for.
#pragma once

#include <clang-c/Index.h>

#include <string>

#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {

// The first cursor of `list` whose spelling is `func`, or the null cursor.
CXCursor find_function(const FunctionList& list, const std::string& func);

// The record name aggregate_fields looks for.
std::string bare_type_name(const std::string& type_name);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
