// The client's side: offering a command to the running daemon of this user and build, and asking it to end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "surfaces/daemon_internal.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"
#include "util/unique_fd.hpp"

namespace quorvane::surfaces::daemon {

namespace detail {

namespace {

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
// Prints, as they come, the progress lines that `bytes` holds whole, and leaves the rest.
void show_progress(std::string& bytes) {
  for (std::size_t at = bytes.find(PROGRESS_MARK); at != std::string::npos;
       at = bytes.find(PROGRESS_MARK, at)) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) return;  // the rest of the line is on its way
    std::cerr << (bytes.substr(at + 1, end - at - 1) + "\n") << std::flush;
    bytes.erase(at, end - at + 1);
  }
}

Exchange talk(const std::string& path, const std::string& request, const Bounds& bounds) {
  Exchange x;
  UniqueFd fd = connect_to(path);
  if (!fd) return x;
  auto cred = peer_of_our_user(fd.get(), bounds);
  if (!cred) return x;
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
      show_progress(x.bytes);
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
bool send_stop(const std::string& path, pid_t& daemon_pid, const Bounds& bounds) {
  Bounds stop_bounds = bounds;
  stop_bounds.ack_ms = bounds.stop_wait_ms;
  Exchange x = talk(path, util::json_line(Json{{"stop", true}}), stop_bounds);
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

}  // namespace

int stop_daemon(const std::string& dir, const std::string& path, const Bounds& bounds) {
  if (!socket_file_present(path)) {
    std::cerr << "quorvane: no daemon running" << std::endl;
    return 1;
  }
  pid_t pid = 0;
  if (send_stop(path, pid, bounds)) {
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

}  // namespace detail

std::optional<Reply> try_client(const std::vector<std::string>& argv, std::ostream& notes,
                                const Bounds& bounds) {
  using namespace detail;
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
    // The command is to make files and children as this process would: under its umask, limits and group.
    const Json settings = process_settings();
    for (const auto& [name, value] : settings.items()) req[name] = value;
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

}  // namespace quorvane::surfaces::daemon
