/*
 * Turns short spec texts into a ceiling on tokens, dollars or seconds, and keeps a run meter and a
 * hot-function meter against those ceilings. A caller asks allowance() or can_spend() before a
 * request and calls charge() after the reply, so a reply that crosses a ceiling is still booked in
 * full and the next question is refused. The run meter sits in a shared Run with its own mutex,
 * the hot-function meter behind lock_; the methods that need both take them one after the other,
 * not nested.
 */
#include "runtime/budget.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>

#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"

namespace quorvane::runtime {

namespace {

// A decimal number and nothing else: optional sign, digits with at most one point (digits on at least one
// side), optional exponent. from_chars alone would also take "inf", "nan" and hexadecimal-looking forms.
std::optional<double> read_number(std::string_view text) {
  std::string_view t = util::strip(text);
  std::size_t i = 0;
  // Moves i past a run of digits and returns how many it passed. ".5" and "5." each count one
  // digit, while "." counts none and is rejected.
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // An empty or blank text leaves here too, which is what makes t.front() below valid.
  if (mantissa == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // from_chars takes no leading '+'.
  std::string_view body = t.front() == '+' ? t.substr(1) : t;
  double v = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Out of range ("1e999") is malformed, not infinite: an infinite ceiling would only hide a typo.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

[[noreturn]] void not_a_number(std::string_view spec, std::string_view what) {
  throw ValueError("budget spec " + util::json_quote(spec) + ": " + util::json_quote(util::strip(what)) +
                   " is not a number");
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Ceiling parse_spec(const std::optional<std::string>& spec) {
  // Blanks alone do not count as empty: they strip to an empty text and end in the ValueError of
  // the token branch.
  if (!spec || spec->empty()) return {};
  const std::string text = util::ascii_lower(util::strip(*spec));
  if (!text.empty() && text.front() == '$') {
    // Only a plain number may follow "$", so "$1.5k" is refused and not read as 1500 dollars.
    std::string_view rest = std::string_view(text).substr(1);
    auto v = read_number(rest);
    if (!v) not_a_number(text, rest);
    return Ceiling{.max_usd = *v};
  }
  struct TimeSuffix {
    std::string_view suffix;
    double factor;
  };
  // "90min" gives 90 * 60 = 5400 seconds. "5m" ends in none of these suffixes and goes on to mean
  // five million tokens.
  for (const TimeSuffix& s : {TimeSuffix{"min", 60.0}, TimeSuffix{"h", 3600.0}, TimeSuffix{"s", 1.0}}) {
    if (!ends_with(text, s.suffix)) continue;
    if (auto v = read_number(std::string_view(text).substr(0, text.size() - s.suffix.size()))) {
      double sec = *v * s.factor;
      if (std::isfinite(sec)) return Ceiling{.max_sec = sec};
    }
    break;  // no further suffix is tried; the text is read as a token count and fails there
  }
  std::string_view count = text;
  double factor = 1.0;
  if (ends_with(text, "k")) {
    factor = 1000.0;
    count.remove_suffix(1);
  } else if (ends_with(text, "m")) {
    factor = 1000000.0;
    count.remove_suffix(1);
  }
  auto v = read_number(count);
  if (!v) not_a_number(text, count);
  // The fraction is dropped after scaling: "1.5k" gives 1500, and "0.5" gives 0, a ceiling that is
  // already reached before the first request.
  double tokens = std::trunc(*v * factor);
  // A ceiling too large for the counter is malformed rather than wrapped.
  if (!(std::fabs(tokens) < 9.2e18)) not_a_number(text, count);
  // The bound above lies just under 2^63, so the cast stays in range.
  return Ceiling{.max_tok = static_cast<long long>(tokens)};
}

Ceiling parse_spec(double number) {
  // Zero is taken out first because the text "0" would be a ceiling of no tokens. 1000000.0
  // becomes "1e+06" and reads back as a million tokens; infinities and NaN become words that
  // read_number rejects.
  if (number == 0.0) return {};
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  return parse_spec(std::string(buf, ec == std::errc() ? end : buf));
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Budget::Budget(const std::optional<std::string>& run_spec, const std::optional<std::string>& hotspot_spec,
               double price_in, double price_out, SecondsClock clock)
    : clock_(clock ? std::move(clock) : SecondsClock(steady_seconds)),
      run_(std::make_shared<Run>()),
      hotspot_spec_(hotspot_spec && !hotspot_spec->empty() ? std::optional<Ceiling>(parse_spec(hotspot_spec))
                                                           : std::nullopt),
      price_in_(price_in),
      price_out_(price_out) {
  // The run's time starts at construction, whereas no hot-function meter exists until
  // start_hotspot() is called.
  run_->meter = Meter{.ceiling = parse_spec(run_spec), .start = clock_()};
}

std::shared_ptr<Budget> Budget::sharing_run() const {
  // The constructor makes a Run of its own, which the next line replaces, so run time keeps
  // counting from this budget's start. hot_ is not carried over.
  auto b = std::make_shared<Budget>(std::nullopt, std::nullopt, price_in_, price_out_, clock_);
  b->run_ = run_;
  b->hotspot_spec_ = hotspot_spec_;
  return b;
}

void Budget::start_hotspot() {
  // The clock is called with lock_ held, so a clock passed in must not call back into this budget.
  std::lock_guard<std::mutex> g(lock_);
  if (hotspot_spec_) {
    hot_ = Meter{.ceiling = *hotspot_spec_, .start = clock_()};
  } else {
    hot_.reset();
  }
}

bool Budget::can_spend() { return allowance().may_spend; }

Budget::Allowance Budget::allowance() {
  Allowance out;
  std::optional<double> now;  // read once, and only for a time ceiling
  // Lowers the answer by one meter and never raises it. With 60 s from 100 and 20 s from 115, a
  // clock at 130 leaves 30 and 5, and seconds_left becomes 5.
  auto look = [&](const Meter& m) {
    if (m.ceiling.max_tok && m.tok >= *m.ceiling.max_tok) out.may_spend = false;
    if (m.ceiling.max_usd && m.usd >= *m.ceiling.max_usd) out.may_spend = false;
    if (!m.ceiling.max_sec) return;
    if (!now) now = clock_();
    const double left = *m.ceiling.max_sec - (*now - m.start);
    if (left <= 0.0) out.may_spend = false;  // an elapsed time at the ceiling is spent
    out.seconds_left = out.seconds_left ? std::min(*out.seconds_left, left) : left;
  };
  {
    std::lock_guard<std::mutex> g(run_->lock);
    look(run_->meter);
  }
  std::lock_guard<std::mutex> g(lock_);
  if (hot_) look(*hot_);
  return out;
}

// At prices 3.0 and 15.0, 2000 tokens in and 500 out cost 0.006 + 0.0075 = 0.0135 dollars and
// count as 2500 tokens.
void Budget::charge(long long in_tokens, long long out_tokens) {
  // The prices never change after construction, so the cost needs no lock.
  const double cost = (static_cast<double>(in_tokens) / 1000000.0) * price_in_ +
                      (static_cast<double>(out_tokens) / 1000000.0) * price_out_;
  const long long tokens = in_tokens + out_tokens;
  {
    std::lock_guard<std::mutex> g(run_->lock);
    ++run_->calls;
    run_->meter.tok += tokens;
    run_->meter.usd += cost;
  }
  // The run's lock is released by now, so another thread can briefly see a reply in the run meter
  // that the hot-function meter lacks.
  std::lock_guard<std::mutex> g(lock_);
  if (hot_) {
    hot_->tok += tokens;
    hot_->usd += cost;
  }
}

Spent Budget::spent() {
  std::lock_guard<std::mutex> g(run_->lock);
  // Only the reported figure is rounded; the meter keeps the full sum, so small costs still add
  // up.
  return Spent{.calls = run_->calls,
               .tokens = run_->meter.tok,
               .usd = std::round(run_->meter.usd * 10000.0) / 10000.0};
}

long long Budget::calls() {
  std::lock_guard<std::mutex> g(run_->lock);
  return run_->calls;
}

}  // namespace quorvane::runtime
