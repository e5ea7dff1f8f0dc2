// The project oracles on a tiny real CMake project (tests/fixtures/reuse_project): the swap restores the
// file byte for byte on every way out, nothing the project's tests start outlives them, no credential
// reaches them, and what a killed run leaves is restored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "adapters/domain/performance/reuse.hpp"
#include "adapters/domain/performance/reuse_internal.hpp"
#include "adapters/domain/performance/swap.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/proc.hpp"
#include "util/unique_fd.hpp"

namespace perf = quorvane::adapters::performance;
namespace fs = std::filesystem;
using quorvane::testutil::read_file;
using quorvane::testutil::write_file;
using namespace quorvane::engine;

namespace {

// CR LF line ends and a byte-order mark: what a text-mode rewrite would lose.
const std::string ORIGINAL = "\xEF\xBB\xBFint f() {\r\n  return 1;\r\n}\r\n";
const std::string SAME = "int f() { return 1; }\n";  // another text, the same behaviour
const std::string WRONG = "int f() {\n  return 2;\n}\n";
const std::string BROKEN = "int f() {\n  return\n}\n";  // does not compile
const std::string HANGS = "int f() {\n  volatile int x = 0;\n  while (x == 0) {\n  }\n  return 1;\n}\n";

// The project's own build and one of its tests.
std::string ctest(const std::string& test) {
  return "cmake --build build && ctest --test-dir build -R '^" + test + "$'";
}

// Live (not zombie) processes whose command line is exactly `cmdline` (NUL-separated, as in /proc).
std::vector<pid_t> live_with_cmdline(const std::string& cmdline) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(e.path() / "cmdline") != cmdline) continue;
    if (read_file(e.path() / "stat").find(") Z") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Live processes running the project's test program.
std::vector<pid_t> live_running(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != exe || ec) continue;
    if (read_file(e.path() / "stat").find(") Z") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Calls `what` once `file` holds `content` and `delay` has passed, unless stopped first; bounded to 60 s.
class WhenFileHolds {
 public:
  WhenFileHolds(std::string file, std::string content, std::chrono::milliseconds delay,
                std::function<void()> what)
      : thread_([=, this] {
          for (int i = 0; i < 6000 && !stop_; ++i) {
            if (read_file(file) == content) {
              std::this_thread::sleep_for(delay);
              what();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~WhenFileHolds() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProjectOracle : public ::testing::Test {
 protected:
  // One configured copy of the project for the whole suite: configuring costs more than every build after.
  static void SetUpTestSuite() {
    if (!quorvane::util::find_executable("cmake") || !quorvane::util::find_executable("ctest") ||
        (!quorvane::util::find_executable("c++") && !quorvane::util::find_executable("g++")))
      return;
    project_ = std::make_unique<quorvane::testutil::TempDir>("qv-reuse-");
    fs::copy(fs::path(QUORVANE_FIXTURES) / "reuse_project", project_->path(), fs::copy_options::recursive);
    write_file(project_->path() / "src.cpp", ORIGINAL);
    quorvane::util::SpawnOptions so;
    so.cwd = project_->str();
    so.timeout = std::chrono::seconds(120);
    const auto r =
        quorvane::util::run_process({"cmake", "-S", ".", "-B", "build", "-DCMAKE_BUILD_TYPE=Release"}, so);
    if (r.returncode != 0 || r.timed_out) {
      configure_error_ = r.out + r.err;
      project_.reset();
    }
  }
  static void TearDownTestSuite() { project_.reset(); }

  void SetUp() override {
    if (!project_)
      GTEST_SKIP() << "no cmake, ctest or C++ compiler here, or the project did not configure: "
                   << configure_error_;
    perf::testing::reset_baselines();
    quorvane::clear_interrupt();
    dir_ = project_->path();
    fs::create_directories(dir_ / ".quorvane");
    file_ = (dir_ / "src.cpp").string();
    write_file(file_, ORIGINAL);
    fs::permissions(file_, fs::perms(0754));
  }
  void TearDown() override { quorvane::clear_interrupt(); }

  void expect_original() {
    EXPECT_EQ(read_file(file_), ORIGINAL);
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask, fs::perms(0754));
    EXPECT_FALSE(fs::exists(dir_ / ".quorvane" / "swaps") && !fs::is_empty(dir_ / ".quorvane" / "swaps"));
  }
  Config config(const std::string& cmd, int timeout_sec = 60) {
    Config c;
    c.test_command = cmd;
    c.test_dir = dir_.string();
    c.test_timeout_sec = timeout_sec;
    return c;
  }

  static inline std::unique_ptr<quorvane::testutil::TempDir> project_;
  static inline std::string configure_error_;
  fs::path dir_;
  std::string file_;
};

}  // namespace

TEST_F(ProjectOracle, ConfirmOutcomesRestoreTheBytes) {
  struct Row {
    const char* name;
    std::string cmd;
    std::string variant;
    int timeout_sec;
    bool available, passed;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {"pass", ctest("returns_one"), SAME, 60, true, true, "project tests pass"},
      {"fail", ctest("returns_one"), WRONG, 60, true, false, "project tests FAIL on the variant"},
      {"error: the variant does not build", ctest("returns_one"), BROKEN, 60, true, false,
       "project tests FAIL on the variant"},
      // On a busy machine a sound variant can meet the time-out too: it proves nothing either way.
      {"timed out on the variant", ctest("returns_one"), HANGS, 3, true, false,
       "project tests ran out of time on the variant (their 3 s)"},
      {"fail on the original", ctest("returns_seven"), SAME, 60, false, false,
       "project tests fail on the ORIGINAL \u2014 can't use as an oracle"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    perf::TestReuseOracle oracle(config(r.cmd, r.timeout_sec));
    ASSERT_TRUE(oracle.enabled());
    const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = r.variant});
    EXPECT_EQ(v.available, r.available);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.detail, r.detail);
    EXPECT_EQ(v.timed_out, r.variant == HANGS);
    expect_original();
  }
  EXPECT_TRUE(live_running(dir_ / "build" / "check").empty()) << "a hung test outlived its time-out";
}

TEST_F(ProjectOracle, AnInterruptDuringTheTestsRestoresTheBytesAndRaises) {
  perf::TestReuseOracle oracle(config(ctest("returns_one")));
  {
    // Well after the swap: the build takes a moment, then the test hangs until the stop.
    WhenFileHolds stop(file_, HANGS, std::chrono::milliseconds(1500), [] { quorvane::request_interrupt(); });
    EXPECT_THROW(oracle.confirm(Target{.file = file_}, Variant{.source_after = HANGS}),
                 quorvane::Interrupted);
  }
  EXPECT_TRUE(quorvane::interrupt_requested());
  quorvane::clear_interrupt();
  expect_original();
  EXPECT_TRUE(live_running(dir_ / "build" / "check").empty()) << "the interrupted test outlived the run";
}

TEST_F(ProjectOracle, BlankCommandIsNotConfiguredAndAFailedBaselineIsRemembered) {
  perf::TestReuseOracle blank(config("   "));
  EXPECT_FALSE(blank.enabled());
  EXPECT_EQ(blank.confirm(Target{.file = file_}, Variant{.source_after = WRONG}).detail,
            "no test_command configured");

  const std::string count = (dir_ / "runs").string();
  fs::remove(count);
  perf::TestReuseOracle oracle(config("echo x >> " + count + "; " + ctest("returns_seven")));
  for (int i = 0; i < 2; ++i) {
    const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = WRONG});
    EXPECT_FALSE(v.available);
  }
  EXPECT_EQ(read_file(count), "x\n");
  expect_original();
}

// Tests that run out of time on the original are no failing baseline: nothing is remembered, and the next
// decision runs them again.
TEST_F(ProjectOracle, ABaselineThatRanOutOfTimeIsNotRemembered) {
  const std::string count = (dir_ / "slow_runs").string();
  fs::remove(count);
  perf::TestReuseOracle oracle(config("echo x >> " + count + "; exec sleep 30", 1));
  for (int i = 0; i < 2; ++i) {
    const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = WRONG});
    EXPECT_FALSE(v.available);
    EXPECT_EQ(v.detail,
              "project tests ran out of time on the ORIGINAL (their 1 s) \u2014 can't use as an oracle");
  }
  EXPECT_EQ(read_file(count), "x\nx\n");
  expect_original();
}

