// The sanitizer rung of the correctness ladder: the rewrite's harness rebuilt with AddressSanitizer and
// UndefinedBehaviorSanitizer (and ThreadSanitizer when the rewritten file mentions "static"), built early so
// the builds overlap the plain pair, and graded only after the differential test passed.
#pragma once

#include <future>
#include <string>
#include <string_view>

#include "adapters/language/cpp/build/compile.hpp"
#include "engine/records.hpp"
#include "engine/words.hpp"

namespace quorvane::adapters::performance {

// Whether the sanitizer rung is asked for (the configured `min_rung` is 3 or more).
enum class SanitizersWanted { no, yes };

// Labels of Witness.sanitizer besides a sanitizer's own summary line.
namespace san_label {
inline constexpr std::string_view SKIPPED = engine::words::sanitizer::SKIPPED_FAST;
inline constexpr std::string_view UNAVAILABLE = "unavailable";
inline constexpr std::string_view BUILD_FAILED = "san-build-failed";
inline constexpr std::string_view TRIPPED = "sanitizer tripped";
inline constexpr std::string_view RACE = "tsan:data race";
inline constexpr std::string_view TIMEOUT = "san-timeout";
inline constexpr std::string_view EXIT_PREFIX = "san-exit ";  // followed by the exit status
}  // namespace san_label

// The pending sanitizer builds; a future without a shared state was not submitted. Destroying the object
// waits for builds still running.
struct SanitizerBuilds {
  std::future<cpp::build::Artifact> san;
  std::future<cpp::build::Artifact> tsan;
};

// A grade: rung 1 (not proven sanitizer-clean) or 3, and the label for Witness.sanitizer.
struct SanitizerGrade {
  int rung = 1;
  std::string label;
  bool operator==(const SanitizerGrade&) const = default;
};

// Starts the sanitizer builds of `var_program` (the rewrite's harness program) on two worker threads, into
// `wd`/var_san and `wd`/var_tsan. `var_src` is the whole rewritten file, for the "static" test. Nothing is
// probed or built when the rung is not wanted.
SanitizerBuilds submit_builds(const std::string& wd, const std::string& var_src,
                              const std::string& var_program, const engine::VerifyCtx* ctx,
                              SanitizersWanted want);

// Waits for the builds it needs, runs them on `check_input` (check mode) and in race mode, and grades them.
// A run that timed out, was killed or exited non-zero without a sanitizer marker is no clean run.
SanitizerGrade evaluate(SanitizerBuilds& builds, const std::string& check_input, SanitizersWanted want);

}  // namespace quorvane::adapters::performance
