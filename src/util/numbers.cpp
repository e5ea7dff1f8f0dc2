/*
 * Converts between numbers and text: the parsers strip white space, then demand that from_chars
 * consume all the rest, while the formatters build new strings.
 */
#include "util/numbers.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/strings.hpp"

namespace quorvane::util {

std::optional<double> parse_double(std::string_view s) noexcept {
  std::string_view t = strip(s);
  if (t.empty()) return std::nullopt;
  // from_chars takes no leading plus, so it is removed here; the second sign check keeps "+-1"
  // from passing as -1.
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_int(std::string_view s) noexcept {
  std::string_view t = strip(s);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Trailing text as in "12x" and values beyond long long both give none.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string format_c(const char* fmt, double v) {
  // snprintf follows LC_NUMERIC; the program never changes it from "C", so the decimal point is '.'.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  if (n < 0) return {};
  // `n` leaves out the terminating NUL, so 64 or more means the text was cut and is formatted
  // again at full size.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string grouped_number(long long n) {
  // Negating as unsigned also works for the smallest long long, whose magnitude does not fit the
  // signed type.
  const unsigned long long magnitude =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: in 1619 three remain at i = 1, so the comma goes there.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace quorvane::util
