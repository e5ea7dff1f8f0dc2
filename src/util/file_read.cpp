/*
 * Reads a file block by block from a descriptor that open_regular has checked; read_text builds on
 * that with its UTF-8 check and newline conversion.
 */
#include "util/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/utf8.hpp"

namespace quorvane::util {

std::string read_bytes(const std::filesystem::path& p) {
  UniqueFd fd = open_regular(p, O_RDONLY, "cannot read");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      throw_errno("cannot read " + p.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_text(const std::filesystem::path& p) {
  std::string bytes = read_bytes(p);
  // Checked before conversion, on the bytes as they were read.
  require_utf8(bytes, p.string());
  return universal_newlines(bytes);
}

}  // namespace quorvane::util
