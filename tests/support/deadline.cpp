/*
 * Times real child processes to turn a told deadline into a bound that grows with the machine's
 * current load.
 */
#include "support/deadline.hpp"

#include <algorithm>

#include "util/proc.hpp"

namespace quorvane::testutil {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds startup_cost() {
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    util::SpawnOptions opts;
    opts.timeout = std::chrono::seconds(60);
    util::run_process({"/bin/true"}, opts);
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
  }
  return worst;
}

std::chrono::milliseconds deadline_bound(std::chrono::milliseconds told, std::chrono::milliseconds margin) {
  // With a 4 s margin, start-ups decide once the slowest takes over 80 ms: at 100 ms, a told 1 s
  // gives 6 s.
  return told + std::max(margin, 50 * startup_cost());
}

}  // namespace quorvane::testutil
