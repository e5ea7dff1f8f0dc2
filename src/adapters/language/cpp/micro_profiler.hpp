// The micro-profiler: ranks a file's candidate functions by timing one call of each from a generated driver
// program that holds the source unchanged, built once and run isolated.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp {

// Function name to elapsed milliseconds.
using Timings = std::map<std::string, double>;

// The default argument given to every candidate.
inline constexpr unsigned long PROFILE_N = 200000;

// Times `funcs`, each called once as F(n) in the given order, each result's size() kept live; empty when the
// driver does not build (a candidate that cannot be called so, a source with its own main) or prints nothing.
// The compiler and the program run through `runner`, each compile or link step within `build_timeout_sec` of
// CPU. Errors from creating the work directory, starting the compiler or starting the program reach the
// caller.
Timings profile_functions(const runtime::ProcessRunner& runner, const std::string& source,
                          const std::vector<std::string>& funcs, unsigned long n = PROFILE_N,
                          int build_timeout_sec = build::DEFAULT_BUILD_TIMEOUT_SEC);

}  // namespace quorvane::adapters::cpp
