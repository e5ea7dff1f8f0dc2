#include "runtime/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "runtime/sandbox_internal.hpp"
#include "runtime/sandbox_testing.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::runtime {

namespace {

constexpr std::chrono::seconds BWRAP_PROBE_TIMEOUT{10};
constexpr std::chrono::seconds SYSTEMD_PROBE_TIMEOUT{15};
// How far past a group's CPU bound each member's own RLIMIT_CPU lies: the group is summed once a second, and
// in that second a member with many threads (a linker, a race run) may use many seconds of CPU.
constexpr int CPU_LIMIT_SLACK_SEC = 3;
constexpr std::string_view SYSTEM_DIRS[] = {"/lib", "/lib64", "/bin", "/sbin", "/etc"};

std::atomic<bool> g_isolation_warned{false};

std::mutex g_probes_mutex;
std::optional<testing::Probes> g_probes_override;

std::optional<testing::Probes> probes_override() {
  std::lock_guard lock(g_probes_mutex);
  return g_probes_override;
}

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lexically normalised absolute text, a leading "//" folded too.
std::string normalize_abs(std::string_view p) {
  std::string n = util::normpath(p);
  while (n.size() > 1 && n[0] == '/' && n[1] == '/') n.erase(0, 1);
  return n;
}

// The path with every link resolved; none when it does not exist.
std::optional<std::string> resolve(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Whether the absolute, normalised path `p` is `dir` or lies below it.
bool within(std::string_view p, std::string_view dir) {
  return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (p.size() == dir.size() || p[dir.size()] == '/');
}

// Whether `p` (normalised, absolute) lies in a system directory that every sandbox sees anyway.
bool under_system_dir(std::string_view p) {
  return within(p, "/usr") || std::any_of(std::begin(SYSTEM_DIRS), std::end(SYSTEM_DIRS),
                                          [&](std::string_view d) { return within(p, d); });
}

const std::optional<std::string>& bwrap_path() {
  static const std::optional<std::string> path = util::find_executable("bwrap");
  return path;
}

const std::optional<std::string>& systemd_run_path() {
  static const std::optional<std::string> path = util::find_executable("systemd-run");
  return path;
}

// What of /etc a root caller must not show the program: the entries other users cannot read. Their owner is
// root, and inside the sandbox the program still acts as root's uid to the kernel's permission checks.
const detail::HiddenEntries& hidden_for_caller() {
  static const detail::HiddenEntries hidden =
      ::geteuid() == 0 ? detail::unreadable_by_others("/etc") : detail::HiddenEntries{};
  return hidden;
}

// Without --cap-drop a caller running as root keeps every capability inside: it could remount the read-only
// binds writable. The user namespace takes root's identity away as well.
std::vector<std::string> bwrap_base(const std::string& bwrap, bool user_namespace) {
  std::vector<std::string> out = {bwrap,           "--ro-bind",  "/usr", "/usr",          "--proc",
                                  "/proc",         "--dev",      "/dev", "--unshare-all", "--die-with-parent",
                                  "--new-session", "--cap-drop", "ALL"};
  if (user_namespace) {
    const std::string id = std::to_string(detail::SANDBOX_UID);
    out.insert(out.end(), {"--unshare-user", "--uid", id, "--gid", id});
  }
  for (auto dir : SYSTEM_DIRS) {
    std::string d(dir);
    if (util::exists(d, util::FollowLinks::yes)) out.insert(out.end(), {"--ro-bind", d, d});
  }
  const auto& hidden = hidden_for_caller();
  for (const auto& f : hidden.files) out.insert(out.end(), {"--ro-bind", "/dev/null", f});
  for (const auto& d : hidden.dirs) out.insert(out.end(), {"--tmpfs", d, "--remount-ro", d});
  return out;
}

// A probe's child: no limits, no captured output, /dev/null as input; any failure means the layer is
// unusable.
bool probe_succeeds(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                    detail::UserSession session) {
  try {
    util::SpawnOptions so;
    so.env = detail::isolated_environment(std::nullopt, session);
    so.timeout = timeout;
    so.capture_output = false;
    auto r = util::run_process(argv, so);
    return !r.timed_out && r.returncode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

struct BwrapProbe {
  bool works = false;
  bool user_namespace = false;
};

// The user namespace is tried first; a kernel or container that refuses it still gets the capability drop.
BwrapProbe probe_bwrap() {
  const auto& bwrap = bwrap_path();
  if (!bwrap) return {};
  const std::string truth = util::find_executable("true").value_or("/bin/true");
  for (bool user_namespace : {true, false}) {
    auto argv = bwrap_base(*bwrap, user_namespace);
    argv.push_back(truth);
    if (probe_succeeds(argv, BWRAP_PROBE_TIMEOUT, detail::UserSession::excluded))
      return {true, user_namespace};
  }
  return {};
}

const BwrapProbe& bwrap_probe() {
  static const BwrapProbe probe = probe_bwrap();  // concurrent first callers wait for the one probe
  return probe;
}

bool probe_systemd() {
  const auto& systemd_run = systemd_run_path();
  if (!systemd_run) return false;
  return probe_succeeds(
      {*systemd_run, "--user", "--scope", "--quiet", "--collect", "-p", "MemoryMax=64M", "--", "true"},
      SYSTEMD_PROBE_TIMEOUT, detail::UserSession::included);
}

// Once per process, so a setup without bubblewrap is not silent and a busy one is not flooded.
void warn_isolation_missing() {
  if (g_isolation_warned.exchange(true)) return;
  auto why = isolation_status();
  std::fprintf(stderr, "quorvane: warning: bubblewrap is not available (%s); isolated runs get limits only\n",
               why ? why->c_str() : "unknown reason");
  std::fflush(stderr);
}

bool allowed_variable(std::string_view name) {
  if (name == "PATH" || name == "LANG" || name == "LANGUAGE" || name == "TMPDIR") return true;
  if (name.substr(0, 3) == "LC_") return true;
  // ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS, MSAN_OPTIONS, LSAN_OPTIONS, HWASAN_OPTIONS
  constexpr std::string_view sanitizer = "SAN_OPTIONS";
  return name.size() > sanitizer.size() && name.substr(name.size() - sanitizer.size()) == sanitizer;
}

// systemd-run --user finds the user's manager through these; they name sockets, not secrets, and inside
// bubblewrap the sockets they name are not reachable.
bool session_variable(std::string_view name) {
  return name == "XDG_RUNTIME_DIR" || name == "DBUS_SESSION_BUS_ADDRESS";
}

// Writes `text` into an existing control file; false when it cannot.
bool write_control(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The cgroup directories of this process that carry the pids controller, per /proc/self/cgroup.
std::vector<std::string> pids_candidates() {
  std::vector<std::string> out;
  std::string table;
  try {
    table = util::read_bytes("/proc/self/cgroup");
  } catch (const std::exception&) {
    return out;
  }
  for (std::string_view line : util::split_lines(table)) {
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path(line.substr(c2 + 1));
    if (path == "/") path.clear();
    if (controllers.empty()) {  // the unified hierarchy: children get pids only when it is delegated
      std::string dir = "/sys/fs/cgroup" + path;
      try {
        if (util::read_bytes(dir + "/cgroup.subtree_control").find("pids") != std::string::npos)
          out.push_back(dir);
      } catch (const std::exception&) {
      }
      continue;
    }
    for (std::string_view c : util::split(controllers, ','))
      if (c == "pids") out.push_back("/sys/fs/cgroup/pids" + path);
  }
  return out;
}

std::atomic<unsigned> g_cgroup_serial{0};

// A pids cgroup of one run, under `parent`: made with its bound, emptied and removed when destroyed.
class RunCgroup {
 public:
  RunCgroup(const std::string& parent, int max_tasks) {
    std::string dir = parent + "/quorvane-" + std::to_string(::getpid()) + "-" +
                      std::to_string(g_cgroup_serial.fetch_add(1));
    if (::mkdir(dir.c_str(), 0700) != 0) return;
    dir_ = dir;
    if (!write_control(dir_ + "/pids.max", std::to_string(max_tasks))) remove();
  }
  ~RunCgroup() { remove(); }
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  bool usable() const { return !dir_.empty(); }
  std::string procs() const { return dir_ + "/cgroup.procs"; }
  // The file a child writes "0" to, to join. Under the first cgroup version, moving one task by its
  // "tasks" file spares the lock over every thread group that a move through "cgroup.procs" waits for
  // (about 20 ms a run); the child is one task until it execs, so both move the same.
  std::string join_file() const {
    const std::string tasks = dir_ + "/tasks";
    return ::access(tasks.c_str(), W_OK) == 0 ? tasks : procs();
  }

  // Whether a fork or clone inside was refused at the bound.
  bool bound_reached() const {
    try {
      std::string events = util::read_bytes(dir_ + "/pids.events");
      auto at = events.find("max ");
      return at != std::string::npos && std::atol(events.c_str() + at + 4) > 0;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // What the run left behind is killed first: a cgroup with members cannot be removed.
  void remove() {
    if (dir_.empty()) return;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      std::string members;
      try {
        members = util::read_bytes(procs());
      } catch (const std::exception&) {
      }
      for (std::string_view pid : util::split_lines(members))
        if (!pid.empty()) ::kill(static_cast<pid_t>(std::atol(std::string(pid).c_str())), SIGKILL);
      if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) break;
      ::usleep(1000);
    }
    dir_.clear();
  }

  std::string dir_;
};

// The first candidate directory under which a pids cgroup can really be made and bounded; what a crashed
// process of ours left there is swept first.
std::optional<std::string> probe_pids_parent() {
  for (const auto& dir : pids_candidates()) {
    RunCgroup probe(dir, 1);
    if (!probe.usable()) continue;
    detail::sweep_stale_cgroups(dir);
    return dir;
  }
  return std::nullopt;
}

std::optional<std::string> pids_parent() {
  if (auto o = probes_override()) return o->pids_parent;
  static const std::optional<std::string> parent = probe_pids_parent();
  return parent;
}

// The user namespace's own process count bounds a run only for a caller other than root: the kernel does not
// hold root's real uid to RLIMIT_NPROC even inside a namespace.
bool namespace_nproc_usable() {
  if (::geteuid() == 0) return false;
  if (auto o = probes_override()) return o->bwrap.has_value() && o->bwrap_works && o->bwrap_user_namespace;
  return isolation_available() && bwrap_probe().user_namespace;
}

const std::optional<std::string>& prlimit_path() {
  static const std::optional<std::string> path = [] {
    auto p = util::find_executable("prlimit");
    // Only a program the sandbox shows at the same place can start inside it.
    return p && under_system_dir(normalize_abs(*p)) ? p : std::nullopt;
  }();
  return path;
}

std::string memory_cap_words(int cap) { return "the memory cap of " + std::to_string(cap) + " MB"; }

std::string process_cap_words() { return "the cap of " + std::to_string(MAX_PROCESSES) + " processes"; }

// Appends `words` to the sanitizer's option variable in `env`, adding the variable when it is missing.
void add_sanitizer_option(std::vector<std::string>& env, std::string_view var, const std::string& words) {
  const std::string prefix = std::string(var) + "=";
  for (auto& e : env) {
    if (e.rfind(prefix, 0) != 0) continue;
    if (e.size() > prefix.size()) e += ':';
    e += words;
    return;
  }
  env.push_back(prefix + words);
}

// Signs that the program ran out of memory under the address-space limit or a sanitizer's limit.
bool out_of_memory(const RunResult& r, MemoryBound bound) {
  constexpr std::string_view PLAIN[] = {"bad_alloc", "Cannot allocate memory", "out of memory"};
  constexpr std::string_view SANITIZED[] = {"hard rss limit exhausted", "out of memory",
                                            "memory limit exceeded"};
  auto any = [&](auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return r.stderr.find(w) != std::string::npos; });
  };
  return bound == MemoryBound::address_space ? any(PLAIN) : any(SANITIZED);
}

// Signs that a program held to the process bound by systemd's TasksMax or the namespace's RLIMIT_NPROC (no
// cgroup of ours to read) failed for want of a process or thread: the error text of a refused fork or
// pthread_create (std::thread throws it, and its abort follows).
bool refused_task(const RunResult& r) {
  return r.returncode != 0 && r.stderr.find("Resource temporarily unavailable") != std::string::npos;
}

bool out_of_tasks(const RunResult& r, bool capped) {
  if (!capped && !(pids_parent() || (namespace_nproc_usable() && prlimit_path()))) return false;
  return refused_task(r);
}

void note_limit(RunResult& r, std::string words) {
  if (!r.stderr.empty() && r.stderr.back() != '\n') r.stderr += '\n';
  r.stderr += "quorvane: the program was stopped at " + words + "\n";
  r.limit_reached = std::move(words);
}

// The cap an isolated run under `policy` and `opts` is held to.
int cap_of(const RunPolicy& policy, const RunOptions& opts) {
  if (opts.mem_mb && *opts.mem_mb != 0) return *opts.mem_mb;
  return policy.mem_mb > 0 ? policy.mem_mb : DEFAULT_MEM_MB;
}

bool bounds(const RunPolicy& policy, const RunOptions& opts) {
  return opts.isolate && policy.isolation == IsolationPolicy::enabled;
}

RunResult real_run(const RunPolicy& policy, const std::vector<std::string>& cmd, const RunOptions& opts) {
  auto full = detail::full_command(policy, cmd, opts);
  util::SpawnOptions so;
  so.cwd = opts.cwd;
  const bool bounded = bounds(policy, opts);
  const bool capped = bounded && !detail::memcap_prefix(DEFAULT_MEM_MB).empty();
  // A project's own commands keep the user's environment (its compilers and settings), less what env_unset
  // takes out; a candidate program gets the allow-listed one.
  if (opts.isolate && !opts.host_read_only)
    so.env = detail::isolated_environment(
        opts.cwd, capped ? detail::UserSession::included : detail::UserSession::excluded);
  const int cap = cap_of(policy, opts);
  std::optional<RunCgroup> cgroup;
  if (bounded) {
    // Every isolated run is held to the cap, whatever layers the machine has.
    if (opts.memory_bound == MemoryBound::sanitizer_options) {
      const std::string mb = std::to_string(cap);
      add_sanitizer_option(*so.env, "ASAN_OPTIONS", "hard_rss_limit_mb=" + mb);
      add_sanitizer_option(*so.env, "TSAN_OPTIONS", "memory_limit_mb=" + mb + ":hard_rss_limit_mb=" + mb);
    } else if (!capped) {
      so.address_space_mb = cap;
    }
    if (!capped) {
      if (auto parent = pids_parent()) {
        cgroup.emplace(*parent, MAX_PROCESSES);
        if (cgroup->usable())
          so.join_cgroup = cgroup->join_file();
        else
          cgroup.reset();
      }
    }
  }
  if (!opts.env_unset.empty()) {
    if (!so.env) so.env = util::child_environment();
    for (const auto& name : opts.env_unset)
      std::erase_if(*so.env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  }
  if (!opts.env_overrides.empty()) {
    if (!so.env) so.env = util::child_environment();
    for (const auto& entry : opts.env_overrides) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(*so.env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      so.env->push_back(entry);
    }
  }
  so.input = opts.input_text;
  so.timeout = std::chrono::seconds(opts.wall_ceiling_sec.value_or(opts.timeout_sec));
  so.cpu_limit_sec = opts.timeout_sec;
  if (opts.wall_ceiling_sec) {
    so.group_cpu_limit = std::chrono::seconds(opts.timeout_sec);
    // The group's bound must be the one met: a member killed by its own limit would read as its failure.
    // That limit stays as a backstop, at twice the bound.
    so.cpu_limit_sec = 2 * opts.timeout_sec + CPU_LIMIT_SLACK_SEC;
  }
  so.max_output_bytes = opts.max_output_bytes;
  so.capture_output = opts.keep_output;
  so.capture_channel = opts.capture_channel;
  so.stop = opts.stop;
  auto r = util::run_process(full, so);
  if (r.stopped) {
    RunResult stopped{"", "stopped", r.returncode, false};
    stopped.stopped = true;
    return stopped;
  }
  if (r.timed_out || r.cpu_exhausted) {
    RunResult out{"", "timeout", 124, true};
    out.cpu_exhausted = r.cpu_exhausted && !r.timed_out;
    // A run that met the process cap on its way to the time-out says so.
    if (cgroup && cgroup->bound_reached()) note_limit(out, process_cap_words());
    return out;
  }
  RunResult out{opts.raw_output ? r.out : util::universal_newlines(util::replace_invalid_utf8(r.out)),
                opts.raw_output ? r.err : util::universal_newlines(util::replace_invalid_utf8(r.err)),
                r.returncode, false};
  out.channel = std::move(r.channel);
  out.max_rss_kb = r.max_rss_kb;
  if (r.output_capped) {
    out.output_capped = true;
    if (!out.stderr.empty() && out.stderr.back() != '\n') out.stderr += '\n';
    out.stderr += "quorvane: the program was killed: an output passed " +
                  std::to_string(opts.max_output_bytes) + " bytes\n";
  }
  // Under the address-space limit a thread's stack may be what was refused: with the process count known to
  // be under its cap, that is the memory cap's doing.
  const bool stack_refused = cgroup && so.address_space_mb && !cgroup->bound_reached() && refused_task(out);
  if ((cgroup && cgroup->bound_reached()) || (bounded && !cgroup && out_of_tasks(out, capped)))
    note_limit(out, process_cap_words());
  else if (bounded && out.returncode != 0 && (out_of_memory(out, opts.memory_bound) || stack_refused))
    note_limit(out, memory_cap_words(cap));
  return out;
}

}  // namespace

std::optional<std::string> isolation_status() {
  bool installed = false, works = false;
  if (auto o = probes_override()) {
    installed = o->bwrap.has_value();
    works = installed && o->bwrap_works;
  } else {
    installed = bwrap_path().has_value();
    works = installed && bwrap_probe().works;
  }
  if (!installed) return "bwrap is not on the search path";
  if (!works) return "bwrap cannot create its sandbox on this machine";
  return std::nullopt;
}

bool isolation_available() { return !isolation_status(); }

bool memory_cap_available() {
  if (auto o = probes_override()) return o->systemd_run.has_value() && o->systemd_works;
  static const bool ok = probe_systemd();
  return ok;
}

std::string memory_bound_status() {
  if (memory_cap_available()) return "cgroup (systemd-run)";
  return "address-space limit (RLIMIT_AS); sanitizer runs: their own RSS limit";
}

std::optional<std::string> process_bound_status() {
  const std::string n = std::to_string(MAX_PROCESSES);
  if (memory_cap_available()) return n + " tasks (systemd-run TasksMax)";
  if (pids_parent()) return n + " tasks (pids cgroup)";
  if (namespace_nproc_usable() && prlimit_path())
    return n + " processes (RLIMIT_NPROC in the sandbox's user namespace)";
  return std::nullopt;
}

std::string limit_met(const RunResult& r, const RunOptions& opts, std::string_view cpu) {
  if (r.cpu_exhausted) return "its " + std::to_string(opts.timeout_sec) + " s of " + std::string(cpu);
  return "its " + std::to_string(opts.wall_ceiling_sec.value_or(opts.timeout_sec)) + " s of wall time";
}

SandboxRunner::SandboxRunner(RunPolicy policy) : policy_(policy) {
  if (policy_.mem_mb <= 0) policy_.mem_mb = DEFAULT_MEM_MB;
}

RunResult SandboxRunner::run(const std::vector<std::string>& cmd, const RunOptions& opts) const {
  if (cmd.empty()) throw ValueError("run: empty command");
  return real_run(policy_, cmd, opts);
}

bool SandboxRunner::isolates() const {
  return policy_.isolation == IsolationPolicy::enabled && isolation_available();
}

const ProcessRunner& sandbox_runner() {
  static const SandboxRunner runner;
  return runner;
}

namespace testing {

ScopedProbes::ScopedProbes(Probes fake) {
  std::lock_guard lock(g_probes_mutex);
  previous_ = std::exchange(g_probes_override, std::move(fake));
}

ScopedProbes::~ScopedProbes() {
  std::lock_guard lock(g_probes_mutex);
  g_probes_override = std::move(previous_);
}

void rearm_isolation_warning() { g_isolation_warned.store(false); }

}  // namespace testing

namespace detail {

HiddenEntries unreadable_by_others(const std::string& root) {
  namespace fs = std::filesystem;
  HiddenEntries out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0)
      continue;  // links are left alone: what they name is judged where it lies
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
        out.dirs.push_back(p);
        it.disable_recursion_pending();
      }
    } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH)) {
      out.files.push_back(p);
    }
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.dirs.begin(), out.dirs.end());
  return out;
}

