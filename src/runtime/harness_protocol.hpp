// The words between a harness program and the runner that times it: the mode argument it is started with and
// the lines it prints. Both sides name them from here, so they cannot drift apart.
#pragma once

#include <string_view>

namespace quorvane::runtime::harness_protocol {

// First argument: the mode. The harness tells them apart by the first letter ('c', 'r'; anything else is
// bench).
inline constexpr std::string_view MODE_CHECK = "check";
inline constexpr std::string_view MODE_RACE = "race";
inline constexpr std::string_view MODE_BENCH = "bench";

// Check mode, standard output: the line that ends each input's result. The harness flushes after it, so a
// run that dies on one input still delivers the results before it.
inline constexpr std::string_view INPUT_END_LINE = "#end";
// Check mode, standard input: a value below 2^HELD_SIZE_BITS is a plain size; a larger one holds a held-out
// family seed in its high bits and the size in its low bits.
inline constexpr int HELD_SIZE_BITS = 32;

// Bench mode, standard output: one line per timed repetition, its milliseconds.
inline constexpr const char* TIME_LINE_FORMAT = "%.6f\n";

// Bench mode, standard error, after the last repetition: the peak resident set in kibibytes.
inline constexpr std::string_view PEAK_MEMORY_PREFIX = "MEM_KB";
inline constexpr const char* PEAK_MEMORY_LINE_FORMAT = "MEM_KB %ld\n";

}  // namespace quorvane::runtime::harness_protocol
