#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "util/errors.hpp"
#include "util/fs.hpp"

namespace quorvane::util {

namespace fs = std::filesystem;

namespace {

void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has happened already; a directory that cannot be synced only weakens durability.
  if (fd) (void)::fsync(fd.get());
}

// Closes `fd` and throws OSError when the close reports that the data did not reach the file. Linux releases
// the descriptor even on EINTR, and an interrupted close has written what it had.
void close_checked(UniqueFd& fd, const std::string& what) {
  if (fd.close() != 0 && errno != EINTR) throw_errno("cannot write " + what);
}

// Takes an exclusive advisory lock on `fd`, waiting for it; EINTR retries.
void lock_exclusive(int fd, const std::string& what) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno("cannot lock " + what);
  }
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
  const bool follow = opts.follow == FollowLinks::yes;
  const fs::path target = follow ? resolve_write_target(path) : path;
  const std::string what = path.string();

  std::optional<struct stat> old;
  struct stat st {};
  if ((follow ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) == 0 && !S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      throw_errno("cannot write " + what);
    }
    if (!S_ISREG(st.st_mode)) throw OSError("cannot write " + what + ": not a regular file", EINVAL);
    old = st;
  }

  const std::string tmp = unique_tmp(target.string(), opts.suffix);
  // O_NOFOLLOW: a link planted at the temporary's name must not redirect the write.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw_errno("cannot write " + what);
  try {
    if (old) {
      // Owner first: a change of owner clears set-id bits, which the mode then puts back.
      struct stat now {};
      if (::fstat(fd.get(), &now) == 0 && (now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
          ::fchown(fd.get(), old->st_uid, old->st_gid) != 0 && now.st_uid != old->st_uid) {
        // Only a privileged writer can keep another user's file theirs; replaced, it would become ours.
        throw OSError("cannot write " + what + ": it belongs to another user", EPERM);
      }
      if (::fchmod(fd.get(), old->st_mode & 07777) != 0) throw_errno("cannot write " + what);
    }
    write_all(fd.get(), data, what);
    if (::fsync(fd.get()) != 0) throw_errno("cannot write " + what);
    close_checked(fd, what);
    if (opts.before_rename) opts.before_rename(tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot write " + what);
  } catch (...) {
    fd.reset();
    (void)::unlink(tmp.c_str());
    throw;
  }
  sync_dir(target.parent_path());
  return target;
}

void append_line(const fs::path& path, std::string_view line) {
  const std::string what = path.string();
  bool can_read = true;
  UniqueFd fd;
  try {
    fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT, "cannot open");
  } catch (const OSError& e) {
    if (e.errno_value() != EACCES) throw;
    can_read = false;
    fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, "cannot open");
  }
  // Other processes append to the same file: the look at its last byte and the write must be one step, or a
  // neighbour's half-written line reads as a cut one and this line starts with a stray line feed.
  lock_exclusive(fd.get(), what);
  std::string buf;
  struct stat st {};
  if (can_read && ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
  }
  buf.append(line);
  write_all(fd.get(), buf, what);
  close_checked(fd, what);  // also releases the lock
}

bool atomic_create(const fs::path& path, std::string_view data) {
  const std::string what = path.string();
  const std::string tmp = unique_tmp(what);
  UniqueFd fd(open_exclusive(tmp, 0666));
  try {
    write_all(fd.get(), data, what);
    if (::fsync(fd.get()) != 0) throw_errno("cannot write " + what);
    close_checked(fd, what);
    bool placed = true;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        placed = false;
      } else if (errno != EINVAL && errno != ENOSYS) {
        throw_errno("cannot create " + what);
      } else if (::link(tmp.c_str(), path.c_str()) != 0) {
        // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
        if (errno != EEXIST) throw_errno("cannot create " + what);
        placed = false;
      }
      ::unlink(tmp.c_str());  // what is left of it after a link, or the unused temporary
    }
    if (placed) sync_dir(path.parent_path());
    return placed;
  } catch (...) {
    fd.reset();
    (void)::unlink(tmp.c_str());
    throw;
  }
}

void publish_rename(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) == 0) return;
  int err = errno;
  ::unlink(tmp.c_str());
  errno = err;
  throw_errno("cannot rename " + tmp);
}

void publish_new(const std::string& path, std::string_view data) {
  const std::string tmp = unique_tmp(path);
  try {
    UniqueFd fd(open_exclusive(tmp, 0600));
    write_all(fd.get(), data, tmp);
    if (fd.close() != 0) throw_errno("cannot write " + tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  publish_rename(tmp, path);
}

void publish_copy(const std::string& src, const std::string& path) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw_errno("cannot open " + src);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno("cannot stat " + src);
  const std::string tmp = unique_tmp(path);
  try {
    UniqueFd out(open_exclusive(tmp, 0600));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot read " + src);
      }
      if (n == 0) break;
      write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), tmp);
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno("cannot set the mode of " + tmp);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_errno("cannot set the times of " + tmp);
    if (out.close() != 0) throw_errno("cannot write " + tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  in.reset();
  publish_rename(tmp, path);
}

}  // namespace quorvane::util
