#include "child.hpp"  // same directory: the support library itself only sees its own folder

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quorvane::testutil {

std::string ChildEnd::describe() const {
  if (exit_code >= 0) return "exit " + std::to_string(exit_code);
  return "signal " + std::to_string(signal) + (signal == SIGALRM ? " (timed out)" : "");
}

ChildEnd run_in_child(const std::function<int()>& body, std::chrono::seconds bound, long memory_mb) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // AddressSanitizer reserves terabytes of address space for its shadow and cannot run under an
    // address-space limit; there the alarm alone bounds the child.
    if (!UNDER_ASAN) {
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(memory_mb) << 20;
      (void)::setrlimit(RLIMIT_AS, &lim);
    }
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(static_cast<unsigned>(bound.count()));
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ChildEnd end;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace quorvane::testutil
