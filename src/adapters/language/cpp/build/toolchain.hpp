// Probes for a compiler and dialect flag with which a small threaded program links under a sanitizer.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

namespace detail {

// The first of (clang++, -std=c++20), (g++, -std=c++2a), (g++, -std=c++17) that compiles and links the probe
// program with `san_flags`; none when none does. Throws OSError when a compiler cannot be started.
std::optional<Toolchain> probe_sanitizer(const std::vector<std::string>& san_flags);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::build
