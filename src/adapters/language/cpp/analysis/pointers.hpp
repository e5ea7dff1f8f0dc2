// Read-only pointer parameters indexed like buffers, each paired with the integer parameter giving its
// length, so that the harness can synthesize f(const T* p, size_t n) inputs.
#pragma once

#include <map>
#include <string>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// Pointer position -> (element type, length position) for the first in-file definition named `func`; empty
// when nothing qualifies, the function is not defined or the source cannot be parsed.
std::map<int, PointerLength> pointer_length_pairs(const std::string& source, const std::string& func,
                                                  const ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::analysis
