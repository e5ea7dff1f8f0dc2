/*
 * Checks, names, opens and writes files for code that publishes through temporaries. unique_tmp
 * and tmp_owner are two halves of one naming scheme and must change together, or
 * remove_orphan_temporaries would miss leftovers or misread their owner. Failures of opening and
 * writing throw with errno's text, while the sweep and the existence test swallow theirs.
 * open_exclusive returns a bare descriptor, which its caller has to close.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "util/errors.hpp"

namespace quorvane::util {

std::optional<std::string> leaves_root(const std::string& root, const std::string& name) {
  if (name.empty() || name.front() == '/') return "is outside the project";
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;  // the caller's own read of the file reports what is wrong
  std::size_t at = 0;
  while (at <= name.size()) {
    // For "a/b" the first pass takes "a" and the second "b". With no slash left, min turns npos
    // into the name's length, which marks the last component and ends the loop.
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    const bool last = slash == name.size();
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return "is outside the project";
    struct stat st {};
    // Looked up from the open folder instead of by full path, so a parent renamed during the walk
    // does not change where the check looks.
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return last ? "is a symbolic link" : "is beyond a symbolic link";
    // The name itself is no link, or a plain file stands where a folder would be needed; there is
    // nothing further to walk.
    if (last || !S_ISDIR(st.st_mode)) return std::nullopt;
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Replaced by a link between the two calls: O_NOFOLLOW fails it with ELOOP or ENOTDIR.
    if (!next)
      return errno == ELOOP || errno == ENOTDIR ? std::optional<std::string>("is beyond a symbolic link")
                                                : std::nullopt;
    dir = std::move(next);
  }
  return std::nullopt;
}

long current_tid() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

std::string unique_tmp(std::string_view path, std::string_view suffix) {
  std::string out(path);
  out += '.';
  out += std::to_string(::getpid());
  out += '.';
  out += std::to_string(current_tid());
  out += '.';
  out += suffix;
  return out;
}

namespace {

// The pid in "<name>.<pid>.<tid>.<suffix>", or 0 when `file` is not named so.
pid_t tmp_owner(std::string_view file, std::string_view suffix) {
  if (file.size() <= suffix.size() + 1 || !file.ends_with(suffix) ||
      file[file.size() - suffix.size() - 1] != '.')
    return 0;
  // "a.o.120.121.tmp" is cut to "a.o.120.121"; the helper then takes 121 and 120 from the end,
  // because the name in front may hold dots of its own.
  file.remove_suffix(suffix.size() + 1);
  auto number_before = [&](std::string_view& s) -> std::optional<long> {
    std::size_t dot = s.rfind('.');
    // Digits must follow the dot and something must stand before it, so ".120" is refused.
    if (dot == std::string_view::npos || dot + 1 == s.size() || dot == 0) return std::nullopt;
    long v = 0;
    for (char c : s.substr(dot + 1)) {
      // The bound is tested before multiplying, so v stays at or below 1000000009 and fits the
      // later cast to pid_t.
      if (c < '0' || c > '9' || v > 100000000) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    s = s.substr(0, dot);
    return v;
  };
  if (!number_before(file)) return 0;  // the thread id
  std::optional<long> pid = number_before(file);
  return pid && *pid > 0 ? static_cast<pid_t>(*pid) : 0;
}

}  // namespace

void remove_orphan_temporaries(const std::filesystem::path& dir, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string file = it->path().filename().string();
    pid_t owner = tmp_owner(file, suffix);
    // This process is skipped because another of its threads may still be writing the file.
    if (owner == 0 || owner == self) continue;
    // Signal 0 delivers nothing and merely tests for the process. ESRCH alone proves that it is
    // gone; EPERM means that it exists under another user.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about: keep
    struct stat st {};
    // lstat keeps a symbolic link that happens to bear such a name from being removed.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(it->path().c_str());
  }
}

bool exists(const std::filesystem::path& path, FollowLinks follow) noexcept {
  struct stat st {};
  return (follow == FollowLinks::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

UniqueFd open_regular(const std::filesystem::path& path, int flags, const std::string& what, mode_t mode) {
  const std::string named = what + " " + path.string();
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) throw_errno(named);
  struct stat st {};
  // The type is taken from the open descriptor, not from the path, so a path replaced after the
  // open cannot change the answer.
  if (::fstat(fd.get(), &st) != 0) throw_errno(named);
  // The null device is the one non-file accepted: it ends at once and discards, as a sink is asked to.
  const bool null_device = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
  if (!S_ISREG(st.st_mode) && !null_device) {
    const bool dir = S_ISDIR(st.st_mode);
    throw OSError(named + (dir ? ": is a directory" : ": not a regular file"), dir ? EISDIR : EINVAL);
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + what);
    }
    // After 4 of 10 bytes are written, the next call gets the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int open_exclusive(const std::string& path, mode_t mode) {
  // The first EEXIST removes the leftover and tries again; a second one is reported. The break
  // follows the failed open directly, so errno still belongs to it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == 1) break;
    ::unlink(path.c_str());
  }
  throw_errno("cannot create " + path);
}

void overwrite_file(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw_errno("cannot write " + path);
  write_all(fd.get(), data, path);
  // Some file systems report a failed write only on closing, so the result is checked here.
  if (fd.close() != 0) throw_errno("cannot write " + path);
}

}  // namespace quorvane::util
