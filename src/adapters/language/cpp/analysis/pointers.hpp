// Read-only pointer parameters indexed like buffers, each paired with the integer parameter giving its length,
// so that the harness can synthesize f(const T* p, size_t n) inputs.
#pragma once

#include <clang-c/Index.h>

#include <map>
#include <string>
#include <string_view>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// Pointer position -> (element type, length position) for the first in-file definition named `func`; empty
// when nothing qualifies, the function is not defined or the source cannot be parsed.
std::map<int, PointerLength> pointer_length_pairs(const std::string& source, const std::string& func);

namespace detail {

// Drops every "const" and "&" and collapses white space: "const unsigned  long &" -> "unsigned long".
std::string norm(std::string_view t);

// True when the function's tokens hold `pname` immediately followed by "[".
bool subscripted(CXCursor fn, const std::string& pname);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
