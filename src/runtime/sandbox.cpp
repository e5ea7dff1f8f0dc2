#include "runtime/sandbox.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "util/paths.hpp"
#include "util/newlines.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace quorvane::runtime {

namespace {

constexpr std::chrono::seconds BWRAP_PROBE_TIMEOUT{10};
constexpr std::chrono::seconds SYSTEMD_PROBE_TIMEOUT{15};
constexpr std::string_view SYSTEM_DIRS[] = {"/lib", "/lib64", "/bin", "/sbin", "/etc"};

std::atomic<bool> g_enabled{true};
std::atomic<int> g_mem_mb{DEFAULT_MEM_MB};

std::mutex g_runner_mutex;
Runner g_runner;  // empty: the real one

std::mutex g_probes_mutex;
std::optional<detail::Probes> g_probes_override;

std::optional<detail::Probes> probes_override() {
  std::lock_guard lock(g_probes_mutex);
  return g_probes_override;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;  // follows links: a link counts when its target exists
}

// Lexically normalised absolute text, a leading "//" folded too.
std::string normalize_abs(std::string_view p) {
  std::string n = util::normpath(p);
  while (n.size() > 1 && n[0] == '/' && n[1] == '/') n.erase(0, 1);
  return n;
}

const std::optional<std::string>& bwrap_path() {
  static const std::optional<std::string> path = util::find_executable("bwrap");
  return path;
}

const std::optional<std::string>& systemd_run_path() {
  static const std::optional<std::string> path = util::find_executable("systemd-run");
  return path;
}

std::vector<std::string> bwrap_base(const std::string& bwrap) {
  std::vector<std::string> out = {bwrap,          "--ro-bind",        "/usr", "/usr", "--proc", "/proc", "--dev", "/dev",
                                  "--unshare-all", "--die-with-parent", "--new-session"};
  for (auto dir : SYSTEM_DIRS) {
    std::string d(dir);
    if (exists(d)) out.insert(out.end(), {"--ro-bind", d, d});
  }
  return out;
}

// A probe's child: no limits, no captured output, /dev/null as input; any failure means the layer is unusable.
bool probe_succeeds(const std::vector<std::string>& argv, std::chrono::seconds timeout, bool user_session) {
  try {
    util::SpawnOptions so;
    so.env = detail::isolated_environment(std::nullopt, user_session);
    so.timeout = timeout;
    so.capture_output = false;
    auto r = util::run_process(argv, so);
    return !r.timed_out && r.returncode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool probe_bwrap() {
  const auto& bwrap = bwrap_path();
  if (!bwrap) return false;
  auto argv = bwrap_base(*bwrap);
  argv.push_back(util::find_executable("true").value_or("/bin/true"));
  return probe_succeeds(argv, BWRAP_PROBE_TIMEOUT, false);
}

bool probe_systemd() {
  const auto& systemd_run = systemd_run_path();
  if (!systemd_run) return false;
  return probe_succeeds({*systemd_run, "--user", "--scope", "--quiet", "--collect", "-p", "MemoryMax=64M", "--", "true"},
                        SYSTEMD_PROBE_TIMEOUT, true);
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

RunResult real_run(const std::vector<std::string>& cmd, const RunOptions& opts) {
  auto full = detail::full_command(cmd, opts);
  util::SpawnOptions so;
  so.cwd = opts.cwd;
  const bool capped = opts.isolate && full.size() > cmd.size() && !detail::memcap_prefix(DEFAULT_MEM_MB).empty();
  if (opts.isolate) so.env = detail::isolated_environment(opts.cwd, capped);
  so.input = opts.input_text;
  so.timeout = std::chrono::seconds(opts.timeout_sec);
  so.cpu_limit_sec = opts.timeout_sec;
  auto r = util::run_process(full, so);
  if (r.timed_out) return RunResult{"", "timeout", 124, true};
  return RunResult{util::universal_newlines(util::replace_invalid_utf8(r.out)),
                   util::universal_newlines(util::replace_invalid_utf8(r.err)), r.returncode, false};
}

}  // namespace

bool isolation_available() {
  if (auto o = probes_override()) return o->bwrap.has_value() && o->bwrap_works;
  static const bool ok = probe_bwrap();  // concurrent first callers wait for the one probe
  return ok;
}

bool memory_cap_available() {
  if (auto o = probes_override()) return o->systemd_run.has_value() && o->systemd_works;
  static const bool ok = probe_systemd();
  return ok;
}

RunResult run(const std::vector<std::string>& cmd, const RunOptions& opts) {
  Runner fake;
  {
    std::lock_guard lock(g_runner_mutex);
    fake = g_runner;
  }
  if (fake) return fake(cmd, opts);
  if (cmd.empty()) throw ValueError("run: empty command");
  return real_run(cmd, opts);
}

void set_policy(bool enabled, std::optional<int> mem_mb) {
  g_enabled.store(enabled);
  if (mem_mb && *mem_mb != 0) g_mem_mb.store(*mem_mb);
}

ScopedRunner::ScopedRunner(Runner fake) {
  std::lock_guard lock(g_runner_mutex);
  previous_ = std::exchange(g_runner, std::move(fake));
}

ScopedRunner::~ScopedRunner() {
  std::lock_guard lock(g_runner_mutex);
  g_runner = std::move(previous_);
}

namespace detail {

Policy policy() { return Policy{g_enabled.load(), g_mem_mb.load()}; }

ScopedProbes::ScopedProbes(Probes fake) {
  std::lock_guard lock(g_probes_mutex);
  previous_ = std::exchange(g_probes_override, std::move(fake));
}

ScopedProbes::~ScopedProbes() {
  std::lock_guard lock(g_probes_mutex);
  g_probes_override = std::move(previous_);
}

std::vector<std::string> memcap_prefix(int mem_mb) {
  if (!memory_cap_available()) return {};
  auto o = probes_override();
  const std::string systemd_run = o ? *o->systemd_run : *systemd_run_path();
  return {systemd_run, "--user", "--scope", "--quiet", "--collect", "-p", "MemoryMax=" + std::to_string(mem_mb) + "M",
          "-p", "MemorySwapMax=0", "--"};
}

std::vector<std::string> isolate_prefix(const std::vector<std::string>& cmd, const std::optional<std::string>& cwd) {
  if (cmd.empty() || !isolation_available()) return {};
  auto o = probes_override();
  auto out = bwrap_base(o ? *o->bwrap : *bwrap_path());
  std::set<std::string> bound;
  for (const auto& arg : cmd) {
    if (arg.empty() || arg[0] != '/' || !exists(arg)) continue;
    std::string norm = normalize_abs(arg);
    // Binding the directory of an entry directly under the root would expose the whole host: bind the
    // entry alone then (and never "/" itself).
    std::string dir = util::path_parent(norm);
    if (dir == "/") dir = norm;
    if (dir == "/" || !bound.insert(dir).second) continue;
    out.insert(out.end(), {"--ro-bind", dir, dir});
  }
  if (cwd && !cwd->empty()) {
    std::string dir = normalize_abs(util::absolute_lexical(*cwd, util::current_dir()));
    if (dir != "/" && !bound.count(dir)) out.insert(out.end(), {"--bind", dir, dir});
    out.insert(out.end(), {"--chdir", dir});
  }
  return out;
}

std::vector<std::string> full_command(const std::vector<std::string>& cmd, const RunOptions& opts) {
  if (!opts.isolate || !g_enabled.load()) return cmd;
  int cap = opts.mem_mb && *opts.mem_mb != 0 ? *opts.mem_mb : g_mem_mb.load();
  auto full = memcap_prefix(cap);
  auto iso = isolate_prefix(cmd, opts.cwd);
  full.insert(full.end(), iso.begin(), iso.end());
  full.insert(full.end(), cmd.begin(), cmd.end());
  return full;
}

std::vector<std::string> isolated_environment(const std::optional<std::string>& cwd, bool user_session) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name != "HOME" && (allowed_variable(name) || (user_session && session_variable(name))))
      env.emplace_back(entry);
  }
  std::string home = cwd && !cwd->empty() ? util::absolute_lexical(*cwd, util::current_dir()) : util::current_dir();
  env.push_back("HOME=" + home);
  return env;
}

}  // namespace detail

}  // namespace quorvane::runtime
