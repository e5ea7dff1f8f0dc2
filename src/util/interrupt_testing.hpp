// Test hook of the stop flag: a stop whose signal arrived at a chosen moment. Not for production callers.
#pragma once

#include <chrono>

namespace quorvane::testing {

// Sets the flag as a SIGINT at `when` would have (a waiter that noticed it late).
void request_interrupt_at(std::chrono::steady_clock::time_point when) noexcept;

}  // namespace quorvane::testing
