// Parameters that a function can write through: the harness compares only a function's result, so a change
// made through such a parameter would go unseen.
#pragma once

#include <clang-c/Index.h>

#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {
// The non-const lvalue reference parameters of the definition `fn`, in order.
std::vector<WrittenParam> written_params_of(CXCursor fn);
}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
