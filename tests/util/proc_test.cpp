// The child-process primitive, against real processes.
#include "util/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "support/deadline.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/numbers.hpp"

using namespace quorvane;
using namespace quorvane::util;
using namespace std::chrono_literals;

using quorvane::testutil::gone_within;
using quorvane::testutil::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Runs a script through the shell, so tests can use redirections, background jobs and $!. The
// shell is the direct child, and returncode is therefore its status.
ProcResult sh(const std::string& script, SpawnOptions opts = {}) {
  return run_process({"sh", "-c", script}, opts);
}

}  // namespace

TEST(Proc, CapturesOutputsAndExitStatus) {
  auto r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.returncode, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_GT(r.max_rss_kb, 0);

  // $$ is the shell's own pid. Death by a signal is reported as the negated signal number, which
  // cannot collide with an exit status of 0 to 255.
  auto killed = sh("kill -TERM $$");
  EXPECT_EQ(killed.returncode, -SIGTERM);
}

TEST(Proc, MegabyteThroughEveryPipeAtOnce) {
  // The child echoes its input while it writes as much to stderr: neither side may block on a full pipe.
  const std::size_t mb = 1 << 20;
  std::string input(mb, 'i');
  SpawnOptions opts;
  opts.input = input;
  opts.timeout = 20s;
  // The background pipeline fills stderr with 1048576 letters, the same 1 << 20 as the input,
  // while cat echoes that input. A megabyte is more than a pipe holds by default, so the parent
  // has to serve all three pipes in turn. The final wait keeps the shell alive until the pipeline
  // is done.
  auto r = sh("head -c 1048576 /dev/zero | tr '\\0' e >&2 & cat; wait", opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out.size(), mb);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(mb, 'e'));
}

TEST(Proc, InputIgnoredByChildIsNoError) {
  SpawnOptions opts;
  // Too much for a pipe buffer, so the writer surely meets the closed end. That must neither raise
  // SIGPIPE in this process nor turn the child's success into an error.
  opts.input = std::string(1 << 20, 'x');
  auto r = sh("exit 0", opts);
  EXPECT_EQ(r.returncode, 0);
}

TEST(Proc, StandardInputIsDevNullWithoutInput) {
  auto r = run_process({"readlink", "/proc/self/fd/0"});
  EXPECT_EQ(r.out, "/dev/null\n");
}

// The script prints the pid of its background sleep, which lets the test look for the grandchild
// afterwards. Killing the shell alone would leave that sleep running.
TEST(Proc, TimeOutKillsTheWholeGroup) {
  SpawnOptions opts;
  opts.timeout = 1s;
  auto start = Clock::now();
  // The background sleep holds the pipes as well: the wait must not hang on them.
  auto r = sh("sleep 30 & echo $!; sleep 30", opts);
  EXPECT_LT(Clock::now() - start, testutil::deadline_bound(1s, 9s));
  EXPECT_TRUE(r.timed_out);
  auto grandchild = parse_int(r.out);
  // An assertion that ends the test, because the pid is dereferenced next.
  ASSERT_TRUE(grandchild.has_value()) << r.out;
  EXPECT_TRUE(gone_within(static_cast<pid_t>(*grandchild), 2s));
}

// Here the shell exits at once, but its background sleep keeps the write ends of the pipes open,
// so end of file would take 30 seconds. The run must end with the shell, still deliver what was
// printed, and clear away the leftover.
TEST(Proc, LeftoverHoldingThePipesDoesNotHoldTheWait) {
  SpawnOptions opts;
  opts.timeout = 2s;
  auto start = Clock::now();
  auto r = sh("sleep 30 & echo $!", opts);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.returncode, 0);
  auto leftover = parse_int(r.out);
  ASSERT_TRUE(leftover.has_value()) << r.out;
  EXPECT_TRUE(gone_within(static_cast<pid_t>(*leftover), 2s));
}

TEST(Proc, CpuLimitEndsTheChildAsAnOrdinaryResult) {
  SpawnOptions opts;
  opts.timeout = 10s;
  opts.cpu_limit_sec = 1;
  auto r = sh("while :; do :; done", opts);
  EXPECT_FALSE(r.timed_out);
  // Either signal is right: SIGXCPU comes from the soft CPU limit and SIGKILL from the hard one.
  EXPECT_TRUE(r.returncode == -SIGXCPU || r.returncode == -SIGKILL) << r.returncode;
  EXPECT_GE(r.user_sec + r.sys_sec, 0.9);
}

