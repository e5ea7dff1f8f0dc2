// Parameters that a function can write through: the harness compares only a function's result, so a change
// made through such a parameter would go unseen.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// How the body of the first in-file definition named `func` changes its parameter `param` so that it could
// not be a const reference ("calls the non-const member 'erase' on 'a'"); none when the body only reads it,
// or when there is no such definition. A failed parse throws ParseFailure.
std::optional<std::string> param_change_reason(const std::string& source, const std::string& func,
                                               const std::string& param, const ParseFlags& flags);

namespace detail {
// The non-const lvalue reference parameters of the definition `fn`, in order.
std::vector<WrittenParam> written_params_of(CXCursor fn);
}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
