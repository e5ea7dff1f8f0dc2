#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "util/errors.hpp"
#include "util/fs.hpp"

namespace quorvane::util {

namespace fs = std::filesystem;

namespace {

// Writes all of `data`, retrying short writes and EINTR.
void write_all(int fd, std::string_view data, const std::string& what) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + what);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename has happened already; a directory that cannot be synced only weakens durability.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path resolve_write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops >= 40) {
      errno = ELOOP;
      throw_errno("cannot resolve " + path.string());
    }
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw_errno("cannot resolve " + path.string());
    buf.resize(static_cast<std::size_t>(n));
    fs::path link(buf);
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
}

fs::path atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& opts) {
  const fs::path target = resolve_write_target(path);
  const std::string what = path.string();

  std::optional<struct stat> old;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      throw_errno("cannot write " + what);
    }
    old = st;
  }

  const std::string tmp = unique_tmp(target.string(), opts.suffix);
  // O_NOFOLLOW: a link planted at the temporary's name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("cannot write " + what);
  try {
    if (old) {
      // Owner first: a change of owner clears set-id bits, which the mode then puts back.
      struct stat now {};
      if (::fstat(fd, &now) == 0 && (now.st_uid != old->st_uid || now.st_gid != old->st_gid))
        (void)::fchown(fd, old->st_uid, old->st_gid);  // only a privileged writer can; others keep their own
      if (::fchmod(fd, old->st_mode & 07777) != 0) throw_errno("cannot write " + what);
    }
    write_all(fd, data, what);
    if (::fsync(fd) != 0) throw_errno("cannot write " + what);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw_errno("cannot write " + what);
    if (opts.before_rename) opts.before_rename(tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot write " + what);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    (void)::unlink(tmp.c_str());
    throw;
  }
  sync_dir(target.parent_path());
  return target;
}

void append_line(const fs::path& path, std::string_view line) {
  const std::string what = path.string();
  bool can_read = true;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) {
    can_read = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) throw_errno("cannot open " + what);
  std::string buf;
  struct stat st {};
  if (can_read && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
  }
  buf.append(line);
  try {
    write_all(fd, buf, what);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("cannot write " + what);
}

}  // namespace quorvane::util
