// The stop request: the flag that SIGINT sets and the waits that turn it into Interrupted.
#include "util/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

using namespace quorvane;

TEST(Interrupt, FlagRaisesUntilCleared) {
  clear_interrupt();
  EXPECT_NO_THROW(check_interrupt());
  request_interrupt();
  EXPECT_TRUE(interrupt_requested());
  EXPECT_THROW(check_interrupt(), Interrupted);
  clear_interrupt();
  EXPECT_FALSE(interrupt_requested());
  EXPECT_NO_THROW(check_interrupt());
}

TEST(Interrupt, SigintSetsTheFlag) {
  clear_interrupt();
  install_interrupt_handler();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(interrupt_requested());
  clear_interrupt();
  ::signal(SIGINT, SIG_DFL);
}
