// Test hooks of the sandbox: probe outcomes set by the test, and the once-per-process warning re-armed.
#pragma once

#include <optional>
#include <string>

namespace quorvane::runtime::testing {

// The layer programs and probe outcomes; tests install their own so that every prefix form can be checked.
struct Probes {
  std::optional<std::string> bwrap;        // path of bwrap; absent: not installed
  std::optional<std::string> systemd_run;  // path of systemd-run; absent: not installed
  bool bwrap_works = false;
  bool systemd_works = false;
  bool bwrap_user_namespace = false;  // bwrap can also run the command as an unprivileged user in a namespace
  std::optional<std::string>
      pids_parent;  // a cgroup directory under which runs get a pids cgroup; absent: none
};

// Replaces the probed programs and outcomes for the guard's lifetime.
class ScopedProbes {
 public:
  explicit ScopedProbes(Probes fake);
  ~ScopedProbes();
  ScopedProbes(const ScopedProbes&) = delete;
  ScopedProbes& operator=(const ScopedProbes&) = delete;

 private:
  std::optional<Probes> previous_;
};

// Lets the next isolated run without bubblewrap print its warning again.
void rearm_isolation_warning();

}  // namespace quorvane::runtime::testing