// A bench build that runs out of time is worded as a time-out, not as a failed build.
TEST_F(ProjectOracle, ABenchBuildThatRanOutOfTimeSaysSo) {
  Config c;
  c.bench_dir = dir_.string();
  c.test_timeout_sec = 1;
  c.bench_command = "true";
  c.build_command = "exec sleep 30";
  perf::TestReuseOracle oracle(c);
  const BenchVerdict v = oracle.bench(Target{.file = file_}, Variant{.source_after = WRONG});
  EXPECT_FALSE(v.available);
  EXPECT_EQ(v.detail, "project bench ran out of time (its 1 s)");
  // Room for a loaded machine to start the sandbox: the build fails before its time is up.
  c.test_timeout_sec = 120;
  c.build_command = "exit 2";
  EXPECT_EQ(perf::TestReuseOracle(c).bench(Target{.file = file_}, Variant{.source_after = WRONG}).detail,
            "project bench failed to build/run");
  expect_original();
}

TEST_F(ProjectOracle, ErrorsRestoreTheBytes) {
  // A target that is not UTF-8 is refused before anything runs or is written.
  write_file(file_, "\xff\xfe bad");
  perf::TestReuseOracle oracle(config(ctest("returns_one")));
  EXPECT_THROW(oracle.confirm(Target{.file = file_}, Variant{.source_after = WRONG}), quorvane::ValueError);
  EXPECT_EQ(read_file(file_), "\xff\xfe bad");

  // A file changed by someone else while the variant stood in it keeps that change, and its original is kept.
  write_file(file_, ORIGINAL);
  // The project's tests themselves rewrite the file when they find the variant in it.
  perf::TestReuseOracle tests(config(
      ctest("returns_one") + " && if grep -q '{ return 1; }' src.cpp; then echo edited > src.cpp; fi"));
  EXPECT_THROW(tests.confirm(Target{.file = file_}, Variant{.source_after = SAME}), quorvane::OSError);
  EXPECT_EQ(read_file(file_), "edited\n");
  const quorvane::engine::workspace::SwapRecovery r = perf::recover_swaps(dir_ / ".quorvane");
  EXPECT_EQ(r.restored, 0);
  ASSERT_EQ(r.kept.size(), 1u);
  fs::remove_all(dir_ / ".quorvane" / "swaps");
  write_file(file_, ORIGINAL);
}

