// The sandboxed runner without bubblewrap: limits, results, policy, and the prefixes it would build.
#include "runtime/sandbox.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/sandbox_internal.hpp"
#include "runtime/sandbox_testing.hpp"
#include "support/deadline.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::runtime;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

using quorvane::testutil::TempDir;

namespace {

// Started as a helper child (see CpuLimitReachedBeforeTheTimeOut): burn CPU on several threads until killed.
const bool spin_helper = [] {
  const char* n = std::getenv("QUORVANE_TEST_SPIN_THREADS");
  if (!n) return false;
  auto spin = [] {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  };
  for (int i = 1; i < std::atoi(n); ++i) std::thread(spin).detach();
  spin();
  return true;
}();

// How many CPUs' worth of time `threads` busy threads of this process get right now.
double parallel_share(unsigned threads) {
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  std::atomic<bool> stop{false};
  double cpu0 = cpu_now();
  auto wall0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      volatile unsigned long x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : pool) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return (cpu_now() - cpu0) / wall;
}

class SandboxTest : public ::testing::Test {};

// A run through the real runner under the default policy.
RunResult sandboxed(const Argv& cmd, const RunOptions& o = {}) { return SandboxRunner().run(cmd, o); }

const RunPolicy ENABLED{};
const RunPolicy DISABLED{IsolationPolicy::disabled};

// g++ 12 warns about designated initializers that leave members to their defaults, so options are built here.
RunOptions opts(int timeout_sec, bool isolate = false, std::optional<std::string> cwd = std::nullopt,
                std::optional<std::string> input = std::nullopt, std::optional<int> mem_mb = std::nullopt) {
  RunOptions o;
  o.cwd = std::move(cwd);
  o.timeout_sec = timeout_sec;
  o.mem_mb = mem_mb;
  o.input_text = std::move(input);
  o.isolate = isolate;
  return o;
}

const runtime::testing::Probes NO_LAYERS{};
const runtime::testing::Probes BOTH_LAYERS{"/opt/bw/bwrap", "/opt/sd/systemd-run", true, true};

}  // namespace

TEST_F(SandboxTest, SleepPastTheTimeOutGivesTheTimeOutResult) {
  TempDir dir{"quorvane-sandbox-"};
  auto pidfile = dir.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  auto r =
      sandboxed({"sh", "-c", "echo $$ > " + pidfile.string() + "; echo partial; exec sleep 30"}, opts(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::deadline_bound(1s, 4s));
  EXPECT_EQ(r.stdout, "");
  EXPECT_EQ(r.stderr, "timeout");
  EXPECT_EQ(r.returncode, 124);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(testutil::gone_within(pid, 2s));
}

TEST_F(SandboxTest, ExitStatusesAreOrdinaryResults) {
  struct Case {
    const char* script;
    int code;
    bool ok;
  } cases[] = {{"exit 0", 0, true},
               {"exit 124", 124, false},
               {"exit 3", 3, false},
               {"kill -KILL $$", -SIGKILL, false}};
  for (const auto& c : cases) {
    auto r = sandboxed({"sh", "-c", c.script}, opts(2));
    EXPECT_EQ(r.returncode, c.code) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.ok(), c.ok) << c.script;
  }
}

TEST_F(SandboxTest, CpuLimitReachedBeforeTheTimeOut) {
  unsigned cores = std::thread::hardware_concurrency();
  if (cores < 2) GTEST_SKIP() << "needs two CPUs to spend CPU time faster than wall-clock time";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // More threads than CPUs, so the child's share of a machine busy with other tests still outruns the clock.
  unsigned n = std::clamp(2 * cores, 4u, 16u);
  double share = parallel_share(n);
  if (share < 2.0) GTEST_SKIP() << "the machine is too busy: " << n << " threads got " << share << " CPUs";
  std::string threads = "QUORVANE_TEST_SPIN_THREADS=" + std::to_string(n);
  auto r = sandboxed({"/usr/bin/env", threads, self}, opts(3));
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.returncode == -SIGXCPU || r.returncode == -SIGKILL) << r.returncode << " " << r.stderr;
}

