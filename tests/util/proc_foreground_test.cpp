// The foreground mode: the caller's process group and standard descriptors, nothing else inherited, the exit
// status as the result, and an interrupt raised only once the child has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/deadline.hpp"
#include "support/temp_dir.hpp"
#include "util/interrupt.hpp"
#include "util/proc.hpp"

using namespace quorvane;
using namespace quorvane::util;
using quorvane::testutil::read_file;
using quorvane::testutil::TempDir;

namespace {

TEST(Foreground, ExitStatusSignalAndStartFailure) {
  EXPECT_EQ(run_foreground({"true"}), 0);
  EXPECT_EQ(run_foreground({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run_foreground({"sh", "-c", "kill -TERM $$"}), -SIGTERM);
  EXPECT_THROW(run_foreground({"qv-no-such-program-anywhere"}), SpawnError);
  EXPECT_THROW(run_foreground({"/nonexistent/qv-program"}), SpawnError);
  EXPECT_THROW(run_foreground({}), ValueError);
}

TEST(Foreground, SharesOurGroupAndStandardOutputButNoOtherDescriptor) {
  TempDir tmp("qv-fg-");
  const std::string out = (tmp.path() / "out").string();
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // Our standard output goes to a file for the length of the run, with a line of ours still buffered.
  std::fflush(stdout);
  int saved = ::dup(1);
  int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 1);
  ::close(file);
  std::printf("ours first\n");
  const std::string script = "echo pgid=$(cut -d' ' -f5 /proc/$$/stat); [ -e /proc/$$/fd/" +
                             std::to_string(leaked) + " ] && echo leaked || echo closed";
  int rc = run_foreground({"sh", "-c", script});
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(leaked);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(out), "ours first\npgid=" + std::to_string(::getpgrp()) + "\nclosed\n");
}

TEST(Foreground, InterruptIsPassedOnAndRaisedAfterTheChildEnds) {
  clear_interrupt();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(run_foreground({"sleep", "30"}), Interrupted);
  stopper.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  clear_interrupt();  // before the bound, whose measure starts a child of its own
  EXPECT_LT(took, testutil::deadline_bound(std::chrono::milliseconds(200), std::chrono::milliseconds(9800)));
}

}  // namespace
