// Helpers of the project archive, shared with its tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/build/archive.hpp"

namespace quorvane::adapters::cpp::build::detail {

// A unit's flags, then "-std=c++20" unless a dialect is given, then "-O2".
std::vector<std::string> obj_flags(const std::vector<std::string>& tu_flags);

// The cached object of `source_path` built with `flags`; none when the source cannot be read or does not
// compile. The entry is keyed on the source bytes, the flags and the compiler's identity, and is a miss once
// a header it read has changed. The compiler runs through `runner`.
std::optional<std::string> compile_object(const runtime::ProcessRunner& runner,
                                          const std::string& source_path,
                                          const std::vector<std::string>& flags);

// Renames the finished `tmp` to `final`; `final` once it is there, none (and `tmp` removed) otherwise.
std::optional<std::string> atomic_store(const std::string& tmp, const std::string& final);

}  // namespace quorvane::adapters::cpp::build::detail
