// The warm daemon: one long-lived process per user that serves `analyze` and `optimize` over a local socket,
// one request at a time, and the client side of that exchange.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::surfaces::daemon {

// What one command left behind: its standard output, its standard error and its exit code.
struct Reply {
  std::string out{};
  std::string err{};
  int code = 0;
  bool interrupted = false;  // the command was stopped at its client's request (what it said is kept)
};

// Runs one command line (the arguments after the program name) in `cwd` (none: where the daemon is) with its
// output captured. It is called on the daemon's only thread, under the request's environment. An interrupt
// either travels through as Interrupted or ends the command with a reply marked `interrupted`.
using Handler =
    std::function<Reply(const std::vector<std::string>& argv, const std::optional<std::string>& cwd)>;

// While the daemon runs a client's command: sends `line` (one progress line, without its line end) to that
// client at once, which prints it on its standard error as it comes. False when no client's command runs
// here: the caller then prints the line itself. Safe from any thread.
bool send_progress(std::string_view line);

// What the daemon loads before it serves (libclang with its include probe and parse caches, the toolchain
// probe), so that the first request does not pay for it. Errors it throws are absorbed; Interrupted is not.
using WarmUp = std::function<void()>;

// Whether `serve` runs a daemon or asks the running one to end.
enum class Stop { no, yes };

// Requests are at most this many bytes and must arrive within REQUEST_SECONDS of the connection.
inline constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{1} << 20;
inline constexpr int REQUEST_SECONDS = 10;

// Every environment variable the program reads. A client sends the values it has of these; its request runs
// with exactly those, never with the daemon's own.
inline constexpr std::array<std::string_view, 13> REQUEST_VARIABLES{"PATH",
                                                                    "TMPDIR",
                                                                    "HOME",
                                                                    "XDG_CONFIG_HOME",
                                                                    "XDG_STATE_HOME",
                                                                    "NO_COLOR",
                                                                    "TERM",
                                                                    "QUORVANE_TOKEN",
                                                                    "QUORVANE_LLM_API_KEY",
                                                                    "OPENAI_API_KEY",
                                                                    "CPATH",
                                                                    "CPLUS_INCLUDE_PATH",
                                                                    "C_INCLUDE_PATH"};

// The bounds of an exchange. The daemon acknowledges a request as soon as it takes it up and then beats every
// BEAT_MS while the command runs; a client without the acknowledgement after ACK_MS runs the command itself,
// one that hears nothing for SILENCE_MS gives up with an error, and one interrupted waits INTERRUPT_WAIT_MS
// for the daemon's word that the command stopped.
inline constexpr int ACK_MS = 2000;
inline constexpr int BEAT_MS = 1000;
inline constexpr int SILENCE_MS = 10000;
inline constexpr int INTERRUPT_WAIT_MS = 5000;
// A daemon still warming up answers a stop request once it is ready; one that takes longer than this is
// taken for wedged.
inline constexpr int STOP_WAIT_MS = 15000;

// What the kernel tells of the process at the other end of a connected socket, or of this process.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups{};  // supplementary groups, sorted
  std::string mount_ns{};       // the target of /proc/PID/ns/mnt; empty when it cannot be read
};

// The bounds of the daemon and its client; the defaults are the program's own. Tests shorten them, and stand
// in for another peer or a stuck daemon through the hooks at the end, which the program leaves empty.
struct Bounds {
  // The time a request may take to arrive.
  int request_seconds = REQUEST_SECONDS;
  // The client's bounds, and how long `serve --stop` waits for an answer before it ends a daemon that holds
  // the lock.
  int ack_ms = ACK_MS;
  int silence_ms = SILENCE_MS;
  int interrupt_wait_ms = INTERRUPT_WAIT_MS;
  int stop_wait_ms = STOP_WAIT_MS;
  // Replaces the peer-uid source (SO_PEERCRED), on both the daemon's and the client's side.
  std::function<uid_t(int fd)> peer_uid{};
  // Changes the credentials read of every peer, after the kernel's answer.
  std::function<void(Credentials&)> edit_peer{};
  // No beat, as a daemon stuck in its command would be.
  bool silent = false;
};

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
int serve(Stop stop, const Handler& handler = {}, const WarmUp& warm_up = {}, const Bounds& bounds = {});

// Hands `argv`, the current directory and the REQUEST_VARIABLES of this process to a running daemon of this
// build and returns its reply; none when the command should run here instead: no daemon of this user and
// build answers, it refuses this process or does not acknowledge in time (both said in one line on `notes`),
// or the exchange fails. A daemon that falls silent mid-command gives a reply of code 2 naming it; an
// interrupt while waiting stops the daemon's command and gives a reply marked `interrupted`. Never throws.
std::optional<Reply> try_client(const std::vector<std::string>& argv, std::ostream& notes = std::cerr,
                                const Bounds& bounds = {});

}  // namespace quorvane::surfaces::daemon
