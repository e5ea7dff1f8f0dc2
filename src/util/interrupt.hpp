// SIGINT as a stop request: a handler sets a flag that every wait polls, and waits raise Interrupted.
#pragma once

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

}  // namespace quorvane
