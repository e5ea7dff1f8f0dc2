// The spend meter: the budget grammar, both ceilings against an injected clock, the hot-function meter's
// life, concurrent charges and the rounding of the report.
#include "runtime/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::runtime;

namespace {

struct SpecCase {
  std::optional<std::string> spec;
  Ceiling want;
};

TEST(BudgetSpec, ReadsEveryForm) {
  const std::vector<SpecCase> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"0", {.max_tok = 0}},
      {"500000", {.max_tok = 500000}},
      {"500k", {.max_tok = 500000}},
      {"1M", {.max_tok = 1000000}},
      {"1m", {.max_tok = 1000000}},
      {"1.5k", {.max_tok = 1500}},
      {"2.9", {.max_tok = 2}},
      {"-2.9", {.max_tok = -2}},
      {"1e3", {.max_tok = 1000}},
      {" 7 k ", {.max_tok = 7000}},
      {"$2.50", {.max_usd = 2.5}},
      {" $ 2.50 ", {.max_usd = 2.5}},
      {"$.5", {.max_usd = 0.5}},
      {"$0", {.max_usd = 0.0}},
      {"90s", {.max_sec = 90.0}},
      {"2min", {.max_sec = 120.0}},
      {"1MIN", {.max_sec = 60.0}},
      {"1H", {.max_sec = 3600.0}},
      {"1.5 h", {.max_sec = 5400.0}},
      {"+3s", {.max_sec = 3.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_spec(c.spec), c.want) << c.spec.value_or("<absent>");
}

TEST(BudgetSpec, RefusesMalformedTextNamingTheNumber) {
  struct Bad {
    std::string spec;
    std::string named;  // the text the message must quote as not a number
  };
  const std::vector<Bad> cases = {
      {"$", "\"\""},
      {"k", "\"\""},
      {"s", "\"s\""},
      {"   ", "\"\""},
      {"lots", "\"lots\""},
      {"5x", "\"5x\""},
      {"5ms", "\"5ms\""},
      {"2mins", "\"2mins\""},
      {"xh", "\"xh\""},
      {"1.2.3k", "\"1.2.3\""},
      {"$1e999", "\"1e999\""},
      {"1e999", "\"1e999\""},
      {"$nan", "\"nan\""},
      {"nan", "\"nan\""},
      {"inf", "\"inf\""},
      {"infk", "\"inf\""},
      {"infinity", "\"infinity\""},
      {"0x10", "\"0x10\""},
      {".", "\".\""},
      {"1e", "\"1e\""},
      {"++1", "\"++1\""},
      {"1e300k", "\"1e300\""},  // too large for the counter, not wrapped
      {"$ 1 2", "\"1 2\""},
  };
  for (const auto& c : cases) {
    try {
      parse_spec(c.spec);
      ADD_FAILURE() << c.spec << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named + " is not a number"), std::string::npos)
          << c.spec << ": " << e.what();
    }
  }
}

TEST(BudgetSpec, NumbersFromAFileReadThroughTheirText) {
  EXPECT_EQ(parse_spec(0.0), Ceiling{});
  EXPECT_EQ(parse_spec(500000.0), Ceiling{.max_tok = 500000});
  EXPECT_EQ(parse_spec(2.5), Ceiling{.max_tok = 2});
  EXPECT_THROW(parse_spec(std::numeric_limits<double>::quiet_NaN()), ValueError);
}

TEST(Budget, MalformedSpecFailsConstruction) {
  EXPECT_THROW(Budget("lots"), ValueError);
  EXPECT_THROW(Budget(std::nullopt, "   "), ValueError);
  EXPECT_NO_THROW(Budget(std::nullopt, ""));
}

TEST(Budget, WithoutSpecsNeverStopsButCounts) {
  Budget b(std::nullopt, std::nullopt, 3.0, 15.0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(b.can_spend());
    b.charge(1000, 500);
  }
  EXPECT_TRUE(b.can_spend());
  EXPECT_EQ(b.spent(), (Spent{.calls = 5, .tokens = 7500, .usd = 0.0525}));
}

