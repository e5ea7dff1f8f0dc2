// Running a piece of a test in a forked child, so that a call that would block for ever or exhaust memory
// fails the test instead of hanging or killing the runner.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quorvane::testutil {

// AddressSanitizer reserves terabytes of address space for its shadow: no address-space limit can hold it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool UNDER_ASAN = true;
#else
inline constexpr bool UNDER_ASAN = false;
#endif
#else
inline constexpr bool UNDER_ASAN = false;
#endif

// How a child ended: its exit code, or the signal that killed it (an alarm on time-out).
struct ChildEnd {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string describe() const;
};

// Forks, runs `body` in the child with an address-space limit of `memory_mb` (none under AddressSanitizer)
// and an alarm after `bound`, and exits with what `body` returns (an escaping exception exits 100). Waits for
// the child; its stdout/stderr are inherited.
ChildEnd run_in_child(const std::function<int()>& body, std::chrono::seconds bound = std::chrono::seconds(10),
                      long memory_mb = 1024);

}  // namespace quorvane::testutil
