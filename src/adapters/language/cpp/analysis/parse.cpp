#include "adapters/language/cpp/analysis/parse.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "util/text.hpp"

extern char** environ;

namespace quorvane::adapters::cpp::analysis {

namespace {

constexpr std::size_t MEMO_ENTRIES = 16;
constexpr std::size_t MAX_ERRORS = 5;
constexpr auto DISCOVERY_TIMEOUT = std::chrono::seconds(20);

thread_local Flags t_extra;

detail::LruMemo<ParsedUnit>& unit_memo() {
  static detail::LruMemo<ParsedUnit> memo(MEMO_ENTRIES);
  return memo;
}

detail::LruMemo<FunctionList>& funcs_memo() {
  static detail::LruMemo<FunctionList> memo(MEMO_ENTRIES);
  return memo;
}

Flags base_flags() { return {"-std=c++17", "-fPIC"}; }

const char* error_code_name(CXErrorCode code) {
  switch (code) {
    case CXError_Success: return "Success";
    case CXError_Failure: return "Failure";
    case CXError_Crashed: return "Crashed";
    case CXError_InvalidArguments: return "InvalidArguments";
    case CXError_ASTReadError: return "ASTReadError";
  }
  return "Failure";
}

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts `argv` in a process group of its own with stdin from /dev/null, both outputs piped, and collects the
// standard error until both pipes close or the deadline passes (then the whole group is killed). Returns the
// standard error, or nothing when the child could not be started or timed out.
// A small stand-in for the shared process primitive, which does not exist yet.
std::optional<std::string> run_capture_stderr(const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout) {
  Fd out_r, out_w, err_r, err_w, null_in;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  out_r.fd = p[0];
  out_w.fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  err_r.fd = p[0];
  err_w.fd = p[1];
  null_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in.fd < 0) return std::nullopt;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, null_in.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  null_in.reset();
  if (rc != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string err;
  bool timed_out = false;
  char buf[8192];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int pr = ::poll(fds, n, static_cast<int>(left.count()) + 1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (fds[i].fd == err_r.fd) err.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      (fds[i].fd == err_r.fd ? err_r : out_r).reset();
    }
  }
  // A child may close its pipes and linger: the deadline bounds the wait for its exit as well.
  int status = 0;
  while (!timed_out) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return err;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

ParseFailure::ParseFailure(std::string kind)
    : Error("libclang returned no translation unit (" + kind + ")"), kind_(std::move(kind)) {}

ParsedUnit::ParsedUnit(CXIndex index, CXTranslationUnit tu, std::string source, Flags extra)
    : index_(index), tu_(tu), source_(std::move(source)), extra_(std::move(extra)) {}

ParsedUnit::~ParsedUnit() {
  if (tu_ != nullptr) clang_disposeTranslationUnit(tu_);
  if (index_ != nullptr) clang_disposeIndex(index_);
}

void set_parse_args(const std::optional<Flags>& flags) { t_extra = flags ? *flags : Flags{}; }

const Flags& extra() { return t_extra; }

namespace detail {

Flags include_flags_from(std::string_view stderr_text) {
  Flags out = base_flags();
  bool grab = false;
  for (const std::string& line : util::split_lines(stderr_text)) {
    if (line.find("search starts here:") != std::string::npos) {
      grab = true;
    } else if (line.find("End of search list.") != std::string::npos) {
      break;
    } else if (grab) {
      std::string_view d = util::strip(line);
      if (auto cut = d.find(" (framework"); cut != std::string_view::npos) d = util::strip(d.substr(0, cut));
      std::string dir(d);
      if (!dir.empty() && is_directory(dir)) {
        out.push_back("-isystem");
        out.push_back(dir);
      }
    }
  }
  return out;
}

Flags discover_include_flags(const std::string& program, std::chrono::milliseconds timeout) {
  auto err = run_capture_stderr({program, "-E", "-x", "c++", "-v", "-"}, timeout);
  if (!err || !util::is_valid_utf8(*err)) return base_flags();
  return include_flags_from(util::universal_newlines(*err));
}

}  // namespace detail

const Flags& parse_args() {
  static std::once_flag once;
  static Flags flags;
  std::call_once(once, [] {
    flags = detail::discover_include_flags("clang++", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          DISCOVERY_TIMEOUT));
  });
  return flags;
}

UnitPtr tu(const std::string& source, const Flags& extra) {
  if (auto hit = unit_memo().get(source, extra)) return hit;

  const Flags& base = parse_args();
  std::vector<const char*> argv;
  argv.reserve(base.size() + extra.size());
  for (const auto& a : base) argv.push_back(a.c_str());
  for (const auto& a : extra) argv.push_back(a.c_str());

  CXIndex index = clang_createIndex(0, 0);
  if (index == nullptr) throw ParseFailure("Failure");
  CXUnsavedFile unsaved{IN_FILE.data(), source.data(), static_cast<unsigned long>(source.size())};
  CXTranslationUnit unit = nullptr;
  CXErrorCode code = clang_parseTranslationUnit2(index, IN_FILE.data(), argv.data(), static_cast<int>(argv.size()),
                                                 &unsaved, 1, CXTranslationUnit_None, &unit);
  if (code != CXError_Success || unit == nullptr) {
    if (unit != nullptr) clang_disposeTranslationUnit(unit);
    clang_disposeIndex(index);
    throw ParseFailure(error_code_name(code == CXError_Success ? CXError_Failure : code));
  }
  auto parsed = std::make_shared<const ParsedUnit>(index, unit, source, extra);
  return unit_memo().put(source, extra, std::move(parsed));
}

std::vector<std::string> parse_errors(const std::string& source, const Flags& extra_flags) {
  const Flags& flags = extra_flags.empty() ? extra() : extra_flags;
  UnitPtr unit;
  try {
    unit = tu(source, flags);
  } catch (const ParseFailure& e) {
    return {"libclang parse failed: " + e.kind()};
  } catch (const std::exception& e) {
    return {std::string("libclang parse failed: ") + type_name_of(e)};
  }
  auto lk = unit->lock();
  std::vector<std::string> out;
  std::set<std::string> seen;
  unsigned n = clang_getNumDiagnostics(unit->tu());
  for (unsigned i = 0; i < n; ++i) {
    CXDiagnostic d = clang_getDiagnostic(unit->tu(), i);
    CXDiagnosticSeverity sev = clang_getDiagnosticSeverity(d);
    if (sev >= CXDiagnostic_Error) {
      std::string text = take(clang_getDiagnosticSpelling(d));
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
    clang_disposeDiagnostic(d);
    if (out.size() >= MAX_ERRORS) break;
  }
  return out;
}

FunctionListPtr infile_funcs(const std::string& source, const Flags& extra) {
  if (auto hit = funcs_memo().get(source, extra)) return hit;
  UnitPtr unit = tu(source, extra);
  auto list = std::make_shared<FunctionList>();
  list->unit = unit;
  {
    auto lk = unit->lock();
    funcs(*unit, [&](CXCursor c) {
      list->funcs.push_back(c);
      return true;
    });
  }
  return funcs_memo().put(source, extra, std::move(list));
}

}  // namespace quorvane::adapters::cpp::analysis