TEST_F(ProjectOracle, ABackgroundedSleeperDies) {
  // Found by its unique argument, since a pid namespace hides its host pid from the script.
  const std::string nap = "301.4" + std::to_string(::getpid());
  quorvane::testutil::EnvGuard env("QV_NAP", nap.c_str());
  perf::TestReuseOracle oracle(config(ctest("leaves_sleeper")));
  const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = WRONG});
  EXPECT_TRUE(v.passed);
  EXPECT_TRUE(live_with_cmdline(std::string("sleep") + '\0' + nap + '\0').empty())
      << "the sleeper outlived the run";
  expect_original();
}

TEST_F(ProjectOracle, NoSecretReachesTheCommand) {
  quorvane::testutil::EnvGuard a("OPENAI_API_KEY", "sk-secret-1");
  quorvane::testutil::EnvGuard b("QUORVANE_TOKEN", "tok-secret-2");
  quorvane::testutil::EnvGuard c("QUORVANE_LLM_API_KEY", "key-secret-3");
  const std::string envfile = (dir_ / "env").string();
  quorvane::testutil::EnvGuard out("QV_ENV_OUT", envfile.c_str());
  perf::TestReuseOracle oracle(config(ctest("dumps_env")));
  EXPECT_TRUE(oracle.confirm(Target{.file = file_}, Variant{.source_after = WRONG}).passed);
  const std::string env = read_file(envfile);
  EXPECT_NE(env.find("QV_ENV_OUT="), std::string::npos);
  for (const char* s : {"sk-secret-1", "tok-secret-2", "key-secret-3"})
    EXPECT_EQ(env.find(s), std::string::npos);
  expect_original();
}

TEST_F(ProjectOracle, AKilledRunsCopyIsRestored) {
  // A run killed while the variant stands in the file, its target named relative to its own directory.
  const std::string nap = "299.7" + std::to_string(::getpid());
  const fs::path ws = dir_ / ".quorvane";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      fs::current_path(dir_);
      perf::TestReuseOracle oracle(config("grep -q 'return 1;' src.cpp || exec sleep " + nap));
      oracle.confirm(Target{.file = "src.cpp"}, Variant{.source_after = WRONG});
    } catch (...) {
    }
    ::_exit(0);
  }
  bool swapped = false;
  for (int i = 0; i < 3000 && !swapped; ++i) {
    swapped =
        read_file(file_) == WRONG && !live_with_cmdline(std::string("sleep") + '\0' + nap + '\0').empty();
    if (!swapped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Without a pid namespace the killed run's command is an orphan now.
  for (pid_t p : live_with_cmdline(std::string("sleep") + '\0' + nap + '\0')) ::kill(p, SIGKILL);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(read_file(file_), WRONG);

  // Recovered from another directory than the run's.
  const quorvane::engine::workspace::SwapRecovery r = perf::recover_swaps(ws);
  EXPECT_EQ(r.restored, 1);
  EXPECT_TRUE(r.kept.empty());
  expect_original();

  // A file edited since keeps the edit, and the copy stays.
  write_file(file_, "edited\n");
  const nlohmann::ordered_json j{
      {"path", file_}, {"variant_sha1", quorvane::util::sha1_hex(WRONG)}, {"original", ORIGINAL}};
  write_file(ws / "swaps" / "x.json", j.dump());
  EXPECT_EQ(perf::recover_swaps(ws).restored, 0);
  EXPECT_EQ(read_file(file_), "edited\n");
  EXPECT_TRUE(fs::exists(ws / "swaps" / "x.json"));
  fs::remove_all(ws / "swaps");
  write_file(file_, ORIGINAL);
}

TEST_F(ProjectOracle, BenchmarkOrderAndDirectModeWithoutBuild) {
  Config direct;
  direct.bench_argv = {"/bin/true"};
  perf::TestReuseOracle no_build(direct);
  ASSERT_TRUE(no_build.bench_enabled());
  const BenchVerdict nb = no_build.bench(Target{.file = file_}, Variant{.source_after = WRONG});
  EXPECT_FALSE(nb.available);
  expect_original();

  // Shell mode: the original sleeps longer than the variant; the log shows original, variant, original.
  const std::string log = (dir_ / "log").string();
  fs::remove(log);
  Config c;
  c.bench_dir = dir_.string();
  c.bench_command = "if grep -q 'return 1;' src.cpp; then echo o >> " + log + "; sleep 0.2; else echo v >> " +
                    log + "; sleep 0.05; fi";
  c.bench_runs = 2;
  perf::TestReuseOracle oracle(c);
  const BenchVerdict v = oracle.bench(Target{.file = file_}, Variant{.source_after = WRONG});
  EXPECT_TRUE(v.available);
  EXPECT_EQ(read_file(log), "o\no\no\nv\nv\nv\no\no\no\n");  // a warm-up and two timed runs per side
  EXPECT_EQ(v.runs, 2);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.vector) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"p50", "p99", "p50_before", "p99_before", "p50_delta_pct"}));
  expect_original();
}

