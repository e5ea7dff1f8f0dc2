// SIGINT, SIGTERM and SIGHUP as a stop request: a handler sets a flag that every wait polls, and waits raise
// Interrupted, so that children are ended and temporary folders removed whichever of them arrived.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>

#include "util/errors.hpp"

namespace quorvane {

// SIGINT, SIGTERM and SIGHUP: the handler sets a flag that waits poll; install once per process. Also makes
// SIGXFSZ harmless, so that a write past the file-size limit fails with EFBIG and is reported, instead of
// ending the process without a word. Handlers, unlike ignored signals, do not pass to the programs we start.
void install_interrupt_handler();
bool interrupt_requested() noexcept;
void clear_interrupt() noexcept;
// Throws Interrupted when the flag is set.
void check_interrupt();
// Sets the flag as the signal `sig` would (for tests and for callers that forward a stop).
void request_interrupt(int sig = SIGINT) noexcept;
// The signal that set the flag (SIGINT, SIGTERM or SIGHUP); 0 while it is clear.
int interrupt_signal() noexcept;
// How a stop by `sig` is told: "interrupted" (SIGINT and anything else), "terminated" (SIGTERM), "hang-up"
// (SIGHUP); and the shell's exit code for it, 128 + the signal (130, 143, 129).
const char* stop_words(int sig) noexcept;
int stop_exit_code(int sig) noexcept;

// When the flag was set (the first signal since it was last cleared), by the steady clock; none while it is
// clear. A wait bounded "after the signal" counts from here, not from when it noticed the flag.
std::optional<std::chrono::steady_clock::time_point> interrupt_time() noexcept;

}  // namespace quorvane
