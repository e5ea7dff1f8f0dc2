#include "surfaces/daemon.hpp"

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
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "surfaces/daemon_testing.hpp"
#include "util/cache_root.hpp"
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

testing::PeerUidSource& peer_uid_hook() {
  static testing::PeerUidSource hook;
  return hook;
}

int& request_seconds() {
  static int seconds = REQUEST_SECONDS;
  return seconds;
}

// The user id of the process at the other end of `fd`; (uid_t)-1 when the kernel cannot tell.
uid_t peer_uid(int fd) {
  if (peer_uid_hook()) return peer_uid_hook()(fd);
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

sockaddr_un make_addr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    throw OSError("socket path too long (" + std::to_string(path.size()) + " bytes): " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

UniqueFd new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno("cannot create a socket");
  return fd;
}

// Connects to the daemon at `path`; an empty descriptor when nobody listens there.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd = new_socket();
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

// Writes all of `data`, blocking; false when the peer has gone. Never raises SIGPIPE.
bool send_blocking(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends its sending half; none on a read error.
std::optional<std::string> recv_all(int fd) {
  std::string out;
  char buf[CHUNK];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One exchange with the daemon: connect, check its user, send, half-close, read to the end.
std::optional<std::string> talk(const std::string& path, const std::string& request) {
  UniqueFd fd = connect_to(path);
  if (!fd) return std::nullopt;
  if (peer_uid(fd.get()) != ::geteuid()) return std::nullopt;
  if (!send_blocking(fd.get(), request)) return std::nullopt;
  if (::shutdown(fd.get(), SHUT_WR) != 0) return std::nullopt;
  return recv_all(fd.get());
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

void on_stop_signal(int) {
  int saved = errno;
  g_stop.store(true);
  request_interrupt();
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

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

enum class ReadEnd { complete, dropped, stop };

// Reads one request from the non-blocking `conn`: at most MAX_REQUEST_BYTES, within REQUEST_SECONDS.
ReadEnd read_request(int conn, int wake_fd, std::string& out) {
  const auto deadline = Clock::now() + std::chrono::seconds(request_seconds());
  char buf[CHUNK];
  for (;;) {
    if (g_stop.load()) return ReadEnd::stop;
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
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
  return util::json_line(Json{{"out", r.out}, {"err", r.err}, {"code", r.code}});
}

// Watches a connection while its command runs: a peer that closes its end (POLLHUP; the half-close of the
// request is only POLLRDHUP) raises the interrupt flag, so the command unwinds.
class HangupWatch {
 public:
  explicit HangupWatch(int conn) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno("cannot create a pipe");
    quit_read_.reset(p[0]);
    quit_write_.reset(p[1]);
    thread_ = std::thread([this, conn] {
      pollfd fds[2] = {{conn, 0, 0}, {quit_read_.get(), POLLIN, 0}};
      for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
          hung_up_.store(true);
          request_interrupt();
          return;
        }
      }
    });
  }
  ~HangupWatch() { finish(); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Stops watching; afterwards hung_up() is final.
  void finish() {
    if (!thread_.joinable()) return;
    char c = 'q';
    [[maybe_unused]] ssize_t n = ::write(quit_write_.get(), &c, 1);
    thread_.join();
  }
  bool hung_up() const { return hung_up_.load(); }

 private:
  UniqueFd quit_read_, quit_write_;
  std::atomic<bool> hung_up_{false};
  std::thread thread_;
};

// Reads the request's command members; throws ValueError for members of the wrong type.
std::pair<std::vector<std::string>, std::optional<std::string>> command_of(const Json& req) {
  std::vector<std::string> argv;
  if (auto it = req.find("argv"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) throw ValueError("argv must be an array of strings");
    for (const auto& a : *it) {
      if (!a.is_string()) throw ValueError("argv must be an array of strings");
      argv.push_back(a.get<std::string>());
    }
  }
  std::optional<std::string> cwd;
  if (auto it = req.find("cwd"); it != req.end() && !it->is_null()) {
    if (!it->is_string()) throw ValueError("cwd must be a string");
    if (!it->get_ref<const std::string&>().empty()) cwd = it->get<std::string>();
  }
  return {std::move(argv), std::move(cwd)};
}

std::string error_text(const std::string& message) { return "quorvane: daemon error: " + message + "\n"; }

enum class Served { next, stop };

// Serves one accepted connection to its end.
Served serve_connection(int conn, int wake_fd, const Handler& handler) {
  if (peer_uid(conn) != ::geteuid()) return Served::next;  // another user's process: closed unread
  std::string raw;
  switch (read_request(conn, wake_fd, raw)) {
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

  Reply reply;
  HangupWatch watch(conn);
  try {
    auto [argv, cwd] = command_of(req);
    reply = handler(argv, cwd);
  } catch (const Interrupted&) {
    watch.finish();
    if (g_stop.load()) return Served::stop;
    if (watch.hung_up()) {
      clear_interrupt();  // that client's command only: serve on
      return Served::next;
    }
    return Served::stop;  // an interrupt from elsewhere in the process: end in order
  } catch (const std::exception& e) {
    reply = {"", error_text(e.what()), 2};
  }
  watch.finish();
  if (g_stop.load()) return Served::stop;
  if (watch.hung_up()) {
    clear_interrupt();
    return Served::next;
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
  if (talk(path, util::json_line(Json{{"stop", true}}))) {
    std::cout << "quorvane: daemon stopped" << std::endl;
    return 0;
  }
  // Nobody answered. Only the lock's holder may call the socket stale: a daemon still starting holds it.
  std::optional<UniqueFd> lock = take_lock(dir);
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
    clear_interrupt();
    std::cout << "\nquorvane daemon stopping." << std::endl;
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

std::optional<Reply> try_client(const std::vector<std::string>& argv) {
  try {
    const std::string path = sock_path();
    if (!socket_file_present(path)) return std::nullopt;
    Json req{{"argv", argv}, {"cwd", std::filesystem::current_path().string()}, {"build", build_id()}};
    std::optional<std::string> raw = talk(path, util::json_line(req));
    if (!raw || raw->empty()) return std::nullopt;
    Json rep = util::parse_json(*raw);
    if (!rep.is_object()) return std::nullopt;
    auto out = rep.find("out"), err = rep.find("err"), code = rep.find("code");
    if (out == rep.end() || err == rep.end() || code == rep.end()) return std::nullopt;
    if (!out->is_string() || !err->is_string() || !code->is_number_integer()) return std::nullopt;
    return Reply{out->get<std::string>(), err->get<std::string>(), code->get<int>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace testing {

ScopedPeerUid::ScopedPeerUid(PeerUidSource source) { peer_uid_hook() = std::move(source); }
ScopedPeerUid::~ScopedPeerUid() { peer_uid_hook() = nullptr; }

ScopedRequestSeconds::ScopedRequestSeconds(int seconds) { request_seconds() = seconds; }
ScopedRequestSeconds::~ScopedRequestSeconds() { request_seconds() = REQUEST_SECONDS; }

}  // namespace testing

}  // namespace quorvane::surfaces::daemon
