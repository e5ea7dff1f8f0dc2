#include "surfaces/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "surfaces/daemon_testing.hpp"
#include "util/cache_root.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"
#include "util/unique_fd.hpp"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "0"
#endif

namespace quorvane::surfaces::daemon {

namespace {

using util::Json;
using util::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK = 65536;
constexpr int BACKLOG = 16;
// A reply that makes no progress for this long is dropped: a client that stopped reading must not hold the
// daemon.
constexpr int SEND_IDLE_MS = 10000;

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

using testing::Credentials;

testing::PeerUidSource& peer_uid_hook() {
  static testing::PeerUidSource hook;
  return hook;
}

std::function<void(Credentials&)>& peer_edit_hook() {
  static std::function<void(Credentials&)> hook;
  return hook;
}

int& request_seconds() {
  static int seconds = REQUEST_SECONDS;
  return seconds;
}

// A daemon still warming up answers a stop request once it is ready; one that takes longer than this is
// taken for wedged.
constexpr int STOP_WAIT_MS = 15000;

struct ClientBounds {
  int ack_ms = ACK_MS;
  int silence_ms = SILENCE_MS;
  int interrupt_wait_ms = INTERRUPT_WAIT_MS;
  int stop_wait_ms = STOP_WAIT_MS;
};

ClientBounds& client_bounds() {
  static ClientBounds bounds;
  return bounds;
}

std::atomic<bool> g_silent{false};

std::string mount_namespace(const std::string& pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec);
  return ec ? std::string() : target.string();
}

// The credentials of the process at the other end of `fd` as the kernel tells them; none when it cannot.
std::optional<Credentials> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  Credentials c{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return std::nullopt;
    groups.resize(size / sizeof(gid_t));
  }
  std::sort(groups.begin(), groups.end());
  c.groups = std::move(groups);
  if (c.pid > 0) c.mount_ns = mount_namespace(std::to_string(c.pid));
  if (peer_uid_hook()) c.uid = peer_uid_hook()(fd);
  if (peer_edit_hook()) peer_edit_hook()(c);
  return c;
}

Credentials own_credentials() {
  Credentials c{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()};
  int n = ::getgroups(0, nullptr);
  c.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0) c.groups.resize(static_cast<std::size_t>(std::max(0, ::getgroups(n, c.groups.data()))));
  std::sort(c.groups.begin(), c.groups.end());
  c.mount_ns = mount_namespace("self");
  return c;
}

// Why a client of our user may not be served: it could read or write other files than the daemon, or its
// commands would find other programs than the warm probes did. None when it may.
std::optional<std::string> refusal(const Credentials& peer, const Credentials& own,
                                   const std::optional<std::string>& peer_path) {
  if (peer.gid != own.gid) return "its group differs from the daemon's";
  if (peer.groups != own.groups) return "its supplementary groups differ from the daemon's";
  if (peer.mount_ns.empty() || peer.mount_ns != own.mount_ns)
    return "its mount namespace differs from the daemon's";
  if (peer_path != util::env_get("PATH")) return "its search path (PATH) differs from the daemon's";
  return std::nullopt;
}

sockaddr_un make_addr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    throw OSError("socket path too long (" + std::to_string(path.size()) + " bytes): " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

UniqueFd new_socket(int flags = 0) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) throw_errno("cannot create a socket");
  return fd;
}

// Connects a non-blocking socket to the daemon at `path`; an empty descriptor when nobody listens there or
// its queue is full.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd = new_socket(SOCK_NONBLOCK);
  sockaddr_un addr = make_addr(path);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return UniqueFd();
  return fd;
}