std::vector<std::string> memcap_prefix(int mem_mb) {
  if (!memory_cap_available()) return {};
  auto o = probes_override();
  const std::string systemd_run = o ? *o->systemd_run : *systemd_run_path();
  return {systemd_run,
          "--user",
          "--scope",
          "--quiet",
          "--collect",
          "-p",
          "MemoryMax=" + std::to_string(mem_mb) + "M",
          "-p",
          "MemorySwapMax=0",
          "-p",
          "TasksMax=" + std::to_string(MAX_PROCESSES),
          "--"};
}

std::vector<std::string> isolate_prefix(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& cwd,
                                        const std::optional<std::vector<std::string>>& host_read_only) {
  if (cmd.empty() || !isolation_available()) return {};
  auto o = probes_override();
  auto out = o ? bwrap_base(*o->bwrap, o->bwrap_user_namespace)
               : bwrap_base(*bwrap_path(), bwrap_probe().user_namespace);
  if (host_read_only) {
    // The host first, so that every bind after it (the system's, the hidden entries') lies over it.
    out.insert(out.begin() + 1, {"--ro-bind", "/", "/"});
    for (const std::string& dir : *host_read_only) {
      std::string abs = normalize_abs(util::absolute_lexical(dir, util::current_dir()));
      std::string real = resolve(abs).value_or(abs);
      if (real != "/" && is_directory(real)) out.insert(out.end(), {"--bind", real, real});
    }
  }
  std::set<std::string> bound;     // sandbox paths bound so far
  std::vector<std::string> trees;  // directories among them, whose links the sandbox shows as on the host
  // Directories of the arguments: a work directory among them stays read-only.
  std::set<std::string> arg_dirs;
  for (const auto& arg : cmd) {
    if (arg.empty() || arg[0] != '/') continue;
    // Resolved first: a link (to "/" or anywhere) must not decide what the rules see or what is bound.
    auto real = resolve(arg);
    if (!real || *real == "/") continue;
    const bool dir = is_directory(*real);
    if (bound.insert(*real).second) {
      out.insert(out.end(), {"--ro-bind", *real, *real});
      if (dir) trees.push_back(*real);
    }
    arg_dirs.insert(dir ? *real : util::path_parent(*real));
    // The program is started by the spelling it was given: keep that reachable too. Inside the system
    // directories and the directories bound here the links exist as on the host, and a bind there would
    // have to create its mount point on a read-only mount.
    std::string spelled = normalize_abs(arg);
    const bool shown =
        under_system_dir(spelled) ||
        std::any_of(trees.begin(), trees.end(), [&](const auto& t) { return within(spelled, t); });
    if (spelled != *real && !shown && bound.insert(spelled).second)
      out.insert(out.end(), {"--ro-bind", *real, spelled});
  }
  if (cwd && !cwd->empty()) {
    std::string abs = normalize_abs(util::absolute_lexical(*cwd, util::current_dir()));
    std::string dir = resolve(abs).value_or(abs);
    if (dir != "/") {
      if (!arg_dirs.count(dir))
        out.insert(out.end(), {"--bind", dir, dir});
      else if (!bound.count(dir))
        out.insert(out.end(), {"--ro-bind", dir, dir});
    }
    out.insert(out.end(), {"--chdir", dir});
  }
  return out;
}

