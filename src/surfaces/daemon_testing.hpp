// Test hooks of the daemon: the source of a peer's credentials, the request time-out, the client's bounds and
// the daemon's beat, as one value. Not for production callers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "surfaces/daemon.hpp"

namespace quorvane::surfaces::daemon::testing {

// What the kernel tells of the process at the other end of a connected socket, or of this process.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups{};  // supplementary groups, sorted
  std::string mount_ns{};       // the target of /proc/PID/ns/mnt; empty when it cannot be read
};

// Answers the user id of the process at the other end of a connected socket.
using PeerUidSource = std::function<uid_t(int fd)>;

// Everything a test may change of the daemon and its client; the defaults are the program's own.
struct DaemonBounds {
  // Replaces the peer-uid source (SO_PEERCRED), on both the daemon's and the client's side.
  PeerUidSource peer_uid{};
  // Changes the credentials read of every peer, after the kernel's answer.
  std::function<void(Credentials&)> edit_peer{};
  // The time a request may take to arrive.
  int request_seconds = REQUEST_SECONDS;
  // The client's bounds, and how long `serve --stop` waits for an answer before it ends a daemon that holds
  // the lock.
  int ack_ms = ACK_MS;
  int silence_ms = SILENCE_MS;
  int interrupt_wait_ms = INTERRUPT_WAIT_MS;
  int stop_wait_ms = STOP_WAIT_MS;
  // No beat, as a daemon stuck in its command would be (installed inside a handler).
  bool silent = false;
};

// Puts `bounds` in force for the scope, in place of the whole current value, which comes back afterwards.
class ScopedDaemonBounds {
 public:
  explicit ScopedDaemonBounds(DaemonBounds bounds);
  ~ScopedDaemonBounds();
  ScopedDaemonBounds(const ScopedDaemonBounds&) = delete;
  ScopedDaemonBounds& operator=(const ScopedDaemonBounds&) = delete;

 private:
  DaemonBounds previous_;
};

}  // namespace quorvane::surfaces::daemon::testing
