#include "util/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/env.hpp"
#include "util/interrupt.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace quorvane::util {

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer runtimes keep per-thread state on the stack that a vfork child would share with the parent.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool USE_VFORK = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool USE_VFORK = false;
#else
constexpr bool USE_VFORK = true;
#endif
#else
constexpr bool USE_VFORK = true;
#endif

// After the started program has exited, how long a process it left behind may keep the pipes open.
constexpr auto LEFTOVER_GRACE = std::chrono::milliseconds(100);
// Longest single poll, so the interrupt flag is seen even when SIGINT went to another thread.
constexpr auto POLL_SLICE = std::chrono::milliseconds(100);
// How often a group's CPU time is summed: each look reads every process's stat.
constexpr auto CPU_CHECK_EVERY = std::chrono::milliseconds(1000);

// Makes a stop seen at once: the poll below waits on the event as well.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
};

struct PipePair {
  UniqueFd read, write;
};

// Keeps our descriptors off 0, 1 and 2 (a caller may have closed them) and off the channel's, so the
// child's dup2 calls cannot overwrite one another or the pipe it reports a failure on.
UniqueFd lift(int fd) {
  if (fd < 0 || fd > CHANNEL_FD) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, CHANNEL_FD + 1);
  int e = errno;
  ::close(fd);
  if (moved < 0) {
    errno = e;
    throw_errno("fcntl");
  }
  return UniqueFd(moved);
}

PipePair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
  UniqueFd r(fds[0]), w(fds[1]);
  UniqueFd lr = lift(r.release());
  UniqueFd lw = lift(w.release());
  return {std::move(lr), std::move(lw)};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
}

UniqueFd open_devnull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw_errno("open /dev/null");
  return lift(fd);
}

// Writes to a pipe whose reader is gone must fail with EPIPE instead of killing the process. Only a default
// disposition is changed: a handler someone installed on purpose stays.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// What the child reports through the close-on-exec pipe when its set-up or exec fails.
struct ChildFailure {
  int stage;
  int err;
};
enum Stage : int { STAGE_DUP = 1, STAGE_CHDIR = 2, STAGE_RLIMIT = 3, STAGE_EXEC = 4, STAGE_CGROUP = 5 };

