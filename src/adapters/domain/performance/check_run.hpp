// Check-mode runs of one harness executable, read input by input: the program ends each input's result with
// a marker line and flushes, so the input a run died on is known and the run can go on after it.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance {

// Whether a run is of a sanitizer build, whose reports name the failure.
enum class Sanitized { no, yes };
// Whether a failed input ends the check, or the run restarts after it.
enum class OnFailure { stop, go_on };

// What one input gave.
struct InputResult {
  bool ran = false;  // false: never reached (the check stopped before it)
  bool ok = false;
  std::string output;   // the input's result lines, the marker removed (ok inputs only)
  std::string failure;  // why it failed, in words (see run_check)
  std::string report;   // the failed run's standard error
  // Ran to its end, but its second call printed something else than its first.
  bool unstable = false;
  bool timed_out = false;  // its run met the time-out there
};

// The failure of an input whose two calls in one process printed differently.
inline constexpr std::string_view SECOND_CALL_DIFFERS =
    "gave a different result on a second call with the same input";
// The failure of an input that ran past the harness's CPU bound for extreme inputs.
inline constexpr std::string_view OVER_BOUND = "ran past the time limit for one input";

// The results of one check, one entry per input line given.
struct CheckRun {
  std::vector<InputResult> inputs;
  // A run that finished every input and then failed (a leak report, a crash in a destructor): why.
  std::optional<std::string> at_exit;
  // The caller's stop ended the check: what it holds is partial and proves nothing.
  bool stopped = false;
  // A run met its wall ceiling before its CPU bound ("its 300 s of wall time"): a busy machine's doing. The
  // check ended there; what it holds is partial and proves nothing either way.
  std::optional<std::string> ceiling;

  // Index of the first input that did not pass, or none.
  std::optional<std::size_t> first_failure() const;
  // How many inputs did not pass (never reached ones included).
  int failures() const;
  // The indices of the inputs that passed, in order.
  std::vector<std::size_t> passed() const;
  // How many inputs were never reached.
  int not_tried() const;
  // The outputs of the inputs at `indices`, joined in that order.
  std::string joined(const std::vector<std::size_t>& indices) const;
};

// Where a check runs besides the defaults: a working directory, writable inside the sandbox, and "NAME=value"
// entries set over the environment the sandbox allows.
struct RunPlace {
  std::optional<std::string> cwd{};
  std::vector<std::string> env{};
};

// Restarts after failed inputs stop here, so that a program that fails everywhere costs a bounded time; the
// inputs left are counted as failed.
inline constexpr int MAX_FAILED_INPUTS = 200;
inline constexpr int MAX_TIMED_OUT_RUNS = 2;

// Runs `binary` in check mode on `lines` (one input each). A failed input is described as "timed out",
// "exited with N", "printed nothing" (a clean exit before the input's marker), "printed too much",
// OVER_BOUND, or SECOND_CALL_DIFFERS (the run went on after it: the process did not die); a
// sanitized run's failure is the sanitizer's summary line when its output holds a report, else the
// sanitizer labels "san-timeout" and "san-exit N". With OnFailure::stop the check ends at the first failure.
// A requested `stop` kills the run and ends the check, marked stopped. Each run may use `timeout_sec` of CPU
// (the sandboxed program and what it starts) within a wall ceiling several times longer; a run that meets the
// ceiling ends the check, marked with it. The runs go through `runner`.
CheckRun run_check(const runtime::ProcessRunner& runner, const std::string& binary,
                   const std::vector<std::string>& lines, Sanitized sanitized, OnFailure on_failure,
                   int timeout_sec, std::stop_token stop = {}, const RunPlace& place = {});

// Whether a check input line may meet the harness's per-input CPU bound (an extreme line).
bool may_meet_bound(std::string_view line);

// What the harness gives where an input met its bound: every later extreme input that differs from it in its
// size alone (the number's bits above the size bits and the rest of the line equal) and is no smaller met it
// too, unrun. Marks those of `inputs` (one per line, in order) so, whichever runs gave the results.
void drop_as_in_order(const std::vector<std::string>& lines, std::vector<InputResult>& inputs);

// The check of `lines` as another build of an original whose check runs beside it: at once on the inputs that
// cannot meet the bound; then, once `known_failures` gives the inputs the other check failed on (none: it
// ended before knowing), on the rest, less those. The known failures leave `lines` (unless every input is
// one), and the result, over the lines left, is what one run of them in order gives.
CheckRun run_check_beside(const runtime::ProcessRunner& runner, const std::string& binary,
                          std::vector<std::string>& lines,
                          const std::function<std::optional<std::vector<std::string>>()>& known_failures,
                          int timeout_sec);

// The lines of a check input text (each ended by a line feed).
std::vector<std::string> input_lines(const std::string& text);
// The lines at `indices`, in that order.
std::vector<std::string> pick(const std::vector<std::string>& lines, const std::vector<std::size_t>& indices);

}  // namespace quorvane::adapters::performance