bool socket_file_present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Sends all of `data` on the non-blocking `fd` by `deadline`, the first bytes with `passed` (an open
// descriptor, or -1) attached; false when the peer has gone or the time is up. Never raises SIGPIPE.
bool send_until(int fd, std::string_view data, Clock::time_point deadline, int passed = -1) {
  while (!data.empty()) {
    ssize_t n;
    if (passed >= 0) {
      iovec iov{const_cast<char*>(data.data()), data.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &passed, sizeof(int));
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n > 0) passed = -1;
    } else {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    }
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = remaining_ms(deadline);
      if (left == 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, left);
      if (rc < 0 && errno != EINTR) return false;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string pid_text(pid_t pid) { return pid > 0 ? "pid " + std::to_string(pid) : "pid unknown"; }

std::string seconds_text(int ms) {
  char buf[32];
  if (ms % 1000 == 0)
    std::snprintf(buf, sizeof(buf), "%d s", ms / 1000);
  else
    std::snprintf(buf, sizeof(buf), "%.1f s", ms / 1000.0);
  return buf;
}

// How one exchange ended, seen from the client.
struct Exchange {
  enum class End { reply, closed, no_ack, silent, interrupted_early, interrupted_unconfirmed, failed };
  End end = End::failed;
  std::string bytes{};  // all the daemon sent, its blank acknowledgement and beats included
  pid_t daemon_pid = 0;
};

// One exchange with the daemon: connect, check its user, send the request with the stop line attached,
// half-close, then read to the end, bounded by the acknowledgement and the beats. On an interrupt the stop
// line is closed, which stops the daemon's command; its reply is then awaited a bounded time.
Exchange talk(const std::string& path, const std::string& request, const ClientBounds& bounds) {
  Exchange x;
  UniqueFd fd = connect_to(path);
  if (!fd) return x;
  auto cred = peer_credentials(fd.get());
  if (!cred || cred->uid != ::geteuid()) return x;
  x.daemon_pid = cred->pid;

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return x;
  UniqueFd line_read(p[0]), stop_line(p[1]);
  const auto ack_deadline = Clock::now() + std::chrono::milliseconds(bounds.ack_ms);
  if (!send_until(fd.get(), request, ack_deadline, line_read.get())) {
    x.end = remaining_ms(ack_deadline) == 0 ? Exchange::End::no_ack : Exchange::End::failed;
    return x;
  }
  line_read.reset();
  if (::shutdown(fd.get(), SHUT_WR) != 0) return x;

  bool acked = false;
  std::optional<Clock::time_point> interrupt_deadline;
  auto last_heard = Clock::now();
  char buf[CHUNK];
  for (;;) {
    if (interrupt_requested() && !interrupt_deadline) {
      // An acknowledgement already here, not yet read, says the command was taken up.
      if (!acked) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          x.bytes.append(buf, static_cast<std::size_t>(n));
          acked = true;
          last_heard = Clock::now();
        }
      }
      if (!acked) {  // not taken up yet: hanging up is enough, the daemon drops it
        x.end = Exchange::End::interrupted_early;
        return x;
      }
      stop_line.reset();
      // Counted from the signal: the user waits from the Ctrl-C, not from when this loop saw it.
      interrupt_deadline =
          interrupt_time().value_or(Clock::now()) + std::chrono::milliseconds(bounds.interrupt_wait_ms);
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      x.bytes.append(buf, static_cast<std::size_t>(n));
      acked = true;
      last_heard = Clock::now();
      continue;
    }
    if (n == 0) {
      x.end = is_blank(x.bytes) ? Exchange::End::closed : Exchange::End::reply;
      return x;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return x;
    Clock::time_point until =
        acked ? last_heard + std::chrono::milliseconds(bounds.silence_ms) : ack_deadline;
    if (interrupt_deadline) until = std::min(until, *interrupt_deadline);
    int left = remaining_ms(until);
    if (left == 0) {
      x.end = interrupt_deadline ? Exchange::End::interrupted_unconfirmed
              : acked            ? Exchange::End::silent
                                 : Exchange::End::no_ack;
      return x;
    }
    // In slices, so that an interrupt handled while not in this poll is still seen.
    pollfd pf{fd.get(), POLLIN, 0};
    int rc = ::poll(&pf, 1, std::min(left, 100));
    if (rc < 0 && errno != EINTR) return x;
  }
}

// A stop request on a fresh connection; true when the daemon answered it.
bool send_stop(const std::string& path, pid_t& daemon_pid) {
  ClientBounds bounds = client_bounds();
  bounds.ack_ms = bounds.stop_wait_ms;
  Exchange x = talk(path, util::json_line(Json{{"stop", true}}), bounds);
  daemon_pid = x.daemon_pid;
  return x.end == Exchange::End::reply;
}

bool process_gone(pid_t pid) {
  // Our own child (as in tests) lingers as a zombie: its state tells.
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    stat.assign(buf, n);
  }
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return true;
  return stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X';
}