[[noreturn]] void child_fail(int report_fd, int stage) noexcept {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Moves `fd` onto `target`, clearing close-on-exec (dup2 onto itself would keep the flag).
bool child_dup(int fd, int target) noexcept {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Everything the child needs, prepared before it exists: after the fork it may only make system calls.
struct ChildSetup {
  bool own_group = true;  // false: foreground, the caller's group and standard descriptors
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  struct rlimit cpu {};
  bool set_cpu = false;
  struct rlimit as {};
  bool set_as = false;
  const char* cgroup_procs = nullptr;  // null: stay in the caller's cgroup
  int in = 0, out = 1, err = 2;
  int channel = -1;  // moved onto CHANNEL_FD; -1: none
  int report = -1;
};

// Starts the child; its pid, or -1 with errno set. Kept apart so nothing of the caller's frame lives across
// the vfork.
__attribute__((noinline)) pid_t spawn_child(const ChildSetup& s) {
  // No handler may run in the child while it shares our memory; it resets them before unblocking.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = USE_VFORK ? ::vfork() : ::fork();
  if (pid == 0) {
    if (s.own_group) ::setpgid(0, 0);
    // Descriptors opened elsewhere without the flag must not leak into the program either.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (s.own_group && (!child_dup(s.in, 0) || !child_dup(s.out, 1) || !child_dup(s.err, 2)))
      child_fail(s.report, STAGE_DUP);
    if (s.channel >= 0 && !child_dup(s.channel, CHANNEL_FD)) child_fail(s.report, STAGE_DUP);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction cur {};
      if (::sigaction(sig, nullptr, &cur) != 0) continue;
      if (sig == SIGPIPE || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s.cwd && ::chdir(s.cwd) != 0) child_fail(s.report, STAGE_CHDIR);
    if (s.set_cpu && ::setrlimit(RLIMIT_CPU, &s.cpu) != 0) child_fail(s.report, STAGE_RLIMIT);
    if (s.set_as && ::setrlimit(RLIMIT_AS, &s.as) != 0) child_fail(s.report, STAGE_RLIMIT);
    if (s.cgroup_procs) {
      // "0" names the writer: the child joins before the program (and anything it forks) exists.
      int fd = ::open(s.cgroup_procs, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) child_fail(s.report, STAGE_CGROUP);
      ::close(fd);
    }
    ::execve(s.program, s.argv, s.envp);
    child_fail(s.report, STAGE_EXEC);
  }
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = e;
  return pid;
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Whether the child has ended, without reaping it: the zombie keeps its pid and so its group id from reuse.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
  return info.si_pid != 0;
}

// One look over /proc at process group `pgid` and what descends from its members in other groups.
struct GroupScan {
  std::uint64_t ticks = 0;     // CPU of the live processes found, user and system, with what they reaped
  std::vector<pid_t> outside;  // the descendants in other groups: a sandbox's own session, say
};

GroupScan scan_group(int pgid) {
  GroupScan out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  struct Entry {
    long long ppid;
    std::uint64_t cpu;
  };
  std::unordered_map<long long, Entry> others;  // by pid: processes outside the group, maybe below it
  std::unordered_set<long long> members;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: the fields start after its last ')'.
    const char* rp = std::strrchr(buf, ')');
    if (!rp) continue;
    // After ")": state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
    // cstime.
    long long f[15] = {};
    char state = 0;
    if (std::sscanf(rp + 1, " %c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld",
                    &state, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10],
                    &f[11], &f[12], &f[13]) != 15)
      continue;
    std::uint64_t cpu = 0;
    for (int i = 10; i <= 13; ++i) cpu += static_cast<std::uint64_t>(std::max(0LL, f[i]));
    const long long pid = std::atoll(e->d_name);
    if (f[1] == pgid) {
      out.ticks += cpu;
      members.insert(pid);
    } else {
      others[pid] = {f[0], cpu};
    }
  }
  ::closedir(proc);
  // Each outsider's chain of parents is walked up, through other outsiders, a bounded number of steps.
  constexpr int MAX_DEPTH = 64;
  for (const auto& [pid, entry] : others) {
    long long up = entry.ppid;
    for (int depth = 0; depth < MAX_DEPTH && up > 1; ++depth) {
      if (up == pgid || members.count(up)) {
        out.ticks += entry.cpu;
        out.outside.push_back(static_cast<pid_t>(pid));
        break;
      }
      auto it = others.find(up);
      if (it == others.end()) break;
      up = it->second.ppid;
    }
  }
  return out;
}

void kill_group(pid_t pid) noexcept {
  // What left the group for a session of its own is found before the group's end orphans it.
  std::vector<pid_t> outside;
  try {
    outside = scan_group(pid).outside;
  } catch (const std::exception&) {
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (pid_t p : outside) ::kill(p, SIGKILL);
}

void reap(pid_t pid, ProcResult& r) {
  int status = 0;
  struct rusage ru {};
  pid_t got;
  do {
    got = ::wait4(pid, &status, 0, &ru);
  } while (got < 0 && errno == EINTR);
  if (got == pid) {
    r.returncode = decode_status(status);
    r.max_rss_kb = ru.ru_maxrss;
    r.user_sec = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
    r.sys_sec = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
  }
}

enum class Drained { open, ended, over_limit };

// Reads what is available now into `buf`, keeping at most `limit` bytes in it; over_limit as soon as more
// than that arrives (the excess is dropped), ended at end of file or on an error that ends the stream.
Drained drain(int fd, std::string& buf, std::size_t limit) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, buf.size());
      const auto got = static_cast<std::size_t>(n);
      buf.append(chunk, std::min(room, got));
      if (got > room) return Drained::over_limit;
      continue;
    }
    if (n == 0) return Drained::ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::open : Drained::ended;
  }
}

