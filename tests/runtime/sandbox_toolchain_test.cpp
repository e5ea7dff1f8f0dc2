// Isolated runs under the real bubblewrap: no network, no writes outside the work directory, no secrets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "runtime/bench_runner.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/sandbox_internal.hpp"
#include "support/deadline.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

using namespace quorvane;
using namespace quorvane::runtime;
using namespace std::chrono_literals;

using quorvane::testutil::TempDir;

namespace {

RunOptions opts(int timeout_sec, bool isolate, std::optional<std::string> cwd = std::nullopt) {
  RunOptions o;
  o.cwd = std::move(cwd);
  o.timeout_sec = timeout_sec;
  o.isolate = isolate;
  return o;
}

// Whether any process on the host still carries `marker` in its command line.
bool marker_running(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

class IsolatedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!util::find_executable("bwrap")) GTEST_SKIP() << "bwrap is not on the search path";
    if (!isolation_available()) GTEST_SKIP() << "bwrap cannot create its namespaces on this machine";
  }
  RunResult run(const std::vector<std::string>& cmd, const RunOptions& o) const {
    return runner_.run(cmd, o);
  }
  const SandboxRunner runner_;
};

}  // namespace

TEST_F(IsolatedRun, NoNetwork) {
  auto bash = util::find_executable("bash");
  if (!bash) GTEST_SKIP() << "bash is needed for /dev/tcp";
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) + " && echo connected";

  auto plain = run({*bash, "-c", connect}, opts(2, false));
  auto isolated = run({*bash, "-c", connect}, opts(2, true));
  ::close(s);
  EXPECT_EQ(plain.stdout, "connected\n");
  EXPECT_FALSE(isolated.ok());
  EXPECT_EQ(isolated.stdout, "");
}

TEST_F(IsolatedRun, WritesOnlyInsideTheWorkDirectory) {
  TempDir work{"quorvane-iso-"}, outside{"quorvane-iso-"}, prog_dir{"quorvane-iso-"};
  auto script = prog_dir.path() / "prog.sh";
  std::ofstream(script) << "echo in > inside\n"
                           "echo out > "
                        << (outside.path() / "escaped").string()
                        << "\n"
                           "echo own > "
                        << (prog_dir.path() / "own").string()
                        << "\n"
                           "exit 0\n";
  auto r = run({"/bin/sh", script.string()}, opts(2, true, work.str()));
  EXPECT_TRUE(r.ok()) << r.stderr;
  EXPECT_TRUE(std::filesystem::exists(work.path() / "inside"));
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(prog_dir.path() / "own"));  // the program's directory is read-only
}

TEST_F(IsolatedRun, SecretsStayOutside) {
  TempDir work{"quorvane-iso-"};
  ::setenv("QUORVANE_TEST_API_KEY", "sk-do-not-leak", 1);
  auto r = run({"/usr/bin/env"}, opts(2, true, work.str()));
  ::unsetenv("QUORVANE_TEST_API_KEY");
  EXPECT_TRUE(r.ok()) << r.stderr;
  EXPECT_EQ(r.stdout.find("sk-do-not-leak"), std::string::npos);
  EXPECT_NE(r.stdout.find("HOME=" + work.str() + "\n"), std::string::npos);
}

