// The sanitizer rung of the correctness ladder: the rewrite's harness rebuilt with AddressSanitizer and
// UndefinedBehaviorSanitizer (and ThreadSanitizer when concurrent calls may share memory), built early so
// the builds overlap the plain pair, and graded only after the differential test passed.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/san_report.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "engine/records.hpp"
#include "engine/words.hpp"
#include "runtime/sandbox.hpp"
#include "util/ahead.hpp"

namespace quorvane::adapters::performance {

// Whether the sanitizer rung is asked for (the configured `min_rung` is 3 or more).
enum class SanitizersWanted { no, yes };

// The pending sanitizer builds; a future without a shared state was not submitted, one that yields none
// found no toolchain or, for ThreadSanitizer, was not needed. Destroying the object waits for the builds and
// probes still running. The original's builds tell the rewrite's faults from its own; they are made only when
// a run of the rewrite's fails: they start as soon as the rewrite's early run has failed, or else when first
// asked for. The rewrite's own are shared: its runs may start ahead of the grading.
struct SanitizerBuilds {
  // One of the original's builds, started once, by whichever asks first; never asked, it is never made.
  class Start;
  std::shared_ptr<const runtime::ProcessRunner> runner;  // what the builds and the runs of them go through
  std::shared_future<std::optional<cpp::build::Artifact>> san;
  std::shared_future<std::optional<cpp::build::Artifact>> tsan;
  std::shared_future<std::optional<cpp::build::Artifact>> orig_san;
  std::shared_future<std::optional<cpp::build::Artifact>> orig_tsan;
  std::shared_ptr<Start> orig_san_start;  // none: orig_san starts when it is waited for
  std::shared_ptr<Start> orig_tsan_start;
};

// A grade: rung 1 (not proven sanitizer-clean) or 3, and the label for Witness.sanitizer.
struct SanitizerGrade {
  int rung = 1;
  std::string label;
  int dropped = 0;            // inputs left out because the original fails on them under the sanitizers
  std::string original;       // what the original's sanitizer builds showed, in words; empty: nothing
  bool unverifiable = false;  // the original fails under the sanitizers on every input
  // A build the grade needed ran out of time, or a run met its wall ceiling, in words that name it and the
  // limit it met ("the ASan/UBSan build of the rewrite used its 120 s of compiler CPU"); the grade then
  // proves nothing either way, and its label says which of the two.
  std::string timed_out;
  bool operator==(const SanitizerGrade&) const = default;
};

// Starts the sanitizer builds of `var_program` (the rewrite's harness program) on worker threads, into
// `wd`/var_san and var_tsan, and readies those of `orig_program` (the original's) into orig_san and
// orig_tsan. The ThreadSanitizer build is made only when `func` in `var_src` (the whole rewritten file, read
// with the unit's parse `flags`) may share memory between concurrent calls; otherwise its future yields
// none. The two toolchain probes run side by side, and the rewrite's builds do not wait for them: each starts
// with the predicted toolchain and is made again when its probe answers another. Nothing is probed or built
// when the rung is not wanted. The builds and probes follow `setup`, and so do the runs of the builds.
SanitizerBuilds submit_builds(const RunSetup& setup, const std::string& wd, const std::string& var_src,
                              const std::string& func, const std::vector<std::string>& flags,
                              const std::string& var_program, const std::string& orig_program,
                              const engine::VerifyCtx* ctx, SanitizersWanted want);

// Only the original's ASan/UBSan build of `orig_program`, into `wd`/orig_san, probed and made when first
// asked for: a check that grades no sanitizer rung still tells the original's faults from the rewrite's.
SanitizerBuilds original_builds(const RunSetup& setup, const std::string& wd, const std::string& orig_program,
                                const engine::VerifyCtx* ctx);

// The rewrite's sanitizer runs started before the plain checks have chosen the inputs: the check on
// `inputs`, each build's run as soon as that build is made. Destroying it stops what still runs and waits.
class EarlyRuns {
 public:
  EarlyRuns(const SanitizerBuilds& builds, std::vector<std::string> inputs);
  // The check, when it ran to its end or stopped at a failure, for the inputs it shares with `inputs` from
  // the first on: one result per input of `inputs`, or fewer when the lists part before the run failed,
  // the rest then the caller's to run. None when it did not run, shares no first input, or failed only at
  // its exit on a list that was not `inputs`. Once.
  std::optional<CheckRun> check(const std::vector<std::string>& inputs);
  // The race run, when it ran to its end; none otherwise. Once.
  std::optional<runtime::RunResult> race();
  // The guess was wrong: what still runs is not wanted.
  void stop() noexcept;

 private:
  std::vector<std::string> inputs_;
  std::weak_ptr<SanitizerBuilds::Start> orig_san_, orig_tsan_;
  util::Ahead<std::optional<CheckRun>> check_;
  util::Ahead<std::optional<runtime::RunResult>> race_;
};

// The original's ASan/UBSan build run on `inputs`, going on after failures: where it fails (a report, a
// crash, its bound) but its plain build passed, it passed by chance, and a failure of the rewrite there is
// the original's. None when the rung is not wanted, the build is not made or the run met its wall ceiling.
std::optional<CheckRun> original_sanitized_check(SanitizerBuilds& builds,
                                                 const std::vector<std::string>& inputs);

// Waits for the builds it needs, runs them on `inputs` (check mode, one input per line) and in race mode, and
// grades them. The rewrite is blamed only for a failure on an input where the original's own sanitizer
// build passes; the original runs only when the rewrite failed somewhere. A run that timed out, was killed
// or exited non-zero without a sanitizer marker is no clean run. A build that ran out of time, of either
// side and either sanitizer, gives rung 1 with the label "build_timed_out" and its words in `timed_out`,
// wherever its result would have decided the grade; a run that met its wall ceiling likewise gives
// "run_timed_out" (one that used its CPU bound is no clean run). The rewrite's runs that `early` holds stand
// in for its own, where they ran on the same inputs.
SanitizerGrade evaluate(SanitizerBuilds& builds, const std::vector<std::string>& inputs,
                        SanitizersWanted want, EarlyRuns* early = nullptr);

}  // namespace quorvane::adapters::performance