std::string describe_failure(const std::string& prog, const std::optional<std::string>& cwd,
                             const ChildFailure& f) {
  std::string what;
  switch (f.stage) {
    case STAGE_CHDIR:
      what = "cannot change to directory '" + cwd.value_or("") + "'";
      break;
    case STAGE_RLIMIT:
      what = "cannot set the resource limits for '" + prog + "'";
      break;
    case STAGE_CGROUP:
      what = "cannot move '" + prog + "' into its cgroup";
      break;
    case STAGE_DUP:
      what = "cannot set up the descriptors of '" + prog + "'";
      break;
    default:
      what = "cannot start '" + prog + "'";
      break;
  }
  return what + ": " + std::strerror(f.err);
}

}  // namespace

std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> search_path) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (n.find('/') != std::string::npos) return is_executable_file(n) ? std::optional(n) : std::nullopt;
  std::string path;
  if (search_path) {
    path = *search_path;
  } else if (auto env = env_get("PATH")) {
    path = *env;
  } else {
    path = "/bin:/usr/bin";
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current directory, as execvp reads it
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + n;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

namespace {

// The environment block of a child: the given one, else the request's under a scoped environment, else the
// process's own.
class EnvBlock {
 public:
  explicit EnvBlock(const std::optional<std::vector<std::string>>& given) {
    if (given)
      entries_ = *given;
    else if (env_scoped())
      entries_ = child_environment();
    else
      return;
    ptrs_.reserve(entries_.size() + 1);
    for (auto& e : entries_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.empty() ? environ : ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

// What every child needs before the fork, whichever way it is started (the child may only make system
// calls): the program resolved on the search path, the argument vector and environment block as exec takes
// them, and the close-on-exec pipe through which the child reports a failed set-up or exec.
class PreparedSpawn {
 public:
  // SpawnError when the program is not on the search path, before anything is created.
  PreparedSpawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env)
      : given_(argv[0]), program_(resolve_program(argv[0])), env_(env) {
    argv_.reserve(argv.size() + 1);
    for (const auto& a : argv) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    report_ = make_pipe();
  }

  // Forks the child with `setup`'s group, descriptors, directory and limits and this spawn's program,
  // arguments, environment and report pipe; its pid.
  pid_t fork_child(ChildSetup setup) {
    setup.program = program_.c_str();
    setup.argv = argv_.data();
    setup.envp = env_.get();
    setup.report = report_.write.get();
    pid_t pid = spawn_child(setup);
    if (pid < 0) throw_errno("fork");
    return pid;
  }

  // Waits until the child has exec'd (its end of the report pipe closes) or reported why it could not; on a
  // report, reaps it and throws SpawnError.
  void await_exec(pid_t pid, const std::optional<std::string>& cwd) {
    report_.write.reset();
    ChildFailure failure{};
    ssize_t got;
    do {
      got = ::read(report_.read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    report_.read.reset();
    if (got == static_cast<ssize_t>(sizeof failure)) {
      ProcResult ignored;
      reap(pid, ignored);
      throw SpawnError(describe_failure(given_, cwd, failure), failure.err);
    }
  }

 private:
  static std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    auto found = find_executable(program);
    if (!found) throw SpawnError("cannot start '" + program + "': " + std::strerror(ENOENT), ENOENT);
    return *found;
  }

  std::string given_;  // argv[0] as the caller wrote it, for messages
  std::string program_;
  std::vector<char*> argv_;
  EnvBlock env_;
  PipePair report_;
};

}  // namespace

namespace {

// `want`, or the hard limit of this process when that is lower: a child may not raise it (ulimit -v, -t),
// and the tighter bound the user set stands for the child too.
rlim_t within_hard_limit(int resource, rlim_t want) {
  struct rlimit own {};
  if (::getrlimit(resource, &own) != 0 || own.rlim_max == RLIM_INFINITY) return want;
  return std::min(want, own.rlim_max);
}

}  // namespace

std::optional<std::string> ulimit_words(int resource) {
  struct rlimit own {};
  if (::getrlimit(resource, &own) != 0 || own.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const char* letter = resource == RLIMIT_AS ? "v" : resource == RLIMIT_FSIZE ? "f" : nullptr;
  if (!letter) return std::nullopt;
  return std::string("ulimit -") + letter + " " + std::to_string(own.rlim_cur / 1024);
}

namespace {

// A child started for run_process, with our ends of its pipes (closed where there is none).
struct StartedChild {
  pid_t pid = -1;
  Clock::time_point started;  // just before the fork: the time-out counts from here
  UniqueFd in_write, out_read, err_read, channel_read;
};

// Starts `argv` in a group of its own with the pipes, directory, limits and cgroup `opts` ask for, and waits
// until it has exec'd; SpawnError when it could not.
StartedChild start_child(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  // Everything the child touches is prepared here: after the fork it may only make system calls.
  PreparedSpawn spawn(argv, opts.env);
  struct rlimit cpu {};
  if (opts.cpu_limit_sec) {
    rlim_t v = static_cast<rlim_t>(std::max(0L, *opts.cpu_limit_sec));
    cpu.rlim_cur = cpu.rlim_max = within_hard_limit(RLIMIT_CPU, v);
  }
  struct rlimit as {};
  if (opts.address_space_mb) {
    as.rlim_cur = as.rlim_max =
        within_hard_limit(RLIMIT_AS, static_cast<rlim_t>(std::max(1L, *opts.address_space_mb)) << 20);
  }

  StartedChild c;
  UniqueFd in_read, out_write, err_write;
  if (opts.input) {
    auto p = make_pipe();
    in_read = std::move(p.read);
    c.in_write = std::move(p.write);
  } else {
    in_read = open_devnull(O_RDONLY);
  }
  if (opts.capture_output) {
    auto o = make_pipe();
    c.out_read = std::move(o.read);
    out_write = std::move(o.write);
    auto e = make_pipe();
    c.err_read = std::move(e.read);
    err_write = std::move(e.write);
  } else {
    out_write = open_devnull(O_WRONLY);
    err_write = open_devnull(O_WRONLY);
  }
  UniqueFd channel_write;
  if (opts.capture_channel) {
    auto p = make_pipe();
    c.channel_read = std::move(p.read);
    channel_write = std::move(p.write);
    set_nonblocking(c.channel_read.get());
  }

  c.started = Clock::now();
  c.pid = spawn.fork_child({.own_group = true,
                            .cwd = opts.cwd ? opts.cwd->c_str() : nullptr,
                            .cpu = cpu,
                            .set_cpu = opts.cpu_limit_sec.has_value(),
                            .as = as,
                            .set_as = opts.address_space_mb.has_value(),
                            .cgroup_procs = opts.join_cgroup ? opts.join_cgroup->c_str() : nullptr,
                            .in = in_read.get(),
                            .out = out_write.get(),
                            .err = err_write.get(),
                            .channel = channel_write ? channel_write.get() : -1});
  ::setpgid(c.pid, c.pid);  // also from here, so a kill of the group cannot race the child's own call

  in_read.reset();
  out_write.reset();
  err_write.reset();
  channel_write.reset();
  spawn.await_exec(c.pid, opts.cwd);
  return c;
}

// What the watch over a started child keeps from one poll to the next.
struct ChildWatch {
  ChildWatch(StartedChild& c, const SpawnOptions& opts)
      : pidfd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0))),
        input(opts.input ? std::string_view(*opts.input) : std::string_view()) {
    if (opts.timeout) deadline = c.started + *opts.timeout;
    if (c.in_write) {
      if (input.empty())
        c.in_write.reset();
      else
        set_nonblocking(c.in_write.get());
    }
    if (c.out_read) set_nonblocking(c.out_read.get());
    if (c.err_read) set_nonblocking(c.err_read.get());
    if (opts.stop.stop_possible()) {
      stop_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (stop_event) on_stop.emplace(opts.stop, WakeOnStop{stop_event.get()});
    }
    if (opts.group_cpu_limit)
      cpu_check = c.started + std::min<Clock::duration>(CPU_CHECK_EVERY, *opts.group_cpu_limit);
    cpu_limit_sec = opts.group_cpu_limit ? std::chrono::duration<double>(*opts.group_cpu_limit).count() : 0.0;
  }

  UniqueFd pidfd;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> grace;
  std::string_view input;
  std::size_t written = 0;
  bool exited = false;
  bool leftover_kill = false;
  UniqueFd stop_event;
  std::optional<std::stop_callback<WakeOnStop>> on_stop;  // gone before stop_event closes
  std::optional<Clock::time_point> cpu_check;
  double cpu_limit_sec = 0.0;
};

// Writes what of the input the child's pipe takes now; closes it once all is written or the child refuses
// the rest.
void feed_input(StartedChild& c, ChildWatch& w) {
  while (w.written < w.input.size()) {
    ssize_t n = ::write(c.in_write.get(), w.input.data() + w.written,
                        std::min<std::size_t>(w.input.size() - w.written, 65536));
    if (n > 0) {
      w.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    w.written = w.input.size();  // EPIPE or another error: the child does not want the rest
  }
  if (w.written >= w.input.size()) c.in_write.reset();
}

// Waits, until the nearest of the watch's times at most, for the pipes, the child's end or the stop, and
// serves what is ready; false when an output went past its cap, which ends the watch.
bool poll_child(StartedChild& c, ChildWatch& w, const SpawnOptions& opts, ProcResult& r,
                Clock::time_point now) {
  auto wake = now + POLL_SLICE;
  if (!w.pidfd) wake = std::min(wake, now + std::chrono::milliseconds(10));
  if (w.deadline) wake = std::min(wake, *w.deadline);
  if (w.grace) wake = std::min(wake, *w.grace);
  if (w.cpu_check) wake = std::min(wake, *w.cpu_check);
  int timeout_ms = static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero())).count());

  pollfd fds[5];
  int nfds = 0;
  int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
  if (c.in_write) fds[i_in = nfds++] = {c.in_write.get(), POLLOUT, 0};
  if (c.out_read) fds[i_out = nfds++] = {c.out_read.get(), POLLIN, 0};
  if (c.err_read) fds[i_err = nfds++] = {c.err_read.get(), POLLIN, 0};
  if (w.pidfd && !w.exited) fds[i_pid = nfds++] = {w.pidfd.get(), POLLIN, 0};
  if (w.stop_event) fds[nfds++] = {w.stop_event.get(), POLLIN, 0};
  int ready = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return true;
    int e = errno;
    kill_group(c.pid);
    reap(c.pid, r);
    errno = e;
    throw_errno("poll");
  }
  if (i_in >= 0 && fds[i_in].revents) feed_input(c, w);
  // A stream past its cap ends the run at once: reading on would let one runaway child exhaust our memory.
  auto take = [&](int index, UniqueFd& fd, std::string& buf) {
    if (index < 0 || !fds[index].revents) return;
    switch (drain(fd.get(), buf, opts.max_output_bytes)) {
      case Drained::open:
        break;
      case Drained::ended:
        fd.reset();
        break;
      case Drained::over_limit:
        r.output_capped = true;
        break;
    }
  };
  take(i_out, c.out_read, r.out);
  take(i_err, c.err_read, r.err);
  if (r.output_capped) return false;
  if (i_pid >= 0 && fds[i_pid].revents) w.exited = has_exited(c.pid);
  return true;
}