// Ends a daemon that holds the lock but does not answer: SIGTERM (with SIGCONT, should it be stopped), then
// SIGKILL when it has not ended within a few seconds.
void end_wedged(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  for (int i = 0; i < 50 && !process_gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (process_gone(pid)) return;
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 50 && !process_gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The exclusive lock that makes one process the daemon; none when another process holds it.
std::optional<UniqueFd> take_lock(const std::string& dir) {
  const std::string path = dir + "/daemon.lock";
  // The holder unlinks the file as it ends: a lock taken on an unlinked file guards nothing, so retry.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw_errno("cannot open " + path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      throw_errno("cannot lock " + path);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
  }
  throw OSError("cannot take the lock " + path + ": it keeps being replaced", EAGAIN);
}

// Signals that end the daemon: each sets the stop flag and the interrupt flag and wakes the loop.
std::atomic<bool> g_stop{false};
std::atomic<int> g_wake_fd{-1};

void on_stop_signal(int sig) {
  int saved = errno;
  g_stop.store(true);
  request_interrupt(sig);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char c = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

// Installs the stop handlers and the self-pipe for the life of a serving loop; puts the old ones back.
class StopSignals {
 public:
  StopSignals() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("cannot create a pipe");
    read_.reset(p[0]);
    write_.reset(p[1]);
    g_stop.store(false);
    g_wake_fd.store(write_.get());
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and look at the flags
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &sa, &old_[i]);
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &old_[i], nullptr);
    g_wake_fd.store(-1);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int wake_fd() const { return read_.get(); }

 private:
  static constexpr std::array<int, 3> SIGNALS{SIGINT, SIGTERM, SIGHUP};
  UniqueFd read_, write_;
  std::array<struct sigaction, 3> old_{};
};

// The daemon's listening socket and its file, removed when the loop ends for whatever reason.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    sockaddr_un addr = make_addr(path_);
    fd_ = new_socket();
    ::unlink(path_.c_str());  // a stale socket: we hold the lock, so nobody else serves on it
    mode_t old = ::umask(077);
    int rc = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int err = errno;
    ::umask(old);
    if (rc != 0) {
      errno = err;
      throw_errno("cannot bind " + path_);
    }
    bound_ = true;
    if (::listen(fd_.get(), BACKLOG) != 0) throw_errno("cannot listen on " + path_);
  }
  ~Listener() {
    fd_.reset();
    if (bound_) ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

enum class ReadEnd { complete, dropped, stop };

// Reads one request from the non-blocking `conn`: at most MAX_REQUEST_BYTES, within REQUEST_SECONDS. A
// descriptor passed with it (the client's stop line) goes to `line`; any further ones are closed.
ReadEnd read_request(int conn, int wake_fd, std::string& out, UniqueFd& line) {
  const auto deadline = Clock::now() + std::chrono::seconds(request_seconds());
  char buf[CHUNK];
  for (;;) {
    if (g_stop.load()) return ReadEnd::stop;
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int got;
          std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
          if (!line)
            line.reset(got);
          else
            ::close(got);
        }
      }
    }
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > MAX_REQUEST_BYTES) return ReadEnd::dropped;
      continue;
    }
    if (n == 0) return ReadEnd::complete;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::dropped;
    int left = remaining_ms(deadline);
    if (left == 0) return ReadEnd::dropped;
    pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, left);
    if (rc < 0 && errno != EINTR) return ReadEnd::dropped;
  }
}

