// Parameters that a function can write through: the harness compares only a function's result, so a change
// made through such a parameter would go unseen.
#pragma once

#include <clang-c/Index.h>

#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// The non-const lvalue reference parameters of the first in-file definition named `func`, in order; empty
// when there is none or the function is not defined. A failed parse throws, as signature() does.
std::vector<WrittenParam> written_params(const std::string& source, const std::string& func,
                                         const ParseFlags& flags = {});

namespace detail {
// written_params of the definition `fn`.
std::vector<WrittenParam> written_params_of(CXCursor fn);
}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