// Feeds and reads the child until it has exited and closed its outputs, or a time-out, the leftover grace,
// the group's CPU limit, an output cap or the stop ends the watch (marked in `r` or `w`). On an interrupt,
// kills and reaps the child and throws Interrupted.
void watch_child(StartedChild& c, ChildWatch& w, const SpawnOptions& opts, ProcResult& r) {
  for (;;) {
    if (interrupt_requested()) {
      kill_group(c.pid);
      reap(c.pid, r);
      throw Interrupted();
    }
    if (!w.exited && (!w.pidfd || !c.out_read || !c.err_read)) w.exited = has_exited(c.pid);
    if (w.exited) {
      if (!c.out_read && !c.err_read) break;
      if (!w.grace) w.grace = Clock::now() + LEFTOVER_GRACE;
    }
    if (opts.stop.stop_requested()) {
      r.stopped = true;
      break;
    }
    auto now = Clock::now();
    if (w.deadline && now >= *w.deadline) {
      r.timed_out = true;
      break;
    }
    if (w.grace && now >= *w.grace) {
      w.leftover_kill = true;
      break;
    }
    if (w.cpu_check && now >= *w.cpu_check) {
      // The zombie of an exited leader keeps the group's id, so its members are still found.
      if (group_cpu_seconds(c.pid) >= w.cpu_limit_sec) {
        r.cpu_exhausted = true;
        break;
      }
      w.cpu_check = now + CPU_CHECK_EVERY;
    }
    if (!poll_child(c, w, opts, r, now)) break;
  }
}

