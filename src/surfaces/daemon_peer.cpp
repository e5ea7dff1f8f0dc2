// The daemon's checks of the process at the other end: who it is, what it may send and whether it may be
// served.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "surfaces/daemon_internal.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace quorvane::surfaces::daemon {

namespace detail {

namespace {

// The link text names the namespace, such as "mnt:[4026531841]", so equal texts mean the same
// mount namespace. A failed read gives an empty string, which refusal() turns away.
std::string mount_namespace(const std::string& pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec);
  return ec ? std::string() : target.string();
}

// The credentials of the process at the other end of `fd` as the kernel tells them; none when it cannot.
std::optional<Credentials> peer_credentials(int fd, const Bounds& bounds) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  Credentials c{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
  std::vector<gid_t> groups(64);
  // A list too long for the buffer fails with ERANGE and leaves the needed byte count in `size`: a
  // peer in 100 groups asks for 400 bytes, the vector grows from 64 to 100 entries and the next
  // call succeeds. An ERANGE that asks for no more than was offered ends the loop instead of
  // repeating it forever.
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      // Cuts the unused tail, whose zeros would otherwise count as group 0.
      groups.resize(size / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return std::nullopt;
    groups.resize(size / sizeof(gid_t));
  }
  // refusal() compares the lists element by element, so both sides are sorted first.
  std::sort(groups.begin(), groups.end());
  c.groups = std::move(groups);
  // A peer that cannot be seen from our pid namespace has pid 0; its `mount_ns` then stays empty.
  if (c.pid > 0) c.mount_ns = mount_namespace(std::to_string(c.pid));
  if (bounds.peer_uid) c.uid = bounds.peer_uid(fd);
  if (bounds.edit_peer) bounds.edit_peer(c);
  return c;
}

// The resources a command's children inherit, by the letter `ulimit` gives each.
struct Resource {
  int id;
  const char* letter;
};
// process_settings() reports by this table and refusal() compares by it, so a new row changes both
// what is reported and what must match.
constexpr Resource RESOURCES[] = {
    {RLIMIT_AS, "v"},       {RLIMIT_DATA, "d"},    {RLIMIT_STACK, "s"},  {RLIMIT_RSS, "m"},
    {RLIMIT_CPU, "t"},      {RLIMIT_FSIZE, "f"},   {RLIMIT_NOFILE, "n"}, {RLIMIT_NPROC, "u"},
    {RLIMIT_CORE, "c"},     {RLIMIT_MEMLOCK, "l"}, {RLIMIT_LOCKS, "x"},  {RLIMIT_SIGPENDING, "i"},
    {RLIMIT_MSGQUEUE, "q"}, {RLIMIT_NICE, "e"},    {RLIMIT_RTPRIO, "r"}, {RLIMIT_RTTIME, "R"},
};

// Unlimited becomes null: a soft limit of 1024 under an unlimited hard one reads [1024, null].
Json limit_value(rlim_t v) {
  return v == RLIM_INFINITY ? Json(nullptr) : Json(static_cast<std::uint64_t>(v));
}

std::string own_cgroup() {
  try {
    return util::read_bytes("/proc/self/cgroup");
  } catch (const OSError&) {
    return "";
  }
}

Credentials own_credentials() {
  // Effective ids, because SO_PEERCRED gives the peer's effective ids too.
  Credentials c{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()};
  int n = ::getgroups(0, nullptr);
  c.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0) c.groups.resize(static_cast<std::size_t>(std::max(0, ::getgroups(n, c.groups.data()))));
  std::sort(c.groups.begin(), c.groups.end());
  c.mount_ns = mount_namespace("self");
  return c;
}