// With a wall ceiling, the bound counts the CPU of the whole process group, not the wall clock: a command
// that waits on a busy machine is not cut short, and several busy processes are stopped together once their
// sum reaches it (each one's own RLIMIT_CPU would let them run on). A process that left the group for a
// session of its own still counts: its own limit would end it as a signal, not a time-out. The ceiling still
// ends a command that waits too long.
TEST_F(SandboxTest, WallCeilingMakesTheBoundTheGroupsCpuTime) {
  struct Case {
    const char* what;
    std::string script;
    int bound, ceiling;
    bool timed_out, cpu_exhausted;
  } cases[] = {
      {"two busy processes share the bound", "yes >/dev/null & yes >/dev/null & wait", 1, 120, true, true},
      {"a busy process in a session of its own", "setsid yes >/dev/null", 1, 30, true, true},
      {"a busy grandchild in a session of its own", "sh -c 'setsid yes >/dev/null'; true", 1, 30, true, true},
      {"waiting past the bound uses no CPU", "sleep 2", 1, 60, false, false},
      {"waiting past the ceiling", "exec sleep 60", 1, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = opts(c.bound);
    o.wall_ceiling_sec = c.ceiling;
    auto r = sandboxed({"sh", "-c", c.script}, o);
    EXPECT_EQ(r.timed_out, c.timed_out) << r.returncode << " " << r.stderr;
    EXPECT_EQ(r.cpu_exhausted, c.cpu_exhausted);
    EXPECT_EQ(r.ok(), !c.timed_out);
    if (c.timed_out) {
      EXPECT_EQ(r.stderr, "timeout");
    }
  }
}

TEST_F(SandboxTest, EnvironmentOverridesReplaceInheritedValues) {
  testutil::EnvGuard tmp("TMPDIR", "/inherited");
  RunOptions o = opts(5);
  o.env_overrides = {"TMPDIR=/given", "QUORVANE_TEST_EXTRA=1"};
  auto r = sandboxed({"sh", "-c", "echo \"$TMPDIR $QUORVANE_TEST_EXTRA\"; env | grep -c '^TMPDIR='"}, o);
  EXPECT_EQ(r.stdout, "/given 1\n1\n");
}

TEST_F(SandboxTest, OutputsAreDecodedLenientlyWithUniversalNewlines) {
  auto r = sandboxed({"sh", "-c", "printf 'a\\r\\nb\\rc\\377\\n'; printf 'e\\r\\n' >&2"}, opts(2));
  EXPECT_EQ(r.stdout, "a\nb\nc\xEF\xBF\xBD\n");
  EXPECT_EQ(r.stderr, "e\n");
}

TEST_F(SandboxTest, InputTextAndWorkingDirectory) {
  TempDir dir{"quorvane-sandbox-"};
  auto r = sandboxed({"sh", "-c", "cat; pwd"}, opts(2, false, dir.str(), "hello\n"));
  EXPECT_EQ(r.stdout, "hello\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  auto no_input = sandboxed({"cat"}, opts(2));
  EXPECT_TRUE(no_input.ok());
  EXPECT_EQ(no_input.stdout, "");
}

TEST_F(SandboxTest, ConcurrentRunsKeepTheirOwnPipes) {
  std::vector<std::string> outs(8);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < outs.size(); ++i)
    pool.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto r = sandboxed({"sh", "-c", "cat; echo \"$0\"", std::to_string(i)},
                           opts(5, false, std::nullopt, "in"));
        outs[i] += r.stdout;
      }
    });
  for (auto& t : pool) t.join();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::string one = "in" + std::to_string(i) + "\n";
    EXPECT_EQ(outs[i], one + one + one + one + one);
  }
}

