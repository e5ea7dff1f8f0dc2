// The daemon's side: the lock, the listening socket, the stop signals and the loop that serves one request at
// a time, acknowledging it and beating while its command runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "surfaces/daemon_internal.hpp"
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

namespace detail {

namespace {

constexpr int BACKLOG = 16;
// A reply that makes no progress for this long is dropped: a client that stopped reading must not hold the
// daemon.
constexpr int SEND_IDLE_MS = 10000;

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

// The connection whose command runs now, for its progress lines; -1 between commands. The beats go under the
// same lock, so that a beat never lands inside a line.
std::mutex g_live_mu;
int g_live_conn = -1;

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

// Watches a connection while its command runs and beats on it every BEAT_MS unless `silent`. A client that
// closes its end (POLLHUP; the half-close of the request is only POLLRDHUP) or its stop line raises the
// interrupt flag, so the command unwinds.
class HangupWatch {
 public:
  HangupWatch(int conn, int line, bool silent) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno("cannot create a pipe");
    quit_read_.reset(p[0]);
    quit_write_.reset(p[1]);
    thread_ = std::thread([this, conn, line, silent] {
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
          if (!silent) {
            std::lock_guard live(g_live_mu);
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

std::string error_text(const std::string& message) { return "quorvane: daemon error: " + message + "\n"; }

enum class Served { next, stop };

// The client's umask for the length of one request: the daemon serves one at a time.
class ScopedUmask {
 public:
  explicit ScopedUmask(std::optional<mode_t> mask)
      : old_(mask ? std::optional(::umask(*mask)) : std::nullopt) {}
  ~ScopedUmask() {
    if (old_) ::umask(*old_);
  }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  std::optional<mode_t> old_;
};

// Runs the command under exactly the client's environment and umask.
Reply run_handler(const Handler& handler, const Command& command) {
  util::ScopedEnvironment env(std::vector<std::string>(REQUEST_VARIABLES.begin(), REQUEST_VARIABLES.end()),
                              command.env);
  ScopedUmask mask(command.umask);
  try {
    return handler(command.argv, command.cwd);
  } catch (const Interrupted&) {
    return Reply{.code = 130, .interrupted = true};
  } catch (const std::exception& e) {
    return Reply{"", error_text(e.what()), 2};
  }
}

// Serves one accepted connection to its end.
Served serve_connection(int conn, int wake_fd, const Handler& handler, const Bounds& bounds) {
  auto peer = peer_of_our_user(conn, bounds);
  if (!peer) return Served::next;  // another user's process: closed unread
  std::string raw;
  UniqueFd line;
  switch (read_request(conn, wake_fd, bounds.request_seconds, raw, line)) {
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
  if (auto why = refusal(*peer, command)) {
    send_reply(conn, util::json_line(Json{{"refused", *why}}));
    return Served::next;
  }
  // A client that gave up waiting (or was interrupted) before we got to it runs the command itself.
  if (hung_up(conn, 0) || hung_up(line.get(), POLLIN)) return Served::next;
  // The acknowledgement is a line break and each beat a blank: white space before the reply object, so the
  // whole reply is still one JSON text.
  send_reply(conn, "\n");

  HangupWatch watch(conn, line.get(), bounds.silent);
  {
    std::lock_guard live(g_live_mu);
    g_live_conn = conn;
  }
  Reply reply = run_handler(handler, command);
  {
    std::lock_guard live(g_live_mu);
    g_live_conn = -1;
  }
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
void request_loop(int listen_fd, int wake_fd, const Handler& handler, const Bounds& bounds) {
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
    if (serve_connection(conn.get(), wake_fd, handler, bounds) == Served::stop) return;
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

int run_daemon(const std::string& dir, const std::string& path, const Handler& handler, const WarmUp& warm_up,
               const Bounds& bounds) {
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
  request_loop(listener.fd(), signals.wake_fd(), handler, bounds);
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

sockaddr_un make_addr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    throw OSError("socket path too long (" + std::to_string(path.size()) + " bytes): " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

UniqueFd new_socket(int flags) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) throw_errno("cannot create a socket");
  return fd;
}

bool socket_file_present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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

bool stop_signalled() { return g_stop.load(); }

}  // namespace detail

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

bool send_progress(std::string_view line) {
  std::lock_guard live(detail::g_live_mu);
  if (detail::g_live_conn < 0) return false;
  // A record separator opens the line: the reply, JSON text, never holds one unescaped.
  std::string frame(1, detail::PROGRESS_MARK);
  frame.append(line);
  frame += '\n';
  detail::send_reply(detail::g_live_conn, frame);
  return true;
}

int serve(Stop stop, const Handler& handler, const WarmUp& warm_up, const Bounds& bounds) {
  using namespace detail;
  const std::string dir = util::cache_root("quorvane");
  const std::string path = dir + "/daemon.sock";
  (void)make_addr(path);  // a path over the address limit fails here, before anything is touched
  if (stop == Stop::yes) return stop_daemon(dir, path, bounds);
  return run_daemon(dir, path, handler, warm_up, bounds);
}

}  // namespace quorvane::surfaces::daemon
