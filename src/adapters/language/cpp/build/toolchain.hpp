// Probes for a compiler and dialect flag with which a small threaded program links under a sanitizer.
#pragma once

#include <optional>
#include <string>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// A compiler driver and the dialect flag to build with it.
struct Toolchain {
  std::string cxx;
  std::string std_flag;
  bool operator==(const Toolchain&) const = default;
};

// AddressSanitizer with UndefinedBehaviorSanitizer; memoized for the process, an absent answer included. The
// probes run through `runner`.
std::optional<Toolchain> sanitizer_toolchain(const runtime::ProcessRunner& runner);
// ThreadSanitizer; memoized.
std::optional<Toolchain> tsan_toolchain(const runtime::ProcessRunner& runner);
// MemorySanitizer; memoized. No rung builds with it (it needs an instrumented standard library, which few
// installations have); it is probed like the other two as part of the build package's interface.
std::optional<Toolchain> msan_toolchain(const runtime::ProcessRunner& runner);

// What a build may start with before the probe of the same name answers: the answer memoized in this process
// (none when it found none), else the toolchain kept on disk, else the first candidate. Never probes; may
// read the compilers' "--version" (through `runner`) for the kept answer's key.
std::optional<Toolchain> predicted_sanitizer_toolchain(const runtime::ProcessRunner& runner);
std::optional<Toolchain> predicted_tsan_toolchain(const runtime::ProcessRunner& runner);

}  // namespace quorvane::adapters::cpp::build
