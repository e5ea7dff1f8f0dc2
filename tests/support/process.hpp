// Waiting on processes the tests started indirectly.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace quorvane::testutil {

// True once `pid` has gone, or is only a zombie waiting for its new parent to reap it, within `bound`.
bool gone_within(pid_t pid, std::chrono::milliseconds bound);

}  // namespace quorvane::testutil
