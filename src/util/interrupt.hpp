// SIGINT as a stop request: a handler sets a flag that every wait polls, and waits raise Interrupted.
#pragma once

#include <chrono>
#include <optional>

#include "util/errors.hpp"

namespace quorvane {

// SIGINT: the handler sets a flag that waits poll; install once per process.
void install_interrupt_handler();
bool interrupt_requested() noexcept;
void clear_interrupt() noexcept;
// Throws Interrupted when the flag is set.
void check_interrupt();
// Sets the flag as SIGINT would (for tests and for callers that forward a stop).
void request_interrupt() noexcept;
// When the flag was set (the first signal since it was last cleared), by the steady clock; none while it is
// clear. A wait bounded "after the signal" counts from here, not from when it noticed the flag.
std::optional<std::chrono::steady_clock::time_point> interrupt_time() noexcept;

}  // namespace quorvane
