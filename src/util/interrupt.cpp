#include "util/interrupt.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "util/interrupt_testing.hpp"

namespace quorvane {

namespace {
std::atomic<bool> g_interrupt{false};
// Nanoseconds of the steady clock at the first signal; 0 while the flag is clear. Lock-free, so that the
// handler may write it.
std::atomic<long long> g_when_ns{0};
// The first signal since the flag was last cleared.
std::atomic<int> g_signal{0};

long long steady_ns() noexcept {
  // CLOCK_MONOTONIC is the steady clock's source and is safe in a signal handler.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The time and the signal first, then the flag: a waiter that sees the flag finds both.
void raise_at(long long ns, int sig) noexcept {
  long long none = 0;
  g_when_ns.compare_exchange_strong(none, ns != 0 ? ns : 1);
  int no_signal = 0;
  g_signal.compare_exchange_strong(no_signal, sig);
  g_interrupt.store(true);
}

void on_stop_request(int sig) {
  const int saved = errno;
  raise_at(steady_ns(), sig);
  errno = saved;
}

// Does nothing: its being there makes the write that passed the limit fail with EFBIG.
void on_file_size_limit(int) {}
}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_request;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking poll returns EINTR and sees the flag
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  struct sigaction fsize {};
  fsize.sa_handler = on_file_size_limit;
  sigemptyset(&fsize.sa_mask);
  fsize.sa_flags = SA_RESTART;
  sigaction(SIGXFSZ, &fsize, nullptr);
}

bool interrupt_requested() noexcept { return g_interrupt.load(); }
void clear_interrupt() noexcept {
  g_interrupt.store(false);
  g_when_ns.store(0);
  g_signal.store(0);
}
void request_interrupt(int sig) noexcept { raise_at(steady_ns(), sig); }
int interrupt_signal() noexcept { return g_interrupt.load() ? g_signal.load() : 0; }

const char* stop_words(int sig) noexcept {
  return sig == SIGTERM ? "terminated" : sig == SIGHUP ? "hang-up" : "interrupted";
}

int stop_exit_code(int sig) noexcept { return 128 + (sig == SIGTERM || sig == SIGHUP ? sig : SIGINT); }

std::optional<std::chrono::steady_clock::time_point> interrupt_time() noexcept {
  if (!g_interrupt.load()) return std::nullopt;
  const long long ns = g_when_ns.load();
  if (ns == 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

namespace testing {
void request_interrupt_at(std::chrono::steady_clock::time_point when) noexcept {
  raise_at(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count(), SIGINT);
}
}  // namespace testing

void check_interrupt() {
  if (g_interrupt.load()) throw Interrupted();
}

}  // namespace quorvane
