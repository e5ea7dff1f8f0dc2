// What the daemon's server, its client and its checks of a peer share: the socket helpers, the lock, the
// checks of a connecting peer and of its request.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "surfaces/daemon.hpp"
#include "util/json_text.hpp"
#include "util/unique_fd.hpp"

namespace quorvane::surfaces::daemon::detail {

using Clock = std::chrono::steady_clock;
using util::Json;
using util::UniqueFd;

inline constexpr std::size_t CHUNK = 65536;
// Opens each progress line that the daemon sends while a command runs ("<mark><line>\n"), before the reply.
inline constexpr char PROGRESS_MARK = '\x1e';

inline int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// --- daemon_server.cpp

sockaddr_un make_addr(const std::string& path);
UniqueFd new_socket(int flags = 0);
bool socket_file_present(const std::string& path);
// The exclusive lock that makes one process the daemon; none when another process holds it.
std::optional<UniqueFd> take_lock(const std::string& dir);
// Whether a stop signal has come to the serving loop.
bool stop_signalled();

// --- daemon_client.cpp

// `serve --stop`: asks the daemon at `path` to end, ends a wedged one, or clears a stale socket.
int stop_daemon(const std::string& dir, const std::string& path, const Bounds& bounds);

// --- daemon_peer.cpp

// The credentials of the process at the other end of `fd` when it runs as our user; none when it runs as
// another or the kernel cannot tell. The hooks of `bounds` change what the kernel told.
std::optional<Credentials> peer_of_our_user(int fd, const Bounds& bounds);

enum class ReadEnd { complete, dropped, stop };

// Reads one request from the non-blocking `conn`: at most MAX_REQUEST_BYTES, within `seconds`. A descriptor
// passed with it (the client's stop line) goes to `line`; any further ones are closed.
ReadEnd read_request(int conn, int wake_fd, int seconds, std::string& out, UniqueFd& line);

// One command request as the daemon reads it.
struct Command {
  std::vector<std::string> argv{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> env{};  // the client's values of REQUEST_VARIABLES that it has
  // The client's process settings (see process_settings); absent from a request made by hand.
  std::optional<mode_t> umask{};
  std::optional<Json> limits{};
  std::optional<std::string> cgroup{};
};

// This process's settings that a command's files and children inherit, as a request carries them:
// "umask" (a number), "limits" (each resource by its ulimit letter: [soft, hard], null for unlimited) and
// "cgroup" (/proc/self/cgroup).
Json process_settings();

// Reads the request's command members; throws ValueError for members of the wrong type. The messages never
// quote a value: the environment carries secrets.
Command command_of(const Json& req);

// Why a client of our user may not be served: it could read or write other files than the daemon, or its
// commands would find other programs than the warm probes did. None when it may.
std::optional<std::string> refusal(const Credentials& peer, const Command& command);

}  // namespace quorvane::surfaces::daemon::detail