// Kills the group when the watch ended it early (taking what a leftover process still had written), closes
// our ends and reaps the child into `r`.
void end_child(StartedChild& c, const ChildWatch& w, const SpawnOptions& opts, ProcResult& r) {
  if (r.timed_out || w.leftover_kill || r.output_capped || r.stopped || r.cpu_exhausted) {
    kill_group(c.pid);
    if (w.leftover_kill) {
      if (c.out_read && drain(c.out_read.get(), r.out, opts.max_output_bytes) == Drained::over_limit)
        r.output_capped = true;
      if (c.err_read && drain(c.err_read.get(), r.err, opts.max_output_bytes) == Drained::over_limit)
        r.output_capped = true;
    }
  }
  c.in_write.reset();
  c.out_read.reset();
  c.err_read.reset();
  // The group is gone or done: what the channel holds now is all its writers left.
  if (c.channel_read) drain(c.channel_read.get(), r.channel, opts.max_output_bytes);
  c.channel_read.reset();
  reap(c.pid, r);
  // The child may have finished on its own before the kill: a capped run still must not read as a success.
  if ((r.output_capped || r.stopped || r.cpu_exhausted) && r.returncode == 0) r.returncode = -SIGKILL;
}

}  // namespace

ProcResult run_process(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) throw ValueError("run_process: empty command");
  check_interrupt();
  ignore_sigpipe_once();
  if (opts.stop.stop_requested()) {
    ProcResult stopped;
    stopped.stopped = true;
    stopped.returncode = -SIGKILL;
    return stopped;
  }
  StartedChild child = start_child(argv, opts);
  ProcResult r;
  ChildWatch watch(child, opts);
  watch_child(child, watch, opts, r);
  end_child(child, watch, opts, r);
  return r;
}

double group_cpu_seconds(int pgid) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (ticks <= 0) return 0.0;
  return static_cast<double>(scan_group(pgid).ticks) / ticks;
}

int run_foreground(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ValueError("run_foreground: empty command");
  check_interrupt();
  PreparedSpawn spawn(argv, std::nullopt);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  const pid_t pid = spawn.fork_child({.own_group = false});
  spawn.await_exec(pid, std::nullopt);

  // Polled in slices so the interrupt flag is seen even when SIGINT was handled on another thread.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool passed_on = false;
  while (!has_exited(pid)) {
    if (interrupt_requested() && !passed_on) {
      const int sig = interrupt_signal();
      ::kill(pid, sig != 0 ? sig : SIGINT);
      passed_on = true;
    }
    if (pidfd) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(POLL_SLICE.count()));
    } else {
      ::usleep(10000);
    }
  }
  ProcResult r;
  reap(pid, r);
  check_interrupt();
  return r.returncode;
}

}  // namespace quorvane::util