TEST(Proc, AddressSpaceLimitAndCgroupAreSetBeforeTheProgram) {
  SpawnOptions opts;
  opts.timeout = 10s;
  opts.address_space_mb = 300;
  auto r = sh("ulimit -v", opts);
  EXPECT_EQ(r.returncode, 0) << r.err;
  // ulimit -v prints KiB, so 300 MiB reads 307200.
  EXPECT_EQ(r.out, std::to_string(300 * 1024) + "\n");
  // A cgroup that cannot be joined keeps the program from starting.
  opts.join_cgroup = "/nonexistent/cgroup.procs";
  EXPECT_THROW(sh("true", opts), SpawnError);
}

TEST(Proc, StartFailuresAreSpawnErrors) {
  TempDir dir{"quorvane-proc-"};
  auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    // The errno expected from the failed start. A missing working directory gives ENOENT just like
    // a missing program, even though "true" itself exists.
    int err;
  } cases[] = {
      {{"quorvane-no-such-program"}, std::nullopt, ENOENT},
      {{(dir.path() / "missing").string()}, std::nullopt, ENOENT},
      {{plain.string()}, std::nullopt, EACCES},
      {{"true"}, (dir.path() / "no-such-dir").string(), ENOENT},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    opts.cwd = c.cwd;
    try {
      run_process(c.argv, opts);
      ADD_FAILURE() << c.argv[0] << " started";
    } catch (const SpawnError& e) {
      // The error number has to travel from the failed start back to the parent, not merely show
      // up as an exit status.
      EXPECT_EQ(e.errno_value(), c.err) << e.what();
      EXPECT_STREQ(e.type_name(), "OSError");
    }
  }
}

TEST(Proc, WorkingDirectoryAndEnvironment) {
  TempDir dir{"quorvane-proc-"};
  SpawnOptions opts;
  opts.cwd = dir.path().string();
  // The list replaces the environment instead of adding to it, so no PATH is left; the programs
  // below are given by absolute path.
  opts.env = std::vector<std::string>{"ONLY=this"};
  auto r = run_process({"/usr/bin/env"}, opts);
  EXPECT_EQ(r.out, "ONLY=this\n");
  auto pwd = run_process({"/bin/pwd"}, opts);
  // pwd prints the path with links resolved, and the temporary folder may itself lie behind a
  // link, hence the canonical form.
  EXPECT_EQ(pwd.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Proc, DescriptorsDoNotLeakIntoTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  auto r = sh("test -e /proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  // Exactly 1 is test's answer for "does not exist"; a shell or usage failure would give a higher
  // number.
  EXPECT_EQ(r.returncode, 1);
}

// The channel: a pipe on the child's descriptor 3 beside its outputs, read once it has ended, and none
// where it was not asked for (whatever our own descriptor 3 is).
TEST(Proc, ChannelOnDescriptorThree) {
  SpawnOptions with;
  with.capture_channel = true;
  with.timeout = 20s;
  auto r = sh("printf line >&3; printf out; printf err >&2", with);
  EXPECT_EQ(r.channel, "line");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(sh("true", with).channel, "");
  // A start failure is still reported while our descriptors sit on 3 and up.
  EXPECT_THROW(run_process({"/nonexistent/program"}, with), SpawnError);
  // With no channel asked for, descriptor 3 is closed in the child, so the shell's redirection
  // fails.
  auto without = sh("printf line >&3", SpawnOptions{.timeout = 20s});
  EXPECT_NE(without.returncode, 0);
  EXPECT_EQ(without.channel, "");
}

TEST(Proc, InterruptKillsTheChildAndThrows) {
  // A request left over from an earlier test would end this run before the stopper acts.
  clear_interrupt();
  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    request_interrupt();
  });
  SpawnOptions opts;
  opts.timeout = 10s;
  auto start = Clock::now();
  EXPECT_THROW(sh("sleep 5", opts), Interrupted);
  // Join before clearing: otherwise a late request could set the flag again after the clear and
  // leak into the next test.
  stopper.join();
  clear_interrupt();
  EXPECT_LT(Clock::now() - start, testutil::deadline_bound(200ms, 2800ms));  // the stop after 200 ms
}