std::vector<std::string> full_command(const RunPolicy& policy, const std::vector<std::string>& cmd,
                                      const RunOptions& opts) {
  if (!bounds(policy, opts)) return cmd;
  auto full = memcap_prefix(cap_of(policy, opts));
  auto iso = isolate_prefix(cmd, opts.cwd, opts.host_read_only);
  if (iso.empty() && !cmd.empty()) warn_isolation_missing();
  full.insert(full.end(), iso.begin(), iso.end());
  // Without a cgroup to hold the count, the namespace's own uid does: a limit there counts only the
  // sandbox's processes, where one set outside would count every process of the caller's uid.
  if (!iso.empty() && full.size() == iso.size() && !pids_parent() && namespace_nproc_usable() &&
      prlimit_path()) {
    const std::string n = std::to_string(MAX_PROCESSES);
    full.insert(full.end(), {*prlimit_path(), "--nproc=" + n + ":" + n, "--"});
  }
  full.insert(full.end(), cmd.begin(), cmd.end());
  return full;
}

void sweep_stale_cgroups(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view prefix = "quorvane-";
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    const auto pid = util::parse_int(rest.substr(0, dash));
    if (dash == std::string_view::npos || !pid || *pid <= 0 || !util::parse_int(rest.substr(dash + 1)))
      continue;
    // A process that is gone: its runs' cgroups are empty once their sandboxes died with it.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());
  }
}

std::vector<std::string> isolated_environment(const std::optional<std::string>& cwd, UserSession session) {
  std::vector<std::string> env;
  for (const std::string& whole : util::child_environment()) {
    std::string_view entry(whole);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name != "HOME" &&
        (allowed_variable(name) || (session == UserSession::included && session_variable(name))))
      env.emplace_back(entry);
  }
  // The work directory as the sandbox binds it: through its links.
  std::string home = util::current_dir();
  if (cwd && !cwd->empty()) {
    home = util::absolute_lexical(*cwd, home);
    home = resolve(home).value_or(home);
  }
  env.push_back("HOME=" + home);
  return env;
}

}  // namespace detail

}  // namespace quorvane::runtime
