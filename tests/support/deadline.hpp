// Time bounds for tests of waits that end at a deadline: the deadline the code was told, and a margin that a
// loaded machine widens, so a correct run on a busy CI machine still passes.
#pragma once

#include <chrono>

namespace quorvane::testutil {

// What one start-up costs this machine now: the slowest of three starts and reaps of a trivial child.
std::chrono::milliseconds startup_cost();

// The bound for a wait the code was told to end after `told`: the deadline plus `margin`, or plus fifty
// start-ups at the machine's present cost when that is more. Measured when called, after the run.
std::chrono::milliseconds deadline_bound(std::chrono::milliseconds told, std::chrono::milliseconds margin);

}  // namespace quorvane::testutil