// Writes the reply to the non-blocking `conn`; gives up when the peer has gone or stops reading.
void send_reply(int conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fd{conn, POLLOUT, 0};
      int rc = ::poll(&fd, 1, SEND_IDLE_MS);
      if (rc == 0 || (rc < 0 && errno != EINTR) || (fd.revents & (POLLERR | POLLHUP))) return;
      continue;
    }
    return;
  }
}

std::string reply_text(const Reply& r) {
  Json j{{"out", r.out}, {"err", r.err}, {"code", r.code}};
  if (r.interrupted) j["interrupted"] = true;
  return util::json_line(j);
}

// Whether the client has gone (its connection closed) or asked to stop (its stop line closed or written).
bool hung_up(int fd, short events) {
  if (fd < 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Watches a connection while its command runs and beats on it every BEAT_MS. A client that closes its end
// (POLLHUP; the half-close of the request is only POLLRDHUP) or its stop line raises the interrupt flag, so
// the command unwinds.
class HangupWatch {
 public:
  HangupWatch(int conn, int line) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno("cannot create a pipe");
    quit_read_.reset(p[0]);
    quit_write_.reset(p[1]);
    thread_ = std::thread([this, conn, line] {
      pollfd fds[3] = {{conn, 0, 0}, {quit_read_.get(), POLLIN, 0}, {line, POLLIN, 0}};
      const nfds_t count = line >= 0 ? 3 : 2;
      auto next_beat = Clock::now() + std::chrono::milliseconds(BEAT_MS);
      for (;;) {
        int rc = ::poll(fds, count, remaining_ms(next_beat));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
          hung_up_.store(true);
          request_interrupt();
          return;
        }
        if (count == 3 && fds[2].revents != 0) {
          stop_asked_.store(true);
          request_interrupt();
          fds[2].fd = -1;  // asked once; beat on while the command unwinds
        }
        if (Clock::now() >= next_beat) {
          if (!g_silent.load()) {
            [[maybe_unused]] ssize_t n = ::send(conn, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          next_beat = Clock::now() + std::chrono::milliseconds(BEAT_MS);
        }
      }
    });
  }
  ~HangupWatch() { finish(); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Stops watching; afterwards hung_up() and stop_asked() are final.
  void finish() {
    if (!thread_.joinable()) return;
    char c = 'q';
    [[maybe_unused]] ssize_t n = ::write(quit_write_.get(), &c, 1);
    thread_.join();
  }
  bool hung_up() const { return hung_up_.load(); }
  bool stop_asked() const { return stop_asked_.load(); }

 private:
  UniqueFd quit_read_, quit_write_;
  std::atomic<bool> hung_up_{false}, stop_asked_{false};
  std::thread thread_;
};

// One command request as the daemon reads it.
struct Command {
  std::vector<std::string> argv{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> env{};  // the client's values of REQUEST_VARIABLES that it has
};

// Reads the request's command members; throws ValueError for members of the wrong type. The messages never
// quote a value: the environment carries secrets.
Command command_of(const Json& req) {
  Command c;
  if (auto it = req.find("argv"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) throw ValueError("argv must be an array of strings");
    for (const auto& a : *it) {
      if (!a.is_string()) throw ValueError("argv must be an array of strings");
      c.argv.push_back(a.get<std::string>());
    }
  }
  if (auto it = req.find("cwd"); it != req.end() && !it->is_null()) {
    if (!it->is_string()) throw ValueError("cwd must be a string");
    if (!it->get_ref<const std::string&>().empty()) c.cwd = it->get<std::string>();
  }
  if (auto it = req.find("env"); it != req.end() && !it->is_null()) {
    if (!it->is_object()) throw ValueError("env must be an object of strings");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) throw ValueError("env must be an object of strings");
      if (std::find(REQUEST_VARIABLES.begin(), REQUEST_VARIABLES.end(), name) != REQUEST_VARIABLES.end())
        c.env[name] = value.get<std::string>();
    }
  }
  return c;
}

std::optional<std::string> value_of(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::string error_text(const std::string& message) { return "quorvane: daemon error: " + message + "\n"; }

enum class Served { next, stop };

// Runs the command under exactly the client's environment.
Reply run_handler(const Handler& handler, const Command& command) {
  util::ScopedEnvironment env(std::vector<std::string>(REQUEST_VARIABLES.begin(), REQUEST_VARIABLES.end()),
                              command.env);
  try {
    return handler(command.argv, command.cwd);
  } catch (const Interrupted&) {
    return Reply{.code = 130, .interrupted = true};
  } catch (const std::exception& e) {
    return Reply{"", error_text(e.what()), 2};
  }
}

// Serves one accepted connection to its end.
Served serve_connection(int conn, int wake_fd, const Handler& handler) {
  auto peer = peer_credentials(conn);
  if (!peer || peer->uid != ::geteuid()) return Served::next;  // another user's process: closed unread
  std::string raw;
  UniqueFd line;
  switch (read_request(conn, wake_fd, raw, line)) {
    case ReadEnd::stop:
      return Served::stop;
    case ReadEnd::dropped:
      return Served::next;
    case ReadEnd::complete:
      break;
  }
  Json req;
  try {
    req = raw.empty() ? Json::object() : util::parse_json(raw);
    if (!req.is_object()) throw ValueError("request is not a JSON object");
  } catch (const std::exception& e) {
    send_reply(conn, reply_text({"", error_text(e.what()), 2}));
    return Served::next;
  }
  if (auto it = req.find("stop"); it != req.end() && util::json_truthy(*it)) {
    send_reply(conn, reply_text({}));
    return Served::stop;
  }
  // A client of another build (or of none) would get the old program's answer: no reply, it runs itself.
  if (auto it = req.find("build");
      it == req.end() || !it->is_string() || it->get<std::string>() != build_id())
    return Served::next;

  Command command;
  try {
    command = command_of(req);
  } catch (const std::exception& e) {
    send_reply(conn, reply_text({"", error_text(e.what()), 2}));
    return Served::next;
  }
  if (auto why = refusal(*peer, own_credentials(), value_of(command.env, "PATH"))) {
    send_reply(conn, util::json_line(Json{{"refused", *why}}));
    return Served::next;
  }
  // A client that gave up waiting (or was interrupted) before we got to it runs the command itself.
  if (hung_up(conn, 0) || hung_up(line.get(), POLLIN)) return Served::next;
  // The acknowledgement is a line break and each beat a blank: white space before the reply object, so the
  // whole reply is still one JSON text.
  send_reply(conn, "\n");

  HangupWatch watch(conn, line.get());
  Reply reply = run_handler(handler, command);
  watch.finish();
  if (g_stop.load()) return Served::stop;
  if (watch.hung_up()) {
    clear_interrupt();  // that client's command only: serve on
    return Served::next;
  }
  if (watch.stop_asked()) {
    clear_interrupt();
  } else if (interrupt_requested()) {
    return Served::stop;  // an interrupt from elsewhere in the process: end in order
  }
  send_reply(conn, reply_text(reply));
  return Served::next;
}

// Accepts and serves connections until a stop request or a stop signal.
void request_loop(int listen_fd, int wake_fd, const Handler& handler) {
  for (;;) {
    if (g_stop.load()) return;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll on the daemon socket");
    }
    if (fds[1].revents != 0 || g_stop.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      throw_errno("accept on the daemon socket");
    }
    if (serve_connection(conn.get(), wake_fd, handler) == Served::stop) return;
  }
}

// Runs the caller's warm-up; a failed warm-up only makes the first request slower.
void prewarm(const WarmUp& warm_up) {
  if (!warm_up) return;
  try {
    warm_up();
  } catch (const std::exception&) {
  }
}

int stop_daemon(const std::string& dir, const std::string& path) {
  if (!socket_file_present(path)) {
    std::cerr << "quorvane: no daemon running" << std::endl;
    return 1;
  }
  pid_t pid = 0;
  if (send_stop(path, pid)) {
    std::cout << "quorvane: daemon stopped" << std::endl;
    return 0;
  }
  // Nobody answered. Only the lock's holder may call the socket stale: a daemon still starting holds it.
  std::optional<UniqueFd> lock = take_lock(dir);
  if (!lock && pid > 0) {
    end_wedged(pid);
    if (process_gone(pid)) {
      lock = take_lock(dir);
      if (lock) ::unlink(path.c_str());
      std::cout << "quorvane: daemon (pid " << pid << ") did not answer; ended it" << std::endl;
      return 0;
    }
  }
  if (!lock) {
    std::cerr << "quorvane: a daemon is starting on " << path << "; try again once it is ready" << std::endl;
    return 1;
  }
  ::unlink(path.c_str());
  std::cout << "quorvane: cleared stale daemon socket" << std::endl;
  return 0;
}

int run_daemon(const std::string& dir, const std::string& path, const Handler& handler,
               const WarmUp& warm_up) {
  std::optional<UniqueFd> lock = take_lock(dir);
  if (!lock) {
    std::cerr << "quorvane: daemon already running on " << path << std::endl;
    return 2;
  }
  const std::string lock_path = dir + "/daemon.lock";
  struct LockFile {
    const std::string& path;
    ~LockFile() { ::unlink(path.c_str()); }  // while still held: see take_lock
  } lock_file{lock_path};

  StopSignals signals;
  Listener listener(path);
  std::cout << "quorvane daemon listening on " << path << "  (Ctrl-C to stop)" << std::endl;
  prewarm(warm_up);
  std::cout << "quorvane daemon warm \u2014 ready." << std::endl;
  request_loop(listener.fd(), signals.wake_fd(), handler);
  if (g_stop.load()) {
    const int sig = interrupt_signal();
    clear_interrupt();
    std::cout << "\nquorvane daemon stopping." << std::endl;
    // Ended by a service manager or a closed terminal: say so, with the shell's code for the signal.
    if (sig == SIGTERM || sig == SIGHUP) {
      std::cerr << "quorvane: " << stop_words(sig) << std::endl;
      return stop_exit_code(sig);
    }
  }
  return 0;
}

}  // namespace

std::string build_id() {
  static const std::string id = [] {
    std::string stamp = "unknown";
    struct stat st {};
    if (::stat("/proc/self/exe", &st) == 0) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%llx-%llx-%llx", static_cast<unsigned long long>(st.st_mtim.tv_sec),
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                    static_cast<unsigned long long>(st.st_size));
      stamp = buf;
    }
    return std::string(QUORVANE_VERSION) + "+" + stamp;
  }();
  return id;
}

