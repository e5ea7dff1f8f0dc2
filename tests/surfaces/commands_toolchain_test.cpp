// The program itself, in-process and through its own warm daemon, each under a scratch TMPDIR so that no
// daemon of the machine answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace quorvane::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PROGRAM = QUORVANE_PROGRAM;

// A source without growth sites: a parse, and nothing to verify.
constexpr const char* PLAIN = "int twice(int x) { return 2 * x; }\n";

class Program : public ::testing::Test {
 protected:
  // The environment of one side: the scratch TMPDIR, and a machine-wide configuration directory of its own.
  std::vector<std::string> env(const fs::path& config_home) const {
    std::vector<std::string> e = {"TMPDIR=" + tmp.str(), "XDG_CONFIG_HOME=" + config_home.string(),
                                  "HOME=" + tmp.str(), "OPENAI_API_KEY=k"};
    if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
    return e;
  }

  util::ProcResult client(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), PROGRAM);
    return util::run_process(args, {.cwd = cwd.string(), .env = env(client_config.path()), .timeout = 120s});
  }

  void start_daemon() {
    const auto e = env(daemon_config.path());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (const auto& s : e) envp.push_back(const_cast<char*>(s.c_str()));
      envp.push_back(nullptr);
      ::chdir(tmp.path().c_str());
      const fs::path log = tmp.path() / "daemon.log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      char* argv[] = {const_cast<char*>(PROGRAM.c_str()), const_cast<char*>("serve"), nullptr};
      ::execve(PROGRAM.c_str(), argv, envp.data());
      ::_exit(127);
    }
    // Ready once it says so (it warms libclang and the toolchain probe first).
    for (int i = 0; i < 600; ++i) {
      if (read_file(tmp.path() / "daemon.log").find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "daemon not ready: " << read_file(tmp.path() / "daemon.log");
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    util::run_process({PROGRAM, "serve", "--stop"}, {.env = env(daemon_config.path()), .timeout = 30s});
    if (!gone_within(pid_, 10s)) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  TempDir tmp{"qv-prog-"};
  TempDir client_config, daemon_config, project;
  pid_t pid_ = -1;
};

TEST_F(Program, ThroughTheDaemonCommandsRunInTheClientsDirectoryWithTheDaemonsEnvironment) {
  // The client's machine-wide file does not parse: only a command run by the daemon gets past it.
  write_file(client_config.path() / "quorvane/config.toml", "[quorvane\n");
  write_file(project.path() / "-dash.cpp", PLAIN);
  write_file(project.path() / ".quorvane.toml", "[quorvane]\nmodel = \"rules\"\n");
  {
    auto r = client({"analyze", "--", "-dash.cpp"}, project.path());
    EXPECT_EQ(r.returncode, 2) << r.err;  // in-process, the broken machine-wide file
    EXPECT_NE(r.err.find("config.toml"), std::string::npos) << r.err;
  }
  start_daemon();
  // A path after "--", a relative path, the project file of the client's directory, the exit code of the run.
  auto r = client({"analyze", "--", "-dash.cpp"}, project.path());
  EXPECT_EQ(r.returncode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("no verified opportunity found"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // a pipe: the client asked for no colour
  // The project file is read from the client's directory.
  write_file(project.path() / ".quorvane.toml", "[quorvane\n");
  auto broken = client({"optimize", "--", "-dash.cpp"}, project.path());
  EXPECT_EQ(broken.returncode, 2);
  EXPECT_EQ(broken.err.rfind("quorvane: error: .quorvane.toml:1:", 0), 0u) << broken.err;
  // Stand-alone actions ride along; --no-daemon keeps a command at home (and meets the broken file there).
  auto listed = client({"optimize", "--list-transforms"}, project.path());
  EXPECT_EQ(listed.returncode, 0);
  EXPECT_NE(listed.out.find("pass_by_const_ref"), std::string::npos);
  auto home = client({"analyze", "--no-daemon", "--", "-dash.cpp"}, project.path());
  EXPECT_EQ(home.returncode, 2);
}

TEST_F(Program, AFailingModelIsReportedOnceAndATimeBudgetEndsTheWait) {
  // A growth loop: the rule floor has a candidate, and the model is asked for two more.
  write_file(project.path() / "g.cpp",
             "#include <vector>\nstd::vector<int> build(int n) {\n  std::vector<int> v;\n"
             "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n");
  const std::string key = "sk-cli-secret-77";
  FakeModelServer s;
  s.on("/e500/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>body-marker</html>", "text/html");
  });
  s.hold("/slow/v1/chat/completions");
  // The budget goes with the silent server only: under load the builds alone could spend it.
  struct Case {
    std::string base, budget, line;
  } cases[] = {
      {s.url() + "/e500", "", "/e500/v1/chat/completions failed: HTTP 500"},
      {s.url() + "/slow", "3s", "/slow/v1/chat/completions failed: time budget spent"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> e = env(client_config.path());
    e.erase(std::remove(e.begin(), e.end(), "OPENAI_API_KEY=k"), e.end());
    e.push_back("OPENAI_API_KEY=" + key);
    const auto start = std::chrono::steady_clock::now();
    auto r = util::run_process({PROGRAM, "analyze", "--no-daemon", "--model", "frontier", "--llm-url", c.base,
                                "--budget", c.budget, "--candidates", "2", "--fast", "g.cpp"},
                               {.cwd = project.str(), .env = e, .timeout = 120s});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(r.returncode, 2) << r.err;
    std::size_t lines = 0;
    for (std::size_t at = r.err.find("quorvane: warning: model request to "); at != std::string::npos;
         at = r.err.find("quorvane: warning: model request to ", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    for (const std::string& secret : {key, std::string("body-marker")}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(secret), std::string::npos);
    }
    // The budget's 3 s, not the model's 180 s time-out; the margin is for a loaded machine.
    EXPECT_LT(took, 30.0) << c.base;
  }
}

}  // namespace
}  // namespace quorvane::testutil
