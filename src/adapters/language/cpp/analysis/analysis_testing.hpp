// Hooks for tests: replacing the facade's loader, and resizing, emptying and reading the unit memo.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/parse_internal.hpp"

namespace quorvane::adapters::cpp::analysis::testing {

// Makes the facade; throws (LibclangUnavailable for a missing libclang) when it cannot.
using FacadeLoader = std::function<std::shared_ptr<Facade>()>;

// Replaces the loader and forgets a loaded facade; returns the previous loader. An empty loader restores the
// libclang one.
FacadeLoader set_facade_loader(FacadeLoader loader);

// Replaces the unit memo's limits (trimming it at once); returns the previous ones.
detail::MemoLimits set_unit_memo_limits(detail::MemoLimits limits);

// Forgets every memoised unit; units held elsewhere stay alive.
void clear_unit_memo();

// Number of memoised units and the sum of their resource usage and of what they keep, in bytes.
std::size_t unit_memo_size();
std::size_t unit_memo_bytes();

}  // namespace quorvane::adapters::cpp::analysis::testing
