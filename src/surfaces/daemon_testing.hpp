// Test hooks of the daemon: the source of a peer's credentials, the request time-out, the client's bounds and
// the daemon's beat. Not for production callers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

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

// Replaces the peer-uid source (SO_PEERCRED) for the scope, on both the daemon's and the client's side.
class ScopedPeerUid {
 public:
  explicit ScopedPeerUid(PeerUidSource source);
  ~ScopedPeerUid();
  ScopedPeerUid(const ScopedPeerUid&) = delete;
  ScopedPeerUid& operator=(const ScopedPeerUid&) = delete;
};

// Changes the credentials read of every peer, after the kernel's answer, for the scope.
class ScopedPeerCredentials {
 public:
  explicit ScopedPeerCredentials(std::function<void(Credentials&)> edit);
  ~ScopedPeerCredentials();
  ScopedPeerCredentials(const ScopedPeerCredentials&) = delete;
  ScopedPeerCredentials& operator=(const ScopedPeerCredentials&) = delete;
};

// Shortens the time a request may take to arrive, for the scope.
class ScopedRequestSeconds {
 public:
  explicit ScopedRequestSeconds(int seconds);
  ~ScopedRequestSeconds();
  ScopedRequestSeconds(const ScopedRequestSeconds&) = delete;
  ScopedRequestSeconds& operator=(const ScopedRequestSeconds&) = delete;
};

// Replaces the client's bounds (ACK_MS, SILENCE_MS, INTERRUPT_WAIT_MS, and how long `serve --stop` waits for
// an answer before it ends a daemon that holds the lock) for the scope.
class ScopedClientBounds {
 public:
  ScopedClientBounds(int ack_ms, int silence_ms, int interrupt_wait_ms, int stop_wait_ms = 15000);
  ~ScopedClientBounds();
  ScopedClientBounds(const ScopedClientBounds&) = delete;
  ScopedClientBounds& operator=(const ScopedClientBounds&) = delete;
};

// Stops the daemon's beat for the scope, as a daemon stuck in its command would (made inside a handler).
class ScopedSilentDaemon {
 public:
  ScopedSilentDaemon();
  ~ScopedSilentDaemon();
  ScopedSilentDaemon(const ScopedSilentDaemon&) = delete;
  ScopedSilentDaemon& operator=(const ScopedSilentDaemon&) = delete;
};

}  // namespace quorvane::surfaces::daemon::testing
