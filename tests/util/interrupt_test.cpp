// The stop request: the flag that SIGINT, SIGTERM and SIGHUP set and the waits that turn it into Interrupted.
#include "util/interrupt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

// Each stop signal sets the flag and is remembered (the first one until cleared), with its words and the
// shell's code for it.
TEST(Interrupt, StopSignalsSetTheFlagAndAreToldApart) {
  struct Case {
    int sig;
    const char* words;
    int code;
  } cases[] = {{SIGINT, "interrupted", 130}, {SIGTERM, "terminated", 143}, {SIGHUP, "hang-up", 129}};
  install_interrupt_handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    clear_interrupt();
    EXPECT_EQ(interrupt_signal(), 0);
    ASSERT_EQ(::raise(c.sig), 0);
    EXPECT_TRUE(interrupt_requested());
    EXPECT_EQ(interrupt_signal(), c.sig);
    ASSERT_EQ(::raise(c.sig == SIGINT ? SIGTERM : SIGINT), 0);  // a second signal does not replace the first
    EXPECT_EQ(interrupt_signal(), c.sig);
    EXPECT_STREQ(stop_words(c.sig), c.words);
    EXPECT_EQ(stop_exit_code(c.sig), c.code);
  }
  clear_interrupt();
  EXPECT_EQ(interrupt_signal(), 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
}

// A write past the file-size limit fails with EFBIG instead of ending the process by SIGXFSZ.
TEST(Interrupt, AWritePastTheFileSizeLimitFailsInsteadOfKilling) {
  install_interrupt_handler();
  const std::string path = testing::TempDir() + "quorvane-fsize-" + std::to_string(::getpid());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(8192, 'x');
    const ssize_t n = ::write(fd, block.data(), block.size());  // a short write up to the limit
    const ssize_t more = ::write(fd, block.data(), block.size());
    ::_exit(n == 4096 && more < 0 && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(path.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::signal(SIGXFSZ, SIG_DFL);
}