TEST_F(IsolatedRun, TimeOutEndsTheSandboxedProgram) {
  TempDir work{"quorvane-iso-"};
  const std::string marker = "37.0" + std::to_string(::getpid());
  auto start = std::chrono::steady_clock::now();
  auto r = run({"/bin/sh", "-c", "sleep " + marker}, opts(1, true, work.str()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::deadline_bound(1s, 4s));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stderr, "timeout");
  EXPECT_EQ(r.returncode, 124);
  bool running = true;
  for (int i = 0; i < 50 && (running = marker_running(marker)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running);
}

// The sandbox starts the program in a session of its own: a CPU bound still counts what runs inside, so a
// busy program meets the bound as a time-out, long before the wall ceiling, not as a kill by its own limit.
TEST_F(IsolatedRun, TheCpuBoundCountsTheSandboxedProgram) {
  TempDir work{"quorvane-iso-"};
  RunOptions o = cpu_bounded(1);
  o.wall_ceiling_sec = 30;
  o.isolate = true;
  o.cwd = work.str();
  auto start = std::chrono::steady_clock::now();
  auto r = run({"/bin/sh", "-c", "yes >/dev/null & yes >/dev/null & wait"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::deadline_bound(5s, 25s));
  EXPECT_TRUE(r.timed_out) << r.returncode << " " << r.stderr;
  EXPECT_TRUE(r.cpu_exhausted);
  EXPECT_EQ(limit_met(r, o, "CPU"), "its 1 s of CPU");
}

TEST_F(IsolatedRun, MissingProgramIsAnOrdinaryResultBehindThePrefix) {
  auto r = run({"quorvane-no-such-program"}, opts(2, true));
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.returncode, 0);
  EXPECT_FALSE(r.stderr.empty());
}

TEST_F(IsolatedRun, HarnessTimedInsideTheSandbox) {
  TempDir dir{"quorvane-iso-"};
  auto prog = dir.path() / "harness";
  std::ofstream(prog) << "#!/bin/sh\n"
                         "i=0; while [ $i -lt \"$3\" ]; do echo 0.250000; i=$((i+1)); done\n"
                         "echo MEM_KB 4096 >&2\n";
  ::chmod(prog.c_str(), 0755);
  AbOptions o;
  o.reps = 3;
  auto [a, b] = measure_ab(runner_, prog.string(), prog.string(), o);
  EXPECT_EQ(a.raw, std::vector<double>(3, 0.25));
  EXPECT_EQ(b.raw, std::vector<double>(3, 0.25));
  EXPECT_DOUBLE_EQ(a.peak_memory, 4.0);
}

TEST_F(IsolatedRun, NoCapabilitiesAndNothingWrittenUnderUsr) {
  // A caller running as root (CI, containers) must not hand its capabilities or its identity to the program.
  TempDir work{"quorvane-iso-"};
  const std::string probe = "/usr/quorvane-iso-probe-" + std::to_string(::getpid());
  const std::string script =
      "grep '^CapEff:' /proc/self/status; id -u; "
      "mount -o remount,bind,rw /usr 2>/dev/null && echo remounted; "
      "touch " +
      probe + " 2>/dev/null && echo wrote; exit 0";
  auto r = run({"/bin/sh", "-c", script}, opts(5, true, work.str()));
  std::error_code ec;
  const bool leaked = std::filesystem::exists(probe, ec);
  if (leaked) std::filesystem::remove(probe, ec);
  EXPECT_TRUE(r.ok()) << r.stderr;
  EXPECT_NE(r.stdout.find("CapEff:\t0000000000000000\n"), std::string::npos) << r.stdout;
  EXPECT_EQ(r.stdout.find("remounted"), std::string::npos) << r.stdout;
  EXPECT_EQ(r.stdout.find("wrote"), std::string::npos) << r.stdout;
  EXPECT_FALSE(leaked);
  auto prefix = detail::isolate_prefix({"x"}, std::nullopt);
  if (std::find(prefix.begin(), prefix.end(), "--unshare-user") != prefix.end()) {
    EXPECT_NE(r.stdout.find("\n" + std::to_string(detail::SANDBOX_UID) + "\n"), std::string::npos)
        << r.stdout;
  } else if (::geteuid() == 0) {
    std::cerr << "note: no user namespace here; the program keeps uid 0 without capabilities\n";
  }
}

TEST_F(IsolatedRun, AnArgumentFileDoesNotExposeItsNeighbours) {
  TempDir home{"quorvane-iso-"}, work{"quorvane-iso-"};
  const auto notes = home.path() / "notes.txt";
  testutil::write_file(notes, "notes\n");
  testutil::write_file(home.path() / ".ssh" / "id_ed25519", "secret\n");
  auto r = run({"/bin/sh", "-c", "cat \"$1\"; cat \"${1%/*}/.ssh/id_ed25519\"", "sh", notes.string()},
               opts(5, true, work.str()));
  EXPECT_EQ(r.stdout, "notes\n") << r.stderr;
  EXPECT_FALSE(r.ok());
}

TEST_F(IsolatedRun, ProgramAndWorkDirectoryReachedThroughLinks) {
  // The program is named through a linked directory and the work directory is a link: both resolve, the
  // program still starts by the name it was given, and it writes into the real work directory.
  TempDir real{"quorvane-iso-"}, links{"quorvane-iso-"}, work{"quorvane-iso-"};
  testutil::write_file(real.path() / "prog", "#!/bin/sh\necho ran\necho out > written\n");
  ::chmod((real.path() / "prog").c_str(), 0755);
  std::filesystem::create_directory_symlink(real.path(), links.path() / "bin");
  std::filesystem::create_directory_symlink(work.path(), links.path() / "work");
  auto r = run({(links.path() / "bin" / "prog").string()}, opts(5, true, (links.path() / "work").string()));
  EXPECT_TRUE(r.ok()) << r.stderr;
  EXPECT_EQ(r.stdout, "ran\n");
  EXPECT_EQ(testutil::read_file(work.path() / "written"), "out\n");
}

TEST_F(IsolatedRun, RootsOwnSecretsStayUnreadable) {
  // Without capabilities root still owns /etc/shadow: its owner bits alone would let the program read it.
  if (::geteuid() != 0) GTEST_SKIP() << "only a root caller owns the files at stake";
  struct stat st {};
  if (::stat("/etc/shadow", &st) != 0 || (st.st_mode & S_IROTH))
    GTEST_SKIP() << "no /etc/shadow closed to others";
  TempDir work{"quorvane-iso-"};
  auto r = run({"/bin/sh", "-c", "cat /etc/shadow; ls -A /etc/ssl/private 2>/dev/null; exit 0"},
               opts(5, true, work.str()));
  EXPECT_TRUE(r.ok()) << r.stderr;
  EXPECT_EQ(r.stdout, "");
  EXPECT_TRUE(run({"/bin/sh", "-c", "cat /etc/passwd"}, opts(5, true, work.str())).ok());
}

TEST_F(IsolatedRun, RunawayProgramsStopAtTheBounds) {
  auto cxx = util::find_executable("clang++");
  if (!cxx) GTEST_SKIP() << "clang++ is needed to build the programs";
  // Each megabyte is touched and followed by a pause, so the sanitizer's periodic check sees the cap
  // long before the machine would feel it.
  const std::string grow =
      "#include <cstring>\n#include <unistd.h>\nchar* volatile last;\nint main() {\n"
      "  for (;;) { char* p = new char[1 << 20]; std::memset(p, 1, 1 << 20); last = p; ::usleep(500); }\n}\n";
  const std::string forks =
      "#include <unistd.h>\n#include <cstdio>\nint main() {\n  int made = 0;\n"
      "  for (int i = 0; i < 300; ++i) { pid_t p = ::fork(); if (p == 0) { ::pause(); ::_exit(0); }\n"
      "    if (p > 0) ++made; }\n  std::printf(\"%d\\n\", made);\n}\n";
  // Threads count as tasks: std::thread's creation fails at the cap and the program aborts.
  const std::string threads =
      "#include <thread>\n#include <vector>\n#include <unistd.h>\nint main() {\n  std::vector<std::thread> "
      "t;\n"
      "  for (int i = 0; i < 300; ++i) t.emplace_back([] { ::pause(); });\n}\n";
  // One that meets the cap and then waits: the time-out that ends it names the cap.
  const std::string forks_then_waits =
      "#include <unistd.h>\nint main() {\n  for (int i = 0; i < 300; ++i) if (::fork() == 0) ::pause();\n"
      "  ::pause();\n}\n";
  struct Case {
    const char* name;
    const std::string& source;
    std::vector<std::string> flags;
    MemoryBound bound;
    std::string reached;
    bool times_out = false;
    int mem_mb = 256;
  };
  const std::string memory = "the memory cap of 256 MB";
  const std::string processes = "the cap of " + std::to_string(MAX_PROCESSES) + " processes";
  const Case cases[] = {
      {"grow", grow, {"-O1"}, MemoryBound::address_space, memory},
      {"grow_asan", grow, {"-O1", "-fsanitize=address"}, MemoryBound::sanitizer_options, memory},
      {"forks", forks, {"-O1"}, MemoryBound::address_space, processes},
      // Room for every thread's stack, so only the count can stop them.
      {"threads", threads, {"-O1", "-pthread"}, MemoryBound::address_space, processes, false, 8192},
      // 300 stacks of 8 MB do not fit in 256 MB: the memory cap refuses them first.
      {"threads_past_the_memory_cap", threads, {"-O1", "-pthread"}, MemoryBound::address_space, memory},
      {"forks_then_waits", forks_then_waits, {"-O1"}, MemoryBound::address_space, processes, true},
  };
  TempDir work{"quorvane-bounds-"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a pids cgroup tells a refused stack from a refused task.
    if (c.source == threads && c.reached == memory &&
        process_bound_status().value_or("").find("pids cgroup") == std::string::npos)
      continue;
    if (c.reached == processes && !process_bound_status())
      GTEST_SKIP() << "the kernel offers no process bound to this caller here";
    const auto src = work.path() / (std::string(c.name) + ".cpp");
    const auto bin = work.path() / c.name;
    testutil::write_file(src, c.source);
    std::vector<std::string> build{*cxx, "-std=c++20"};
    build.insert(build.end(), c.flags.begin(), c.flags.end());
    build.insert(build.end(), {src.string(), "-o", bin.string()});
    ASSERT_TRUE(run(build, opts(120, false)).ok());

    RunOptions o = opts(c.times_out ? 3 : 30, true, work.str());
    o.mem_mb = c.mem_mb;
    o.memory_bound = c.bound;
    auto r = run({bin.string()}, o);
    EXPECT_EQ(r.timed_out, c.times_out);
    // The namespace's own limit and systemd's TasksMax refuse the forks past them but leave no trace to read
    // afterwards; a refused thread says so itself.
    const std::string bound_words = process_bound_status().value_or("");
    const bool traceless = bound_words.find("RLIMIT_NPROC") != std::string::npos ||
                           bound_words.find("TasksMax") != std::string::npos;
    if (c.source.find("fork") != std::string::npos && traceless) {
      if (!c.times_out) {
        EXPECT_LT(std::stoi(r.stdout), 300) << r.stdout;
      }
      continue;
    }
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.limit_reached, c.reached) << r.stderr;
    EXPECT_NE(r.stderr.find("stopped at " + c.reached), std::string::npos) << r.stderr;
  }
}
