// The words the engine and its adapters exchange inside the records: each is named once here and included by
// both sides, so a misspelt word is a compile error instead of a silent mismatch. They are also stored in the
// ledger, the caches and the reports, so their spelling never changes.
#pragma once

#include <string_view>

namespace quorvane::engine::words {

// How a target is verified (`Target.verify_mode`) and how an accept was verified (`Verdict.via`).
namespace via {
inline constexpr std::string_view HARNESS = "harness";  // the generated harness and the benchmark runner
inline constexpr std::string_view TESTS = "tests";      // the project's own tests and benchmark
}  // namespace via

// Where a site was skipped (`Skip.stage`).
namespace stage {
inline constexpr std::string_view PARSE = "parse";
inline constexpr std::string_view HARNESS = "harness";
inline constexpr std::string_view VERIFY = "verify";
inline constexpr std::string_view LOOP = "loop";  // the loop ended before it reached the function
}  // namespace stage

// What `Witness.sanitizer` carries besides a sanitizer's own report.
namespace sanitizer {
inline constexpr std::string_view CLEAN = "clean";
inline constexpr std::string_view ORIG_BUILD_FAILED = "orig_build_failed";  // the original did not build
inline constexpr std::string_view VAR_BUILD_FAILED = "var_build_failed";    // the rewrite did not build
// A build of either side ran out of time; the witness's build_error says which and the limit it met.
inline constexpr std::string_view BUILD_TIMED_OUT = "build_timed_out";
// A check or sanitizer run of either side met its wall ceiling before its CPU bound; build_error says which.
inline constexpr std::string_view RUN_TIMED_OUT = "run_timed_out";
// Whether the marker is one of a time-out, which says nothing of the code.
constexpr bool out_of_time(std::string_view marker) {
  return marker == BUILD_TIMED_OUT || marker == RUN_TIMED_OUT;
}
inline constexpr std::string_view ORIG_RUN_FAILED = "orig_run_failed";  // the original's check run failed
inline constexpr std::string_view PROJECT_TESTS = "project-tests";      // decided by the project's tests
inline constexpr std::string_view SKIPPED_FAST = "skipped(fast)";       // --fast: no sanitizer run
// The rewrite's program reaches a library symbol the original does not; the witness's build_error says which.
inline constexpr std::string_view NEW_SYMBOL = "new_symbol";
// The check inputs leave part of the rewrite's new code unrun or a branch of it one way; build_error names
// the line.
inline constexpr std::string_view UNCOVERED = "uncovered";
}  // namespace sanitizer

// Transform names the engine itself tells apart.
namespace transform {
// The model's whole-function rewrite: every draw may differ, so the pool asks again and repairs it.
inline constexpr std::string_view MODEL_REWRITE = "llm_rewrite";
}  // namespace transform

// The kinds of proposer a run is configured with (`Config.model`).
namespace model {
inline constexpr std::string_view LOCAL = "local";
inline constexpr std::string_view FRONTIER = "frontier";
inline constexpr std::string_view RULES = "rules";
}  // namespace model

// Why a verdict came out as it did (`Verdict.reason`); a performance oracle may also give a reason of its
// own.
namespace reason {
inline constexpr std::string_view ACCEPTED = "accepted";
inline constexpr std::string_view CACHED = "cached";  // replayed from the rewrite cache without a decision
inline constexpr std::string_view PRECONDITION_FAILED = "precondition_failed";
inline constexpr std::string_view MUTATION_FAILED = "mutation_failed";
inline constexpr std::string_view BUILD_FAILED = "build_failed";
inline constexpr std::string_view CHANGED_OUTPUT = "changed_output";
inline constexpr std::string_view SKIPPED_UNVERIFIABLE = "skipped_unverifiable";
inline constexpr std::string_view UNSAFE = "unsafe";
inline constexpr std::string_view SLOWER = "slower";
inline constexpr std::string_view PERF_UNPROVEN = "perf_unproven";
inline constexpr std::string_view METAMORPHIC_FAILED = "metamorphic_failed";
inline constexpr std::string_view TESTS_FAILED = "tests_failed";
// In a ledger row only: accepted, but writing the change into the file failed, so the run kept nothing.
inline constexpr std::string_view NOT_APPLIED = "not_applied";
}  // namespace reason

}  // namespace quorvane::engine::words
