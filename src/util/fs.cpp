#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.hpp"

namespace quorvane::util {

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

bool exists_no_follow(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int open_exclusive(const std::string& path, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == 1) break;
    ::unlink(path.c_str());
  }
  throw_errno("cannot create " + path);
}

void overwrite_file(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("cannot write " + path);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("cannot write " + path);
}

}  // namespace quorvane::util
