// The live report of a run: a decision's start, its stages once each in order, its end, and nothing where no
// sink was set on the thread.
#include "engine/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace progress = quorvane::engine::progress;

namespace {

std::string text(const progress::Step& s) {
  return s.function + " " + s.transform + " " + (s.stage.empty() ? "= " + s.outcome : s.stage);
}

TEST(Progress, ADecisionReportsItsStartStagesAndEnd) {
  std::vector<std::string> seen;
  progress::ScopedSink sink([&](const progress::Step& s) { seen.push_back(text(s)); });
  {
    progress::Decision d("tick", "reserve_before_pushback");
    const auto report = progress::stage_reporter();
    std::thread([&] { report(progress::CHECKING); }).join();  // the callback of another thread
    progress::stage(progress::CHECKING);                      // the same stage again says nothing
    progress::stage(progress::MEASURING);
    d.end("ACCEPT");
    report(progress::MEASURING);  // late: the decision has ended
  }
  {
    progress::Decision stopped("f", "pass_by_const_ref");  // ended by a stop: no outcome
  }
  progress::stage(progress::MEASURING);  // no decision: nothing
  const std::vector<std::string> want = {
      "tick reserve_before_pushback building",  "tick reserve_before_pushback checking",
      "tick reserve_before_pushback measuring", "tick reserve_before_pushback = ACCEPT",
      "f pass_by_const_ref building",           "f pass_by_const_ref = ",
  };
  EXPECT_EQ(seen, want);
}

TEST(Progress, AThreadWithoutASinkReportsNothing) {
  std::vector<std::string> seen;
  progress::ScopedSink sink([&](const progress::Step& s) { seen.push_back(text(s)); });
  std::thread([] {
    progress::Decision d("g", "x");
    progress::stage(progress::CHECKING);
    d.end("ACCEPT");
  }).join();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