namespace {

// A loopback listener for the commands to reach; closed with the object.
struct Listener {
  quorvane::util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd.get(), 8) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
};

}  // namespace

// The project's commands start through the run's runner: with isolation on (as a model-written variant's
// are only ever run) they cannot write outside the project and TMPDIR nor reach the network, under the cap
// --sandbox-mem sets; --no-sandbox runs them as the user would.
TEST(ProjectCommands, RunUnderTheRunsIsolationSettings) {
  if (!quorvane::runtime::isolation_available()) GTEST_SKIP() << "bubblewrap cannot isolate here";
  quorvane::testutil::TempDir top("qv-projcmd-");
  const fs::path proj = top.path() / "proj", tmp = top.path() / "tmp", outside = top.path() / "outside";
  for (const fs::path& d : {proj, tmp, outside}) fs::create_directories(d);
  const std::string file = (proj / "src.cpp").string();
  write_file(file, "int f() { return 1; }\n");
  quorvane::testutil::EnvGuard tmpdir("TMPDIR", tmp.c_str());
  Listener server;
  ASSERT_GT(server.port, 0);
  const std::string out = (outside / "f").string();
  const std::string socket_cmd = "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(server.port) + "'";
  const std::string capped = "[ \"$(ulimit -v)\" = 524288 ] || grep -qx 536870912 /sys/fs/cgroup/memory.max";
  struct Case {
    const char* name;
    bool sandbox;
    long long mem_mb;
    std::string cmd;
    bool passes;
  } cases[] = {
      {"writes outside, isolated", true, 2048, "echo x > " + out, false},
      {"writes outside, --no-sandbox", false, 2048, "echo x > " + out, true},
      {"writes the project and TMPDIR, isolated", true, 2048, "echo x > made && echo y > \"$TMPDIR/made\"",
       true},
      {"opens a socket, isolated", true, 2048, socket_cmd, false},
      {"opens a socket, --no-sandbox", false, 2048, socket_cmd, true},
      {"under --sandbox-mem 512", true, 512, capped, true},
      {"no cap with --no-sandbox", false, 512, "! { " + capped + "; }", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out);
    perf::testing::reset_baselines();
    Config config;
    config.test_command = c.cmd;
    config.test_dir = proj.string();
    config.test_timeout_sec = 60;
    auto runner = std::make_shared<const quorvane::runtime::SandboxRunner>(
        quorvane::runtime::run_policy(c.sandbox, c.mem_mb));
    perf::TestReuseOracle oracle(config, runner);
    EXPECT_EQ(oracle.isolated(), c.sandbox);
    const ReuseVerdict v =
        oracle.confirm(Target{.file = file}, Variant{.source_after = "int f() { return 2; }\n"});
    // A command that cannot run on the original cannot judge the variant either.
    EXPECT_EQ(v.available, c.passes) << v.detail;
    EXPECT_EQ(v.passed, c.passes) << v.detail;
    EXPECT_EQ(fs::exists(out), c.passes && c.cmd.find(out) != std::string::npos);
    EXPECT_EQ(read_file(file), "int f() { return 1; }\n");
  }
}