std::string sock_path() { return util::cache_root("quorvane") + "/daemon.sock"; }

int serve(Stop stop, const Handler& handler, const WarmUp& warm_up) {
  const std::string dir = util::cache_root("quorvane");
  const std::string path = dir + "/daemon.sock";
  (void)make_addr(path);  // a path over the address limit fails here, before anything is touched
  if (stop == Stop::yes) return stop_daemon(dir, path);
  return run_daemon(dir, path, handler, warm_up);
}

std::optional<Reply> try_client(const std::vector<std::string>& argv, std::ostream& notes) {
  try {
    const std::string path = sock_path();
    if (!socket_file_present(path)) return std::nullopt;
    Json env = Json::object();
    for (std::string_view name : REQUEST_VARIABLES)
      if (auto v = util::env_get(name)) env[std::string(name)] = *v;
    Json req{{"argv", argv},
             {"cwd", std::filesystem::current_path().string()},
             {"build", build_id()},
             {"env", std::move(env)}};
    const ClientBounds bounds = client_bounds();
    Exchange x = talk(path, util::json_line(req), bounds);
    const std::string daemon = "the daemon (" + pid_text(x.daemon_pid) + ")";
    switch (x.end) {
      case Exchange::End::reply:
        break;
      case Exchange::End::no_ack:
        notes << "quorvane: " << daemon << " did not take up the command within "
              << seconds_text(bounds.ack_ms) << "; running it here" << std::endl;
        return std::nullopt;
      case Exchange::End::silent:
        return Reply{"",
                     "quorvane: error: " + daemon + " has given no sign of life for " +
                         seconds_text(bounds.silence_ms) + "; stop it with `quorvane serve --stop`\n",
                     2};
      case Exchange::End::interrupted_early:
        return Reply{.code = 130, .interrupted = true};
      case Exchange::End::interrupted_unconfirmed:
        return Reply{.err = "quorvane: error: " + daemon + " did not confirm within " +
                            seconds_text(bounds.interrupt_wait_ms) +
                            " that it stopped the command; check the files it was changing\n",
                     .code = 130,
                     .interrupted = true};
      case Exchange::End::closed:
        if (interrupt_requested()) return Reply{.code = 130, .interrupted = true};
        return std::nullopt;
      case Exchange::End::failed:
        return std::nullopt;
    }
    Json rep = util::parse_json(x.bytes);
    if (!rep.is_object()) return std::nullopt;
    if (auto why = rep.find("refused"); why != rep.end() && why->is_string()) {
      notes << "quorvane: " << daemon << " does not serve this process (" << why->get<std::string>()
            << "); running the command here" << std::endl;
      return std::nullopt;
    }
    auto out = rep.find("out"), err = rep.find("err"), code = rep.find("code");
    if (out == rep.end() || err == rep.end() || code == rep.end()) return std::nullopt;
    if (!out->is_string() || !err->is_string() || !code->is_number_integer()) return std::nullopt;
    Reply r{out->get<std::string>(), err->get<std::string>(), code->get<int>()};
    if (auto it = rep.find("interrupted"); it != rep.end()) r.interrupted = util::json_truthy(*it);
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace testing {

ScopedPeerUid::ScopedPeerUid(PeerUidSource source) { peer_uid_hook() = std::move(source); }
ScopedPeerUid::~ScopedPeerUid() { peer_uid_hook() = nullptr; }

ScopedPeerCredentials::ScopedPeerCredentials(std::function<void(Credentials&)> edit) {
  peer_edit_hook() = std::move(edit);
}
ScopedPeerCredentials::~ScopedPeerCredentials() { peer_edit_hook() = nullptr; }

ScopedClientBounds::ScopedClientBounds(int ack_ms, int silence_ms, int interrupt_wait_ms, int stop_wait_ms) {
  client_bounds() = {ack_ms, silence_ms, interrupt_wait_ms, stop_wait_ms};
}
ScopedClientBounds::~ScopedClientBounds() { client_bounds() = {}; }

ScopedSilentDaemon::ScopedSilentDaemon() { g_silent.store(true); }
ScopedSilentDaemon::~ScopedSilentDaemon() { g_silent.store(false); }

ScopedRequestSeconds::ScopedRequestSeconds(int seconds) { request_seconds() = seconds; }
ScopedRequestSeconds::~ScopedRequestSeconds() { request_seconds() = REQUEST_SECONDS; }

}  // namespace testing

}  // namespace quorvane::surfaces::daemon
