// Work started ahead: its result when read, and on going unread a stop it sees and a wait for its end.
#include "util/ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using quorvane::util::Ahead;

TEST(Ahead, GivesTheResultOrWhatTheWorkThrew) {
  Ahead<int> answer;
  EXPECT_FALSE(answer.started());
  answer.start([](std::stop_token) { return 42; });
  answer.start([](std::stop_token) { return 7; });  // started already: no second work
  ASSERT_TRUE(answer.started());
  EXPECT_EQ(answer.get(), 42);

  Ahead<int> failing;
  failing.start([](std::stop_token) -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Ahead, GoingUnreadStopsTheWorkAndWaitsForItsEnd) {
  std::atomic<bool> saw_stop{false}, ended{false};
  {
    Ahead<int> unread;
    unread.start([&](std::stop_token stop) {
      for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      saw_stop = stop.stop_requested();
      std::this_thread::sleep_for(20ms);
      ended = true;
      return 0;
    });
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(ended);

  // stop() alone tells the work; reading it afterwards still gives what it returned.
  Ahead<bool> told;
  told.start([](std::stop_token stop) {
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    return stop.stop_requested();
  });
  told.stop();
  EXPECT_TRUE(told.get());
}
