// CTest discovery: a CMake build directory turned into ready-made test, build and benchmark commands, with
// the tests optionally narrowed to those whose executables touch the functions of one translation unit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp {

// What discovery found; a default-constructed record means nothing was found.
struct Discovered {
  std::optional<std::string> test_command;   // rebuild, then run the chosen correctness tests (POSIX shell)
  std::optional<std::string> bench_command;  // never set by discovery
  std::vector<std::string> bench_argv;       // the chosen benchmark test's command, executable first
  std::optional<std::string> build_command;  // the rebuild command; set exactly when a benchmark was chosen
  std::vector<std::string> tests;            // every listed test, in listing order
  bool targeted = false;                     // the pool was narrowed to the tests exercising the target unit
  std::vector<std::string> targeted_tests;   // the pool's names, in listing order

  bool operator==(const Discovered&) const = default;
};

// Lists the tests of `build_dir` with ctest and derives the commands; narrows them by symbols when
// `target_file` is given. Best-effort: missing tools, a failed or unreadable listing and an empty suite all
// give an empty Discovered. ctest and nm run through `runner`. Prints nothing; raises only Interrupted.
Discovered discover_ctest(const runtime::ProcessRunner& runner, const std::string& build_dir,
                          const std::optional<std::string>& target_file = std::nullopt);

}  // namespace quorvane::adapters::cpp
