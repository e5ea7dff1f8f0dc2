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
// Check mode, standard input: this bit of a held-out family line (above the seed's bits) asks for the extreme
// values of a lone integer (near its type's maximum); such an input gets a CPU bound of its own.
inline constexpr int HELD_EXTREME_BIT = 62;
// Check mode, standard input: a held-out family line with this bit (within the seed's top) is followed, after
// a blank, by an unsigned decimal 64-bit value: a literal of the function's source that the integer
// arguments, elements and characters take. Such lines have the extreme bit too, so each call has the CPU
// bound.
inline constexpr int HELD_LITERAL_BIT = 61;
// A literal line whose seed is even builds its strings of the literal's character alone, when it is one.
// Check mode, standard input: a held-out family line with this bit builds every element and character of its
// containers, strings and buffers from one fill, by its seed modulo 3: the type's maximum, its minimum, or
// what a plain size builds. Such lines have the extreme bit too, so that each call is bounded
// (LIMIT_BOUND_MS): they hold sizes up to the largest that the original's first call fits, past the
// benchmark's.
inline constexpr int HELD_LIMIT_BIT = 63;
// Check mode: the low bits of an extreme line's seed number it among the extreme lines (0 to 23), so that
// each takes its own edge kind of a lone integer.
inline constexpr int HELD_SLOT_BITS = 5;
inline constexpr int HELD_EXTREME_SLOTS = 24;
// Check mode: a held-out family line (not extreme) whose seed's low HELD_TOUCH_BITS are HELD_TOUCH_EDGE or
// HELD_TOUCH_CORNER gives the first two aggregate parameters of one type values that touch, whether their
// fields read as corner and extent or as two corners: along an edge, or at a corner.
inline constexpr int HELD_TOUCH_BITS = 12;
inline constexpr unsigned long long HELD_TOUCH_EDGE = 0x7A5;
inline constexpr unsigned long long HELD_TOUCH_CORNER = 0x7A6;
// Check mode: the CPU milliseconds one call of an extreme input may take; past it the harness exits with
// BOUND_EXIT_STATUS. Short: an original that loops up to such a value never ends, and each of its runs
// and its sanitizer runs would pay the bound.
inline constexpr int EXTREME_BOUND_MS = 250;
// Check mode: the CPU milliseconds of a limit line's call and the building of its arguments, at a size whose
// first call the original finished within the benchmark's size bound: a rewrite has room to be slower there.
inline constexpr int LIMIT_BOUND_MS = 2000;
inline constexpr int BOUND_EXIT_STATUS = 86;
// Check mode, standard output: where a build can, each extreme input runs in a child process of its own, so
// that meeting the bound ends that input alone; the input's result is then this line before the marker. It
// stands too, unrun, for a later extreme input that differs from one that met it in its size alone (the
// bits above HELD_SIZE_BITS and any literal the same) and is no smaller.
inline constexpr std::string_view BOUND_LINE = "#bound";

// Check mode, standard output: every input is built and called twice in one process. This line stands
// between the two passes; the second prints nothing of its own but, as the input's last line before the
// marker, whether it would have printed what the first did.
inline constexpr std::string_view SECOND_PASS_LINE = "#again";
inline constexpr std::string_view SECOND_PASS_SAME = "#same";
inline constexpr std::string_view SECOND_PASS_DIFFERS = "#differs";
// Check mode, standard output: the line that stands for the result when an exception leaves the call,
// followed by the exception's type and its what() text (bytes outside printable ASCII escaped).
inline constexpr std::string_view EXCEPTION_PREFIX = "#throw";
// Check mode, standard output: after the result, the checksums of the parameters passed by reference or
// pointer, as the call left them.
inline constexpr std::string_view ARGUMENTS_PREFIX = "#args";

// Check mode, standard output: after the result, each parameter the function writes through, as the call
// left it: a line with this word and the parameter's position, then its value printed as a result is.
inline constexpr std::string_view PARAMETER_PREFIX = "#param";

// Check mode, standard output: after each call, the process state a caller meets, as fields "key=value" after
// this word, one per STATE_PARTS key.
inline constexpr std::string_view STATE_PREFIX = "#state";
struct StatePart {
  std::string_view key;
  std::string_view words;  // what a change of it is called
};
inline constexpr StatePart STATE_PARTS[] = {
    {"fenv", "the floating-point environment"},
    {"errno", "errno"},
    {"locale", "the locale"},
    {"signals", "a signal's disposition"},
    {"sigmask", "the signal mask"},
    {"timers", "an interval timer"},
    {"fds", "the open descriptors"},
    {"rlimits", "the resource limits"},
    {"umask", "the umask"},
    {"cwd", "the working directory"},
    {"environ", "the environment variables"},
    {"threads", "the running threads"},
};
// Check mode, standard output: on the sizes up to SHAPES_MAX_SIZE every input is also called with its
// arguments in other representations; after the second pass's line, this word and one field per
// representation, "=" when it printed what the plain one did, else a checksum.
inline constexpr std::string_view SHAPES_PREFIX = "#shapes";
inline constexpr unsigned long SHAPES_MAX_SIZE = 65536;
struct Shape {
  std::string_view words;  // "the rewrite gives another result for arguments ..."
};
inline constexpr Shape SHAPES[] = {
    {"strings and containers grown by push_back"},
    {"strings and containers with spare capacity reserved"},
    {"argument objects on the heap and pointer buffers one element past an aligned start"},
};

// Check mode, standard output: where the function computes with floating values, every input up to
// ROUNDING_MAX_SIZE is called again under each other rounding mode (FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO),
// after the representations; each such pass prints whole after this word and the mode's name.
inline constexpr std::string_view ROUNDING_PREFIX = "#round";
inline constexpr unsigned long ROUNDING_MAX_SIZE = 4096;

// Bench mode, standard output: one line per timed repetition, its wall-clock and then its CPU milliseconds
// (the calling thread's CPU clock, or the process's where the call ran other threads). A line with one
// figure gives both.
inline constexpr const char* TIME_LINE_FORMAT = "%.6f %.6f\n";

// Bench mode, standard error, after the last repetition: the peak resident set in kibibytes.
inline constexpr std::string_view PEAK_MEMORY_PREFIX = "MEM_KB";
inline constexpr const char* PEAK_MEMORY_LINE_FORMAT = "MEM_KB %ld\n";

// Bench mode, after its first call, on the result channel (the pipe the runner hands the program on
// util::CHANNEL_FD, which the program moves away before any code of the source runs, writes this one line
// to and closes): this word, the digest of what check mode prints of the
// call (hexadecimal), the bytes the heap holds afterwards of what the call allocated and the bytes it
// allocated (each "-" where they are not counted), and 1 when the printed values are floating, else 0.
inline constexpr std::string_view RESULT_PREFIX = "RESULT";

}  // namespace quorvane::runtime::harness_protocol
