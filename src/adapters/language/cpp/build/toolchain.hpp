// Probes for a compiler and dialect flag with which a small threaded program links under a sanitizer.
#pragma once

#include <optional>
#include <string>

namespace quorvane::adapters::cpp::build {

// A compiler driver and the dialect flag to build with it.
struct Toolchain {
  std::string cxx;
  std::string std_flag;
  bool operator==(const Toolchain&) const = default;
};

// AddressSanitizer with UndefinedBehaviorSanitizer; memoized for the process, an absent answer included.
std::optional<Toolchain> sanitizer_toolchain();
// ThreadSanitizer; memoized.
std::optional<Toolchain> tsan_toolchain();
// MemorySanitizer; memoized.
std::optional<Toolchain> msan_toolchain();

}  // namespace quorvane::adapters::cpp::build