TEST(Budget, TokenCeilingIsReachedAtEqualityAndTheCrossingReplyIsChargedInFull) {
  Budget zero("0");
  EXPECT_FALSE(zero.can_spend());

  Budget b("1.5k");
  EXPECT_TRUE(b.can_spend());
  b.charge(1000, 400);
  EXPECT_TRUE(b.can_spend());
  b.charge(1000, 1000);
  EXPECT_FALSE(b.can_spend());
  EXPECT_EQ(b.spent().tokens, 3400);  // the overshoot shows

  Budget exact("100");
  exact.charge(60, 40);
  EXPECT_FALSE(exact.can_spend());
}

TEST(Budget, MoneyCeiling) {
  Budget free_model("$0.01");
  free_model.charge(1000000, 1000000);
  EXPECT_TRUE(free_model.can_spend());  // both prices 0.0: never reached
  EXPECT_FALSE(Budget("$0").can_spend());
  EXPECT_FALSE(Budget("$-1").can_spend());

  Budget b("$0.02", std::nullopt, 3.0, 15.0);
  b.charge(1000, 500);  // 0.0105
  EXPECT_TRUE(b.can_spend());
  b.charge(1000, 500);
  EXPECT_FALSE(b.can_spend());
  b.charge(0, 0);  // a reply with no tokens still counts as a call, at no cost
  EXPECT_EQ(b.spent(), (Spent{.calls = 3, .tokens = 3000, .usd = 0.021}));
}

TEST(Budget, TimeCeilingsFollowTheInjectedClock) {
  double now = 100.0;
  int reads = 0;
  auto clock = [&] {
    ++reads;
    return now;
  };
  Budget b("10s", "2s", 0.0, 0.0, clock);
  EXPECT_TRUE(b.can_spend());  // no hot-function meter before the first start
  now = 103.0;
  EXPECT_TRUE(b.can_spend());
  b.start_hotspot();
  EXPECT_TRUE(b.can_spend());
  now = 105.0;
  EXPECT_FALSE(b.can_spend());  // exactly 2 s into the function
  b.start_hotspot();
  EXPECT_TRUE(b.can_spend());
  now = 110.0;
  EXPECT_FALSE(b.can_spend());  // the run's 10 s, whatever the function's meter says

  Budget untimed("5", std::nullopt, 0.0, 0.0, clock);
  reads = 0;
  untimed.can_spend();
  EXPECT_EQ(reads, 0);  // the clock is read only for a time ceiling
}

TEST(Budget, AllowanceAgreesWithCanSpendAndGivesTheNearerTimeCeiling) {
  double now = 100.0;
  int reads = 0;
  auto clock = [&] {
    ++reads;
    return now;
  };
  struct Step {
    double at;
    bool start_hotspot;
    bool may_spend;
    std::optional<double> left;
  } steps[] = {
      {100.0, false, true, 10.0},  // before the first hot function only the run's ceiling holds
      {103.0, true, true, 4.0},    {107.0, false, false, 0.0},  // the function's meter runs out at equality
      {107.0, true, true, 3.0},                                 // a new function: now the run's is nearer
      {111.0, false, false, -1.0},
  };
  Budget b("10s", "4s", 0.0, 0.0, clock);
  for (const auto& s : steps) {
    now = s.at;
    if (s.start_hotspot) b.start_hotspot();
    reads = 0;
    const Budget::Allowance a = b.allowance();
    EXPECT_EQ(reads, 1) << s.at;  // one look at the clock for both meters
    EXPECT_EQ(a.may_spend, s.may_spend) << s.at;
    EXPECT_EQ(a.may_spend, b.can_spend()) << s.at;
    EXPECT_EQ(a.seconds_left, s.left) << s.at;
  }
  Budget tokens("5", "$1", 0.0, 1000000.0, clock);
  tokens.start_hotspot();
  reads = 0;
  EXPECT_EQ(tokens.allowance().seconds_left, std::nullopt);
  EXPECT_EQ(reads, 0);
  tokens.charge(0, 5);
  EXPECT_FALSE(tokens.allowance().may_spend);
}

