// Where else the unit declares a function: a declaration without a body, in the file or a header it
// includes, that other units may be compiled against.
#pragma once

#include <optional>
#include <string>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// "in.cpp:3" or "include/f.hpp:12": the first declaration, other than the in-file definition of `func`, of
// the same function (same name, scope and parameters); absent when there is none. A failed parse throws.
std::optional<std::string> other_declaration(const std::string& source, const std::string& func,
                                             const ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::analysis
