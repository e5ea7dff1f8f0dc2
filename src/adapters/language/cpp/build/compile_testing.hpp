// Hooks for tests and benchmarks of the build: the process-wide probe memos.
#pragma once

#include <string>
#include <vector>

namespace quorvane::adapters::cpp::build::testing {

// Forgets the memoized ccache answer.
void reset_ccache();
// Forgets the memoized fast-linker probes.
void reset_fast_linker();
// Forgets the memoized compiler identities, include searches and default dialects, and which programs rest
// after a time-out.
void reset_compiler_identity();
// Forgets which programs rest after a time-out.
void reset_probe_rests();
// Records `flags` as the fast-linker answer for `cxx` without probing.
void set_fast_linker(const std::string& cxx, std::vector<std::string> flags);

}  // namespace quorvane::adapters::cpp::build::testing