std::optional<std::string> value_of(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<Credentials> peer_of_our_user(int fd, const Bounds& bounds) {
  auto peer = peer_credentials(fd, bounds);
  if (!peer || peer->uid != ::geteuid()) return std::nullopt;
  return peer;
}

// Reads until the client half-closes its end, which is what completes a request. `conn` must be
// non-blocking, or recvmsg would sit past the deadline and miss the wake pipe. The deadline is
// looked at only when no data is waiting; a steady sender is bounded by MAX_REQUEST_BYTES instead.
ReadEnd read_request(int conn, int wake_fd, int seconds, std::string& out, UniqueFd& line) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  char buf[CHUNK];
  for (;;) {
    if (stop_signalled()) return ReadEnd::stop;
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
        // cmsg_len includes the header: two descriptors leave 8 bytes after the subtraction, hence
        // a count of 2.
        std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int got;
          std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
          // Received descriptors are ours to close: the first becomes the stop line, and the
          // others would leak if they were not closed here.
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
    // The wake byte is left unread: the top of the loop sees the stop flag. After a time-out
    // recvmsg gets one last try before the request is dropped.
    pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, left);
    if (rc < 0 && errno != EINTR) return ReadEnd::dropped;
  }
}

Json process_settings() {
  // umask() can be read only by replacing it, so the second call puts the old mask back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Json limits = Json::object();
  for (const Resource& r : RESOURCES) {
    struct rlimit l {};
    if (::getrlimit(r.id, &l) == 0)
      limits[r.letter] = Json::array({limit_value(l.rlim_cur), limit_value(l.rlim_max)});
  }
  return Json{{"umask", static_cast<int>(mask)}, {"limits", std::move(limits)}, {"cgroup", own_cgroup()}};
}

// A missing or null field keeps its default; a wrong type throws ValueError, which
// serve_connection() sends back as an error reply.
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
      // Other names are dropped without complaint, though their values must still be strings
      // because that check comes first.
      if (std::find(REQUEST_VARIABLES.begin(), REQUEST_VARIABLES.end(), name) != REQUEST_VARIABLES.end())
        c.env[name] = value.get<std::string>();
    }
  }
  if (auto it = req.find("umask"); it != req.end() && !it->is_null()) {
    // Checked before narrowing to mode_t. JSON carries the mask in decimal: 022 arrives as 18,
    // 0777 as 511, and 512 is rejected.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 0777)
      throw ValueError("umask must be a number from 0 to 0777");
    c.umask = static_cast<mode_t>(it->get<long long>());
  }
  if (auto it = req.find("limits"); it != req.end() && !it->is_null()) {
    if (!it->is_object()) throw ValueError("limits must be an object");
    c.limits = *it;
  }
  if (auto it = req.find("cgroup"); it != req.end() && !it->is_null()) {
    if (!it->is_string()) throw ValueError("cgroup must be a string");
    c.cgroup = it->get<std::string>();
  }
  return c;
}

// Gives the first difference found, or nothing when the request may be served. The user id is not
// compared here: peer_of_our_user() must have passed first.
std::optional<std::string> refusal(const Credentials& peer, const Command& command) {
  const Credentials own = own_credentials();
  if (peer.gid != own.gid) return "its group differs from the daemon's";
  if (peer.groups != own.groups) return "its supplementary groups differ from the daemon's";
  // The test for empty matters: two unreadable links would otherwise compare equal.
  if (peer.mount_ns.empty() || peer.mount_ns != own.mount_ns)
    return "its mount namespace differs from the daemon's";
  // Unset matches only unset; a PATH set to nothing still differs from a missing one.
  if (value_of(command.env, "PATH") != util::env_get("PATH"))
    return "its search path (PATH) differs from the daemon's";
  // What the command's children inherit and the daemon cannot put on for one request: its limits (a lower
  // hard limit could never be raised again) and its control group.
  if (command.limits) {
    const Json own = process_settings()["limits"];
    for (const Resource& r : RESOURCES) {
      auto theirs = command.limits->find(r.letter);
      auto ours = own.find(r.letter);
      // A letter absent on both sides matches, and absent on one side differs. With "n" at [1024,
      // 4096] for the client and [1024, null] for the daemon, the refusal names ulimit -n.
      const bool same =
          theirs == command.limits->end() ? ours == own.end() : ours != own.end() && *theirs == *ours;
      if (!same)
        return std::string("its resource limits (ulimit -") + r.letter + ") differ from the daemon's";
    }
  }
  if (command.cgroup && *command.cgroup != own_cgroup()) return "its control group differs from the daemon's";
  return std::nullopt;
}

}  // namespace detail

}  // namespace quorvane::surfaces::daemon
