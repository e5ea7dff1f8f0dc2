// Test hooks of the daemon: the source of a peer's user id and the request time-out. Not for production
// callers.
#pragma once

#include <sys/types.h>

#include <functional>

namespace quorvane::surfaces::daemon::testing {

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

// Shortens the time a request may take to arrive, for the scope.
class ScopedRequestSeconds {
 public:
  explicit ScopedRequestSeconds(int seconds);
  ~ScopedRequestSeconds();
  ScopedRequestSeconds(const ScopedRequestSeconds&) = delete;
  ScopedRequestSeconds& operator=(const ScopedRequestSeconds&) = delete;
};

}  // namespace quorvane::surfaces::daemon::testing
