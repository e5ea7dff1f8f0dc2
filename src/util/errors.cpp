/*
 * Sorts exceptions into kind words by dynamic casts, the system's own hierarchy first and then the
 * standard families, and turns errno into an OSError.
 */
#include "util/errors.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace quorvane {

const char* type_name_of(const std::exception& e) noexcept {
  if (auto* q = dynamic_cast<const Error*>(&e)) return q->type_name();
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
      dynamic_cast<const std::domain_error*>(&e))
    return "ValueError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "RuntimeError";
}

std::string describe(const std::exception& e) { return std::string(type_name_of(e)) + ": " + e.what(); }

void throw_errno(const std::string& what) {
  // Saved before the message is built, because allocation or strerror may change errno.
  int err = errno;
  throw OSError(what + ": " + std::strerror(err), err);
}

}  // namespace quorvane