TEST(Budget, HotFunctionMeterStartsAfreshAndOnlyChargesOnceStarted) {
  Budget b(std::nullopt, "100");
  b.charge(500, 500);  // before any start: the run meter alone
  EXPECT_TRUE(b.can_spend());
  b.start_hotspot();
  EXPECT_TRUE(b.can_spend());
  b.charge(60, 40);
  EXPECT_FALSE(b.can_spend());
  b.start_hotspot();
  EXPECT_TRUE(b.can_spend());
  EXPECT_EQ(b.spent().tokens, 1100);  // the report is the run meter's

  Budget no_hot_spec("1000");
  no_hot_spec.start_hotspot();
  no_hot_spec.charge(999, 0);
  EXPECT_TRUE(no_hot_spec.can_spend());
  no_hot_spec.charge(1, 0);
  EXPECT_FALSE(no_hot_spec.can_spend());
}

TEST(Budget, EightThreadsChargingAtOnceLoseNothing) {
  Budget b("$1000", "1000000000", 3.0, 15.0);
  b.start_hotspot();
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      go.fetch_add(1);
      while (go.load() < 8) {
      }
      for (int i = 0; i < 1000; ++i) {
        b.can_spend();
        b.charge(3, 2);
        if (i % 100 == 0) b.start_hotspot();
        b.spent();
      }
    });
  }
  for (auto& t : threads) t.join();
  Spent s = b.spent();
  EXPECT_EQ(s.calls, 8000);
  EXPECT_EQ(b.calls(), 8000);
  EXPECT_EQ(s.tokens, 40000);
  EXPECT_DOUBLE_EQ(s.usd, 0.312);  // 8000 replies of 39 millionths of a dollar
}

TEST(Budget, SharingRunSpendsOneRunMeterWithAHotFunctionMeterEach) {
  Budget run("1000", "100", 3.0, 15.0);
  const std::shared_ptr<Budget> a = run.sharing_run();
  const std::shared_ptr<Budget> b = run.sharing_run();
  a->start_hotspot();
  b->start_hotspot();

  // a's function meter runs out; b's, and the run, do not.
  a->charge(60, 40);
  EXPECT_FALSE(a->can_spend());
  EXPECT_TRUE(b->can_spend());
  EXPECT_TRUE(run.can_spend());
  // b starting its next function leaves a's meter as it was; a's own start renews it.
  b->start_hotspot();
  EXPECT_FALSE(a->can_spend());
  a->start_hotspot();
  EXPECT_TRUE(a->can_spend());

  // Whoever spends the run's cap refuses every other budget on that run, the one it came from included.
  for (int i = 0; i < 9; ++i) {
    b->start_hotspot();
    b->charge(50, 50);
  }
  EXPECT_FALSE(a->can_spend());
  EXPECT_FALSE(b->can_spend());
  EXPECT_FALSE(run.can_spend());
  a->start_hotspot();
  EXPECT_FALSE(a->can_spend());
  // One report, whichever budget is asked, with the prices carried over.
  const Spent want{.calls = 10, .tokens = 1000, .usd = 0.0089};
  EXPECT_EQ(run.spent(), want);
  EXPECT_EQ(a->spent(), want);
  EXPECT_EQ(b->calls(), 10);

  // A budget of another run is not touched.
  Budget other("1000", "100");
  EXPECT_TRUE(other.can_spend());
}

TEST(Budget, SharingRunKeepsTheRunClockAndTheHotFunctionSpec) {
  double now = 0.0;
  Budget run("10s", "2s", 0.0, 0.0, [&] { return now; });
  now = 5.0;
  const std::shared_ptr<Budget> late = run.sharing_run();
  EXPECT_TRUE(late->can_spend());  // no function meter before its first start
  late->start_hotspot();
  now = 7.0;
  EXPECT_FALSE(late->can_spend());  // its own 2 s, started at 5
  EXPECT_TRUE(run.can_spend());
  late->start_hotspot();
  now = 10.0;
  EXPECT_FALSE(late->can_spend());  // the run's 10 s count from the run's start, not the share's
  EXPECT_FALSE(run.can_spend());
}

TEST(Budget, SpentRoundsMoneyToFourPlaces) {
  Budget b(std::nullopt, std::nullopt, 3.0, 15.0);
  b.charge(1, 0);
  EXPECT_EQ(b.spent().usd, 0.0);
  b.charge(999, 500);
  EXPECT_EQ(b.spent().usd, 0.0105);
  Budget c(std::nullopt, std::nullopt, 3.0, 15.0);
  c.charge(17, 0);  // 0.000051
  EXPECT_EQ(c.spent().usd, 0.0001);
}

}  // namespace
