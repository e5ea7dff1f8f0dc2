// Pieces of the sanitizer rung the tests reach.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adapters::performance::detail {

// Whether a run's output shows a tripped ASan/UBSan.
bool san_tripped(std::string_view blob);
// Whether a ThreadSanitizer run's output shows a race.
bool race_found(std::string_view blob);
// The label for a tripped run: its first "runtime error: ..." line, else its first "ERROR: <X>Sanitizer..."
// line, cut to 120 bytes (never inside a UTF-8 sequence); "sanitizer tripped" when there is neither.
std::string san_summary(std::string_view blob);
// The flags of the ASan/UBSan and of the ThreadSanitizer build, after the probed dialect flag.
std::vector<std::string> san_flags(const std::string& std_flag, const std::vector<std::string>& extra);
std::vector<std::string> tsan_flags(const std::string& std_flag, const std::vector<std::string>& extra);

}  // namespace quorvane::adapters::performance::detail
