// The model spend meter of one adapter set: a ceiling for the whole run and one for the current hot function,
// each in tokens, dollars or seconds. The model-backed proposer asks it before every request and charges it
// after every reply; the rule proposer spends nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/ports.hpp"

namespace quorvane::runtime {

// What one spec sets: at most one of the three ceilings.
struct Ceiling {
  std::optional<long long> max_tok{};
  std::optional<double> max_usd{};  // dollars
  std::optional<double> max_sec{};  // seconds
  friend bool operator==(const Ceiling&, const Ceiling&) = default;
};

// Reads a spec: a token count with an optional "k" or "m", "$" and dollars, or seconds with "s", "min" or "h"
// (letters in either case, blanks around the number allowed). Absent or "" is no ceiling. Throws ValueError
// naming the text that is not a number.
Ceiling parse_spec(const std::optional<std::string>& spec);
// A number from a configuration file: read through its decimal text, except that zero is no ceiling.
Ceiling parse_spec(double number);

// What `Budget::spent` reports, in this order.
struct Spent {
  long long calls = 0;
  long long tokens = 0;
  double usd = 0.0;  // rounded to four decimal places
  friend bool operator==(const Spent&, const Spent&) = default;
};

// A monotonic clock in seconds.
using SecondsClock = std::function<double()>;

// The steady clock, in seconds.
double steady_seconds();

// The spend meter. Every operation is safe to call from several threads at once.
class Budget : public engine::HotspotBudget {
 public:
  // Both specs are read here and nowhere else: a malformed one throws ValueError. Prices are dollars per
  // million tokens. `clock` is read when a meter starts and when a time ceiling is tested.
  explicit Budget(const std::optional<std::string>& run_spec = std::nullopt,
                  const std::optional<std::string>& hotspot_spec = std::nullopt, double price_in = 0.0,
                  double price_out = 0.0, SecondsClock clock = steady_seconds);

  // A budget with the same hot-function spec, prices and clock that books its replies to this budget's run
  // meter: the units of one codebase run share one run limit, each with its own hot-function meter.
  std::shared_ptr<Budget> sharing_run() const;

  // A fresh hot-function meter (no use, its clock starting now), or none without a hot-function spec.
  void start_hotspot() override;
  // False once the run meter, or the current hot-function meter, has reached its ceiling.
  bool can_spend();
  // can_spend, and the seconds until the nearer time ceiling of the run and current hot-function meters is
  // reached (zero or below once it is; none when neither has one), from one reading of the clock. A model
  // request waits no longer than those seconds.
  struct Allowance {
    bool may_spend = true;
    std::optional<double> seconds_left{};
  };
  Allowance allowance();
  // Books one reply: its tokens and their cost to the run meter and the current hot-function meter.
  void charge(long long in_tokens, long long out_tokens);
  // The run meter's use: calls, tokens, dollars rounded to four places.
  Spent spent();
  // Number of charged replies.
  long long calls();

 private:
  struct Meter {
    Ceiling ceiling{};
    long long tok = 0;
    double usd = 0.0;
    double start = 0.0;
  };

  // The run meter and the count of replies, shared by every budget made with sharing_run().
  struct Run {
    std::mutex lock;
    Meter meter;
    long long calls = 0;
  };

  std::mutex lock_;  // guards hot_; never held while the run's lock is taken
  SecondsClock clock_;
  std::shared_ptr<Run> run_;
  std::optional<Ceiling> hotspot_spec_;
  std::optional<Meter> hot_;
  double price_in_;
  double price_out_;
};

}  // namespace quorvane::runtime