// A stop token ends the run with an ordinary result marked stopped, where an interrupt throws. The
// flag is separate from timed_out, so a caller can tell the two endings apart.
TEST(Proc, StopKillsTheWholeGroupAndStartsNothingOnceSet) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  SpawnOptions opts;
  opts.timeout = 10s;
  opts.stop = stop.get_token();
  auto start = Clock::now();
  auto r = sh("sleep 30 & echo $!; sleep 30", opts);
  stopper.join();
  EXPECT_LT(Clock::now() - start, testutil::deadline_bound(200ms, 2800ms));  // the stop after 200 ms
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.returncode, 0);
  auto grandchild = parse_int(r.out);
  ASSERT_TRUE(grandchild.has_value()) << r.out;
  EXPECT_TRUE(gone_within(static_cast<pid_t>(*grandchild), 2s));
  // Already stopped: the program does not start at all.
  TempDir dir;
  const std::string mark = dir.str() + "/ran";
  // The options still carry the token that was stopped above. The marker file would show that the
  // program had run, however briefly.
  r = sh("touch " + mark, opts);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// The search passes over folders that do not exist and files without the execute bit, which "data"
// lacks. A name with a slash is taken as a path and ignores the search list; an empty name finds
// nothing.
TEST(Proc, FindExecutable) {
  TempDir dir{"quorvane-proc-"};
  auto tool = dir.path() / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  auto data = dir.path() / "data";
  std::ofstream(data) << "x";
  const std::string search = "/nonexistent:" + dir.path().string();
  EXPECT_EQ(find_executable("tool", search), tool.string());
  EXPECT_EQ(find_executable("data", search), std::nullopt);
  EXPECT_EQ(find_executable("missing", search), std::nullopt);
  EXPECT_EQ(find_executable(tool.string(), "/nonexistent"), tool.string());
  EXPECT_EQ(find_executable("", search), std::nullopt);
  EXPECT_TRUE(find_executable("sh").has_value());
}

TEST(Proc, OutputPastTheCapKillsTheGroupAndFails) {
  // Endless printers on either stream, and one that prints past the cap and then exits 0 by itself: each run
  // ends promptly, keeps no more than the cap, and never reads as a success.
  const std::size_t cap = 1 << 20;
  struct Case {
    const char* script;
    bool on_stdout;
  } cases[] = {
      {"exec yes quorvane", true},
      {"exec yes quorvane >&2", false},
      {"head -c 3000000 /dev/zero; exit 0", true},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    opts.timeout = 20s;
    opts.max_output_bytes = cap;
    auto start = Clock::now();
    auto r = sh(c.script, opts);
    // Well under the 20 second timeout, so it is the cap that ended the run.
    EXPECT_LT(Clock::now() - start, 5s) << c.script;
    EXPECT_TRUE(r.output_capped) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_NE(r.returncode, 0) << c.script;
    // Output is cut at the cap exactly, not at the end of the last read.
    EXPECT_EQ((c.on_stdout ? r.out : r.err).size(), cap) << c.script;
    // The flooded stream alone reaches the cap, so this holds only if the other one stayed empty.
    EXPECT_LE(r.out.size() + r.err.size(), cap) << c.script;
  }
  SpawnOptions exact;
  exact.max_output_bytes = 4;
  auto r = sh("printf abcd", exact);  // exactly the cap is still a whole, ordinary result
  EXPECT_FALSE(r.output_capped);
  EXPECT_EQ(r.out, "abcd");
  EXPECT_EQ(r.returncode, 0);
}

// A limit is named as the shell sets it, in KiB; a limit not set, or one of another kind, is not named.
TEST(Proc, UlimitWordsNameTheSoftLimit) {
  // The limits are set in a forked child because they would otherwise stay in force for the
  // remaining tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit fsize {
      40 * 1024, RLIM_INFINITY
    };
    // 3 << 30 bytes divided by 1024 give the 3145728 KiB expected below.
    struct rlimit as {
      3ULL << 30, RLIM_INFINITY
    };
    bool ok = ::setrlimit(RLIMIT_FSIZE, &fsize) == 0 && ::setrlimit(RLIMIT_AS, &as) == 0;
    ok = ok && quorvane::util::ulimit_words(RLIMIT_FSIZE) == std::optional<std::string>("ulimit -f 40") &&
         quorvane::util::ulimit_words(RLIMIT_AS) == std::optional<std::string>("ulimit -v 3145728") &&
         quorvane::util::ulimit_words(RLIMIT_NOFILE) == std::nullopt;
    struct rlimit none {
      RLIM_INFINITY, RLIM_INFINITY
    };
    ok = ok && ::setrlimit(RLIMIT_FSIZE, &none) == 0 &&
         quorvane::util::ulimit_words(RLIMIT_FSIZE) == std::nullopt;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status is the child's only way to report, since a failed expectation there would not
  // reach this process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
