#include "util/fs.hpp"

#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace quorvane::util
