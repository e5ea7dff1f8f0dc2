// What concurrent calls of one function can share besides their arguments' values: the question that
// decides whether a rewrite is also run on many threads at once under ThreadSanitizer.
#pragma once

#include <optional>
#include <string>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// Why concurrent calls of the first in-file definition named `func` may touch the same memory: a static or
// thread-local variable that is not const, a non-const global, atomics, a cast that drops const or
// reinterprets memory, a mutable member, or a call to a function whose body is not in the file; looked for
// in its own body and in every function or class of the file or of a project header (not a system one) it
// refers to, followed transitively. Absent when there is none or `func` is not defined. A failed parse
// throws.
std::optional<std::string> shared_state_reason(const std::string& source, const std::string& func,
                                               const ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::analysis
