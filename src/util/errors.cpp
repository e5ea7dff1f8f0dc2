#include "util/errors.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>

namespace quorvane {

namespace {
std::atomic<bool> g_interrupt{false};

void on_sigint(int) { g_interrupt.store(true); }
}  // namespace

const char* type_name_of(const std::exception& e) noexcept {
  if (auto* q = dynamic_cast<const Error*>(&e)) return q->type_name();
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
      dynamic_cast<const std::domain_error*>(&e))
    return "ValueError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "RuntimeError";
}

std::string describe(const std::exception& e) { return std::string(type_name_of(e)) + ": " + e.what(); }

void throw_errno(const std::string& what) {
  int err = errno;
  throw OSError(what + ": " + std::strerror(err), err);
}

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