TEST_F(SandboxTest, StartFailuresRaise) {
  EXPECT_THROW(sandboxed({"quorvane-no-such-program"}), SpawnError);
  EXPECT_THROW(sandboxed({"true"}, opts(2, false, "/nonexistent/quorvane-dir")), SpawnError);
  EXPECT_THROW(sandboxed({}), ValueError);
}

TEST_F(SandboxTest, PolicyAsTheRunnerReadsIt) {
  EXPECT_EQ(SandboxRunner({IsolationPolicy::enabled, 1024}).policy().mem_mb, 1024);
  for (int none : {0, -1})  // 0 cannot switch the cap off
    EXPECT_EQ(SandboxRunner({IsolationPolicy::enabled, none}).policy().mem_mb, DEFAULT_MEM_MB) << none;
  const SandboxRunner off({IsolationPolicy::disabled, 1024});
  EXPECT_EQ(off.policy().isolation, IsolationPolicy::disabled);
  EXPECT_EQ(off.policy().mem_mb, 1024);
  EXPECT_EQ(SandboxRunner().policy().isolation, IsolationPolicy::enabled);
  EXPECT_EQ(SandboxRunner().policy().mem_mb, DEFAULT_MEM_MB);
}

TEST_F(SandboxTest, RunnersInOneProcessKeepTheirOwnPolicies) {
  // Without a systemd scope the cap is the run's address-space limit, which the shell reports in KiB.
  runtime::testing::ScopedProbes probes(NO_LAYERS);
  const SandboxRunner small({IsolationPolicy::enabled, 512});
  const SandboxRunner large({IsolationPolicy::enabled, 1024});
  const SandboxRunner off({IsolationPolicy::disabled, 512});
  const Argv limit = {"sh", "-c", "ulimit -v"};
  const std::string inherited = small.run(limit, opts(5)).stdout;
  ::testing::internal::CaptureStderr();  // the missing bubblewrap is said once
  std::vector<std::string> seen[3];
  std::vector<std::thread> callers;
  const SandboxRunner* runners[] = {&small, &large, &off};
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) seen[t].push_back(runners[t]->run(limit, opts(5, true)).stdout);
    });
  for (auto& c : callers) c.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen[0], std::vector<std::string>(4, "524288\n"));
  EXPECT_EQ(seen[1], std::vector<std::string>(4, "1048576\n"));
  EXPECT_EQ(seen[2], std::vector<std::string>(4, inherited));
}

TEST_F(SandboxTest, FullCommandFollowsPolicyAndLayers) {
  const Argv cmd = {"prog", "bench"};
  const Argv memcap_2048 = {"/opt/sd/systemd-run", "--user", "--scope",         "--quiet",
                            "--collect",           "-p",     "MemoryMax=2048M", "-p",
                            "MemorySwapMax=0",     "-p",     "TasksMax=256",    "--"};
  {
    runtime::testing::ScopedProbes probes(BOTH_LAYERS);
    EXPECT_EQ(detail::full_command(ENABLED, cmd, {}), cmd);

    auto full = detail::full_command(ENABLED, cmd, opts(60, true));
    ASSERT_GT(full.size(), memcap_2048.size() + cmd.size());
    EXPECT_EQ(Argv(full.begin(), full.begin() + memcap_2048.size()), memcap_2048);
    EXPECT_EQ(full[memcap_2048.size()], "/opt/bw/bwrap");
    EXPECT_EQ(Argv(full.end() - 2, full.end()), cmd);

    auto capped = detail::full_command(ENABLED, cmd, opts(60, true, std::nullopt, std::nullopt, 512));
    EXPECT_EQ(capped[6], "MemoryMax=512M");
    EXPECT_EQ(detail::full_command(ENABLED, cmd, opts(60, true, std::nullopt, std::nullopt, 0))[6],
              "MemoryMax=2048M");
    EXPECT_EQ(detail::full_command({IsolationPolicy::enabled, 4096}, cmd, opts(60, true))[6],
              "MemoryMax=4096M");

    EXPECT_EQ(detail::full_command(DISABLED, cmd, opts(60, true)), cmd);
  }
  {
    runtime::testing::ScopedProbes probes(NO_LAYERS);
    EXPECT_FALSE(isolation_available());
    EXPECT_FALSE(memory_cap_available());
    EXPECT_EQ(detail::full_command(ENABLED, cmd, opts(60, true)), cmd);
  }
  {
    // systemd-run installed without a user instance: isolation alone.
    runtime::testing::ScopedProbes probes({"/opt/bw/bwrap", "/opt/sd/systemd-run", true, false});
    auto full = detail::full_command(ENABLED, cmd, opts(60, true));
    EXPECT_EQ(full.front(), "/opt/bw/bwrap");
    EXPECT_TRUE(detail::memcap_prefix(512).empty());
  }
}

