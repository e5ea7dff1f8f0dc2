/*
 * Searches a run's output for sanitizer marker phrases and picks the label for a failed run. Each
 * pattern is built once, on first use, and kept for later calls.
 */
#include "adapters/domain/performance/san_report.hpp"

#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::performance::detail {

namespace {

constexpr std::size_t SUMMARY_MAX = 120;

const util::Regex& san_markers() {
  static const util::Regex re("runtime error:|AddressSanitizer|UndefinedBehaviorSanitizer|SUMMARY: ");
  return re;
}

const util::Regex& race_markers() {
  static const util::Regex re("ThreadSanitizer|data race");
  return re;
}

}  // namespace

bool san_tripped(std::string_view blob) { return san_markers().search(blob).has_value(); }

bool race_found(std::string_view blob) { return race_markers().search(blob).has_value(); }

std::string san_summary(std::string_view blob) {
  static const util::Regex runtime_error("runtime error: .*");
  static const util::Regex sanitizer_error("ERROR: \\w+Sanitizer.*");
  auto m = runtime_error.search(blob);
  // Tried only when no "runtime error: " matched, so that text wins even if an "ERROR: " line
  // comes earlier.
  if (!m) m = sanitizer_error.search(blob);
  if (!m) return std::string(san_label::TRIPPED);
  return util::utf8_prefix(m->str(), SUMMARY_MAX);
}

}  // namespace quorvane::adapters::performance::detail
