#include "util/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace quorvane {

namespace {
std::atomic<bool> g_interrupt{false};

void on_sigint(int) { g_interrupt.store(true); }
}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking poll returns EINTR and sees the flag
  sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() noexcept { return g_interrupt.load(); }
void clear_interrupt() noexcept { g_interrupt.store(false); }
void request_interrupt() noexcept { g_interrupt.store(true); }

void check_interrupt() {
  if (g_interrupt.load()) throw Interrupted();
}

}  // namespace quorvane