TEST_F(SandboxTest, ProcessBoundWithoutACgroupIsTheNamespacesOwnLimit) {
  // Without systemd and without a pids cgroup, bubblewrap's user namespace holds the count, set inside it
  // (outside, it would count every process of the caller's uid). Root's real uid is exempt from the limit.
  const Argv cmd = {"prog", "check"};
  auto layers = runtime::testing::Probes{"/opt/bw/bwrap", std::nullopt, true, false, true};
  const std::optional<std::string> prlimit = util::find_executable("prlimit");
  {
    runtime::testing::ScopedProbes probes(layers);
    const Argv full = detail::full_command(ENABLED, cmd, opts(60, true));
    const Argv tail(full.end() - 5, full.end());
    if (::geteuid() != 0 && prlimit && prlimit->rfind("/usr/", 0) == 0) {
      EXPECT_EQ(tail, (Argv{*prlimit, "--nproc=256:256", "--", "prog", "check"}));
      EXPECT_NE(process_bound_status(), std::nullopt);
    } else {
      EXPECT_NE(tail[2], "--");
      EXPECT_EQ(process_bound_status(), std::nullopt);
    }
  }
  {
    // A pids cgroup bounds the run from outside: nothing is put in front of the program.
    layers.pids_parent = "/sys/fs/cgroup/pids";
    runtime::testing::ScopedProbes probes(layers);
    const Argv full = detail::full_command(ENABLED, cmd, opts(60, true));
    EXPECT_NE(full[full.size() - 3], "--");
    EXPECT_EQ(process_bound_status(), "256 tasks (pids cgroup)");
  }
}

