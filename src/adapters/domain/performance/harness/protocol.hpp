// The words of the harness program's command line and error stream, in one place for the program text and
// for the code that runs it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::adapters::performance::harness {

// Mode words: the program looks only at the first character.
inline constexpr std::string_view CHECK_MODE = "check";
inline constexpr std::string_view RACE_MODE = "race";
inline constexpr std::string_view BENCH_MODE = "bench";
// The word that opens the peak-memory line on standard error in bench mode.
inline constexpr std::string_view MEM_KB = "MEM_KB";

// Above this many values a floating result prints sums of consecutive blocks instead of every value, so that
// a check at the benchmark size stays far below the sandbox's output cap.
inline constexpr std::size_t FLOAT_PRINT_LIMIT = 65536;

}  // namespace quorvane::adapters::performance::harness
