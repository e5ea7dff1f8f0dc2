// The warm daemon: one long-lived process per user that serves `analyze` and `optimize` over a local socket,
// one request at a time, and the client side of that exchange.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::surfaces::daemon {

// What one command left behind: its standard output, its standard error and its exit code.
struct Reply {
  std::string out{};
  std::string err{};
  int code = 0;
};

// Runs one command line (the arguments after the program name) in `cwd` (none: where the daemon is) with its
// output captured. It is called on the daemon's only thread; Interrupted must travel through it unabsorbed.
using Handler =
    std::function<Reply(const std::vector<std::string>& argv, const std::optional<std::string>& cwd)>;

// What the daemon loads before it serves (libclang with its include probe and parse caches, the toolchain
// probe), so that the first request does not pay for it. Errors it throws are absorbed; Interrupted is not.
using WarmUp = std::function<void()>;

// Whether `serve` runs a daemon or asks the running one to end.
enum class Stop { no, yes };

// Requests are at most this many bytes and must arrive within REQUEST_SECONDS of the connection.
inline constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{1} << 20;
inline constexpr int REQUEST_SECONDS = 10;

// The program's version and a stamp of this very build; a daemon of another build does not answer, so a
// client rebuilt meanwhile runs its command itself instead of getting the old program's answer.
std::string build_id();

// The socket's path, "daemon.sock" in the per-user directory (created 0700 when missing). Throws OSError when
// that directory is a link, not ours or writable by group or others.
std::string sock_path();

// With Stop::no: runs the daemon in this process until a stop request, SIGINT, SIGTERM or SIGHUP, calling
// `handler` for each command request after `warm_up` has run; returns 0 then, or 2 when another daemon holds
// the lock. With Stop::yes: stops the running daemon (0), clears a stale socket (0), or finds none (1);
// `handler` is unused. Errors of the directory, the socket or the lock are thrown.
int serve(Stop stop, const Handler& handler = {}, const WarmUp& warm_up = {});

// Hands `argv` to a running daemon of this build and returns its reply; none when no daemon of this user and
// build answers, or the exchange fails in any way. Never throws.
std::optional<Reply> try_client(const std::vector<std::string>& argv);

}  // namespace quorvane::surfaces::daemon