namespace {
// The bwrap program and options that every isolated run starts with, before the system directories.
const Argv BASE_OPTIONS = {"/opt/bw/bwrap", "--ro-bind",  "/usr", "/usr",          "--proc",
                           "/proc",         "--dev",      "/dev", "--unshare-all", "--die-with-parent",
                           "--new-session", "--cap-drop", "ALL"};

// After the options: the system directories that exist here, read-only, then what a root caller must not see.
void expect_system_part(const Argv& base, std::size_t from) {
  std::size_t i = from;
  for (auto dir : {"/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    if (!std::filesystem::exists(dir)) continue;
    ASSERT_LE(i + 3, base.size());
    EXPECT_EQ(Argv(base.begin() + static_cast<long>(i), base.begin() + static_cast<long>(i + 3)),
              (Argv{"--ro-bind", dir, dir}));
    i += 3;
  }
  Argv masks;
  if (::geteuid() == 0) {
    auto hidden = detail::unreadable_by_others("/etc");
    for (const auto& f : hidden.files) masks.insert(masks.end(), {"--ro-bind", "/dev/null", f});
    for (const auto& d : hidden.dirs) masks.insert(masks.end(), {"--tmpfs", d, "--remount-ro", d});
  }
  EXPECT_EQ(Argv(base.begin() + static_cast<long>(std::min(i, base.size())), base.end()), masks);
}
}  // namespace

// A project's own command sees the host read-only under the usual layers, and writes only where it is
// given (its folder and TMPDIR), however those are spelled.
TEST_F(SandboxTest, IsolatePrefixOfAProjectCommandShowsTheHostReadOnly) {
  runtime::testing::ScopedProbes probes(BOTH_LAYERS);
  TempDir work{"quorvane-sandbox-"}, tmp{"quorvane-sandbox-"};
  const Argv base = detail::isolate_prefix({"x"}, std::nullopt);
  const Argv prefix =
      detail::isolate_prefix({"x"}, work.str(), std::vector<std::string>{tmp.str() + "/.", "/"});
  ASSERT_GE(prefix.size(), base.size() + 3);
  EXPECT_EQ(Argv(prefix.begin() + 1, prefix.begin() + 4), (Argv{"--ro-bind", "/", "/"}));
  // Then the layers as for any isolated run, and the writable folders ("/" never among them).
  Argv layers = base;
  layers.erase(layers.begin());
  EXPECT_EQ(Argv(prefix.begin() + 4, prefix.begin() + 4 + static_cast<long>(layers.size())), layers);
  EXPECT_EQ(Argv(prefix.begin() + 4 + static_cast<long>(layers.size()), prefix.end()),
            (Argv{"--bind", tmp.str(), tmp.str(), "--bind", work.str(), work.str(), "--chdir", work.str()}));
}

TEST_F(SandboxTest, IsolatePrefixDropsCapabilitiesAndRootsIdentity) {
  // Without a user namespace the capabilities still go; with one the command also runs as the sandbox user.
  for (bool user_namespace : {false, true}) {
    auto layers = BOTH_LAYERS;
    layers.bwrap_user_namespace = user_namespace;
    runtime::testing::ScopedProbes probes(layers);
    auto base = detail::isolate_prefix({"x"}, std::nullopt);
    Argv expected = BASE_OPTIONS;
    const std::string id = std::to_string(detail::SANDBOX_UID);
    if (user_namespace) expected.insert(expected.end(), {"--unshare-user", "--uid", id, "--gid", id});
    ASSERT_GE(base.size(), expected.size());
    EXPECT_EQ(Argv(base.begin(), base.begin() + static_cast<long>(expected.size())), expected);
    expect_system_part(base, expected.size());
  }
}

TEST_F(SandboxTest, IsolatePrefixBinds) {
  runtime::testing::ScopedProbes probes(BOTH_LAYERS);
  TempDir prog_dir{"quorvane-sandbox-"}, work{"quorvane-sandbox-"};
  auto prog = (prog_dir.path() / "prog").string();
  auto data = (prog_dir.path() / "data").string();
  std::ofstream(prog) << "";
  std::ofstream(data) << "";
  const std::string pd = prog_dir.str();

  // Base list: the bwrap program and options, then the system directories that exist here.
  auto base = detail::isolate_prefix({"x"}, std::nullopt);
  ASSERT_GE(base.size(), BASE_OPTIONS.size());
  EXPECT_EQ(Argv(base.begin(), base.begin() + static_cast<long>(BASE_OPTIONS.size())), BASE_OPTIONS);
  expect_system_part(base, BASE_OPTIONS.size());
  auto tail = [&](const Argv& prefix) {
    return Argv(prefix.begin() + static_cast<long>(base.size()), prefix.end());
  };

  struct Case {
    Argv cmd;
    std::optional<std::string> cwd;
    Argv expected_tail;
  } cases[] = {
      // Each file by itself, once however it is spelled.
      {{prog, "bench", data, prog_dir.str() + "//./prog"},
       std::nullopt,
       {"--ro-bind", prog, prog, "--ro-bind", data, data}},
      {{prog, "/nonexistent/quorvane/file", "relative"}, std::nullopt, {"--ro-bind", prog, prog}},
      // The work directory holding the program stays read-only; any other is read-write.
      {{prog}, pd, {"--ro-bind", prog, prog, "--ro-bind", pd, pd, "--chdir", pd}},
      {{prog},
       work.str(),
       {"--ro-bind", prog, prog, "--bind", work.str(), work.str(), "--chdir", work.str()}},
      {{prog, pd}, pd, {"--ro-bind", prog, prog, "--ro-bind", pd, pd, "--chdir", pd}},
      // Never the host's root: an entry directly under it is bound alone, "/" itself not at all.
      {{"/tmp", "/", "/usr"}, std::nullopt, {"--ro-bind", "/tmp", "/tmp", "--ro-bind", "/usr", "/usr"}},
      {{"x"}, "/", {"--chdir", "/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail(detail::isolate_prefix(c.cmd, c.cwd)), c.expected_tail)
        << c.cmd[0] << " " << c.cwd.value_or("-");
  }
  EXPECT_TRUE(detail::isolate_prefix({}, work.str()).empty());
}

TEST_F(SandboxTest, IsolatePrefixResolvesLinksBeforeBinding) {
  // A link to "/" must neither become a read-write bind of the host's root as the work directory nor lend an
  // argument under it the root as its directory; a link elsewhere binds its target, reachable by both names.
  // The links lie in /tmp whatever TMPDIR the suite runs with, as the second case reads.
  runtime::testing::ScopedProbes probes(BOTH_LAYERS);
  testutil::EnvGuard in_tmp("TMPDIR", "/tmp");
  TempDir dir{"quorvane-sandbox-"}, real{"quorvane-sandbox-"};
  const auto root_link = dir.path() / "root";
  const auto work_link = dir.path() / "work";
  const auto prog_link = dir.path() / "prog";
  std::filesystem::create_directory_symlink("/", root_link);
  std::filesystem::create_directory_symlink(real.path(), work_link);
  const std::string prog = (real.path() / "prog").string();
  testutil::write_file(prog, "");
  std::filesystem::create_symlink(prog, prog_link);
  const std::size_t base = detail::isolate_prefix({"x"}, std::nullopt).size();
  auto tail = [&](const Argv& prefix) {
    return Argv(prefix.begin() + static_cast<long>(base), prefix.end());
  };

  struct Case {
    Argv cmd;
    std::optional<std::string> cwd;
    Argv expected_tail;
  } cases[] = {
      {{"x"}, root_link.string(), {"--chdir", "/"}},
      // The spelling needs no bind of its own: inside, the link lies in the bound /tmp and leads to it.
      {{(root_link / "tmp").string()}, std::nullopt, {"--ro-bind", "/tmp", "/tmp"}},
      {{root_link.string() + "/"}, std::nullopt, {}},
      {{"x"}, work_link.string(), {"--bind", real.str(), real.str(), "--chdir", real.str()}},
      {{prog_link.string()}, std::nullopt, {"--ro-bind", prog, prog, "--ro-bind", prog, prog_link.string()}},
      // A link inside a directory that is bound anyway works there as on the host.
      {{dir.str(), prog_link.string()},
       std::nullopt,
       {"--ro-bind", dir.str(), dir.str(), "--ro-bind", prog, prog}},
  };
  for (const auto& c : cases) {
    auto prefix = detail::isolate_prefix(c.cmd, c.cwd);
    EXPECT_EQ(tail(prefix), c.expected_tail) << c.cmd[0] << " " << c.cwd.value_or("-");
    for (std::size_t i = base; i + 2 < prefix.size(); ++i) {
      if (prefix[i] != "--bind" && prefix[i] != "--ro-bind") continue;
      EXPECT_NE(prefix[i + 1], "/");
      EXPECT_NE(prefix[i + 2], "/");
    }
  }
}

TEST_F(SandboxTest, AnArgumentExposesItselfNotItsDirectory) {
  // A file beside a secret, and one directly in the user's home, bind only themselves.
  runtime::testing::ScopedProbes probes(BOTH_LAYERS);
  TempDir home{"quorvane-sandbox-"};
  const std::string notes = (home.path() / "notes.txt").string();
  testutil::write_file(notes, "notes");
  testutil::write_file(home.path() / ".ssh" / "id_ed25519", "secret");
  auto prefix = detail::isolate_prefix({"/bin/cat", notes}, std::nullopt);
  for (const auto& a : prefix) EXPECT_NE(a, home.str());
  EXPECT_NE(std::find(prefix.begin(), prefix.end(), notes), prefix.end());
}

TEST_F(SandboxTest, IsolatedRunsGetAnAllowListedEnvironment) {
  runtime::testing::ScopedProbes probes(NO_LAYERS);
  TempDir work{"quorvane-sandbox-"};
  ::setenv("QUORVANE_TEST_SECRET_TOKEN", "hunter2", 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  ::setenv("LC_QUORVANE_TEST", "C", 1);
  auto isolated = sandboxed({"/usr/bin/env"}, opts(2, true, work.str()));
  auto plain = sandboxed({"/usr/bin/env"}, opts(2, false, work.str()));
  ::unsetenv("QUORVANE_TEST_SECRET_TOKEN");
  ::unsetenv("LC_QUORVANE_TEST");
  EXPECT_EQ(isolated.stdout.find("hunter2"), std::string::npos);
  EXPECT_NE(isolated.stdout.find("HOME=" + work.str() + "\n"), std::string::npos);
  EXPECT_NE(isolated.stdout.find("ASAN_OPTIONS="), std::string::npos);
  EXPECT_NE(isolated.stdout.find("LC_QUORVANE_TEST=C\n"), std::string::npos);
  if (std::getenv("PATH")) {
    EXPECT_NE(isolated.stdout.find("PATH="), std::string::npos);
  }
  EXPECT_NE(plain.stdout.find("hunter2"), std::string::npos);
}

TEST_F(SandboxTest, MemoryCapRunsKeepTheUserSessionVariables) {
  // systemd-run --user needs these to reach the user manager; without a cap in front they stay out.
  TempDir bin{"quorvane-sandbox-"};
  const std::string fake = (bin.path() / "systemd-run").string();
  testutil::write_file(fake, "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/quorvane-test", 1);
  ::setenv("QUORVANE_TEST_SECRET_TOKEN", "hunter2", 1);
  std::string capped, uncapped;
  {
    runtime::testing::ScopedProbes probes({std::nullopt, fake, false, true});
    capped = sandboxed({"/usr/bin/env"}, opts(5, true, bin.str())).stdout;
  }
  {
    runtime::testing::ScopedProbes probes(NO_LAYERS);
    uncapped = sandboxed({"/usr/bin/env"}, opts(5, true, bin.str())).stdout;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("QUORVANE_TEST_SECRET_TOKEN");
  EXPECT_NE(capped.find("XDG_RUNTIME_DIR=/run/user/quorvane-test\n"), std::string::npos) << capped;
  EXPECT_EQ(capped.find("hunter2"), std::string::npos);
  EXPECT_EQ(uncapped.find("XDG_RUNTIME_DIR="), std::string::npos);
}

TEST_F(SandboxTest, MissingIsolationIsSaidOncePerProcess) {
  runtime::testing::rearm_isolation_warning();
  struct Case {
    runtime::testing::Probes layers;
    const char* reason;  // none: the layer works and nothing is said
  } cases[] = {
      {NO_LAYERS, "bwrap is not on the search path"},
      {{"/opt/bw/bwrap", std::nullopt, false, false}, "bwrap cannot create its sandbox on this machine"},
      {{"/opt/bw/bwrap", std::nullopt, true, false}, nullptr},
  };
  for (const auto& c : cases) {
    runtime::testing::ScopedProbes probes(c.layers);
    runtime::testing::rearm_isolation_warning();
    EXPECT_EQ(isolation_status(), c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) detail::full_command(ENABLED, {"prog"}, opts(60, true));
    detail::full_command(ENABLED, {"prog"}, opts(60, false));
    std::string said = ::testing::internal::GetCapturedStderr();
    if (!c.reason) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(said, std::string("quorvane: warning: bubblewrap is not available (") + c.reason +
                        "); isolated runs get limits only\n");
  }
  // A disabled policy asks for no layer, so none is missed.
  runtime::testing::ScopedProbes probes(NO_LAYERS);
  runtime::testing::rearm_isolation_warning();
  ::testing::internal::CaptureStderr();
  detail::full_command(DISABLED, {"prog"}, opts(60, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SandboxTest, OutputPastTheCapIsAFailedRun) {
  RunOptions o = opts(20);
  o.max_output_bytes = 1 << 16;
  auto start = std::chrono::steady_clock::now();
  auto r = sandboxed({"sh", "-c", "echo started >&2; exec yes quorvane"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.output_capped);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.returncode, 0);
  EXPECT_LE(r.stdout.size(), o.max_output_bytes);
  EXPECT_EQ(r.stderr, "started\nquorvane: the program was killed: an output passed 65536 bytes\n");
  auto fine = sandboxed({"sh", "-c", "printf 12345678"}, [] {
    RunOptions small = opts(5);
    small.max_output_bytes = 8;
    return small;
  }());
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(fine.output_capped);
  EXPECT_EQ(fine.stdout, "12345678");
}

TEST_F(SandboxTest, EntriesOthersCannotReadAreFound) {
  // What a root caller's sandbox covers in /etc: entries closed to other users, nothing below a closed
  // directory, links left alone.
  TempDir dir{"quorvane-sandbox-"};
  const auto at = [&](const char* rel) { return (dir.path() / rel).string(); };
  testutil::write_file(at("open"), "");
  testutil::write_file(at("shadow"), "");
  testutil::write_file(at("sub/key"), "");
  testutil::write_file(at("private/key"), "");
  testutil::write_file(at("listable/secret"), "");
  ::chmod(at("shadow").c_str(), 0640);
  ::chmod(at("sub/key").c_str(), 0600);
  ::chmod(at("private").c_str(), 0700);
  ::chmod(at("listable").c_str(), 0751);
  std::filesystem::create_symlink(at("shadow"), at("link"));
  auto hidden = detail::unreadable_by_others(dir.str());
  EXPECT_EQ(hidden.files, (Argv{at("shadow"), at("sub/key")}));
  EXPECT_EQ(hidden.dirs, (Argv{at("listable"), at("private")}));
  EXPECT_TRUE(detail::unreadable_by_others(at("missing")).files.empty());
}

// What a process that died left under the pids parent goes; what a live one holds, or a name of another
// shape, stays. A directory with anything in it cannot be removed, as a cgroup with members cannot.
TEST(RunCgroups, StaleOnesOfDeadProcessesAreSwept) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  TempDir parent;
  const std::string d = std::to_string(dead), own = std::to_string(::getpid());
  const std::vector<std::pair<std::string, bool>> entries = {
      {"quorvane-" + d + "-0", false},   {"quorvane-" + d + "-17", false}, {"quorvane-" + own + "-3", true},
      {"quorvane-" + d + "-x", true},    {"quorvane-" + d, true},          {"other-" + d + "-0", true},
      {"quorvane-" + d + "-busy", true}, {"quorvane-" + d + "-2", true},
  };
  for (const auto& [name, kept] : entries) std::filesystem::create_directory(parent.path() / name);
  std::ofstream(parent.path() / ("quorvane-" + d + "-2") / "member") << "1\n";
  detail::sweep_stale_cgroups(parent.str());
  for (const auto& [name, kept] : entries)
    EXPECT_EQ(std::filesystem::exists(parent.path() / name), kept) << name;
  detail::sweep_stale_cgroups(parent.str() + "/missing");  // no parent: nothing to do, no error
}
