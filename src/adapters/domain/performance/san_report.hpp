// Reading a sanitizer build's output: whether a sanitizer reported, and the label a failure takes. Shared by
// the check runs, which describe each failed input, and the sanitizer rung, which grades them.
#pragma once

#include <string>
#include <string_view>

#include "engine/words.hpp"

namespace quorvane::adapters::performance {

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

namespace detail {

// Whether a run's output shows a tripped ASan/UBSan.
bool san_tripped(std::string_view blob);
// Whether a ThreadSanitizer run's output shows a race.
bool race_found(std::string_view blob);
// The label for a tripped run: its first "runtime error: ..." line, else its first "ERROR: <X>Sanitizer..."
// line, cut to 120 bytes (never inside a UTF-8 sequence); "sanitizer tripped" when there is neither.
std::string san_summary(std::string_view blob);

}  // namespace detail

}  // namespace quorvane::adapters::performance
