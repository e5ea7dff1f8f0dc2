// The program itself, in-process and through its own warm daemon, each under a scratch TMPDIR so that no
// daemon of the machine answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"

namespace quorvane::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PROGRAM = QUORVANE_PROGRAM;

// A source without growth sites: a parse, and nothing to verify.
constexpr const char* PLAIN = "int twice(int x) { return 2 * x; }\n";

class Program : public ::testing::Test {
 protected:
  // The environment of one side: the scratch TMPDIR, a machine-wide configuration directory of its own, and
  // `extra` entries.
  std::vector<std::string> env(const fs::path& config_home,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"TMPDIR=" + tmp.str(), "XDG_CONFIG_HOME=" + config_home.string(),
                                  "HOME=" + tmp.str(), "OPENAI_API_KEY=k"};
    if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  util::ProcResult client(std::vector<std::string> args, const fs::path& cwd,
                          const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), PROGRAM);
    return util::run_process(
        args, {.cwd = cwd.string(), .env = env(client_config.path(), extra_env), .timeout = 120s});
  }

  // The daemon's working directory: the directory of the last request it served.
  fs::path daemon_cwd() const { return fs::read_symlink("/proc/" + std::to_string(pid_) + "/cwd"); }

  // Starts the program with `args` in `cwd` under `e`, its standard output to `out` and its standard error
  // to `err` (the same file: appended); returns its pid.
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& e,
                     const fs::path& cwd, const fs::path& out, const fs::path& err) {
    std::vector<std::string> argv_text{PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& s : e) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::chdir(cwd.c_str());
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), out == err ? "a" : "w", stderr);
      ::execve(PROGRAM.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  void start_daemon(const std::vector<std::string>& extra_env = {}) {
    const fs::path log = tmp.path() / "daemon.log";
    pid_ = spawn({"serve"}, env(daemon_config.path(), extra_env), tmp.path(), log, log);
    ASSERT_GE(pid_, 0);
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

TEST_F(Program, ThroughTheDaemonCommandsRunInTheClientsDirectoryWithTheClientsEnvironment) {
  // The daemon's machine-wide file does not parse: a command it ran with its own environment would meet it.
  write_file(daemon_config.path() / "quorvane/config.toml", "[quorvane\n");
  write_file(project.path() / "-dash.cpp", PLAIN);
  write_file(project.path() / ".quorvane.toml", "[quorvane]\nmodel = \"rules\"\n");
  start_daemon();
  // A path after "--", a relative path, the project file of the client's directory, the exit code of the run.
  auto r = client({"analyze", "--", "-dash.cpp"}, project.path());
  EXPECT_EQ(r.returncode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("no verified opportunity found"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);        // a pipe: the client asked for no colour
  EXPECT_EQ(daemon_cwd(), fs::canonical(project.path()));  // served by the daemon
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

TEST_F(Program, TheClientsCredentialsReachTheServersAndTheDaemonsNever) {
  FakeModelServer server;
  server.reply("/v1/optimize", 200, "{\"verdicts\": []}");
  server.reply("/v1/chat/completions", 200, R"({"choices": [{"message": {"content": "no idea"}}]})");
  // Credentials from the environment go only to addresses of the machine-wide file: the client's names the
  // server, the daemon's a port where nobody listens.
  write_file(client_config.path() / "quorvane/config.toml",
             "[quorvane]\nhosted_url = \"" + server.url() + "\"\nllm_base_url = \"" + server.url() + "\"\n");
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  write_file(daemon_config.path() / "quorvane/config.toml",
             "[quorvane]\nhosted_url = \"" + nowhere + "\"\nllm_base_url = \"" + nowhere + "\"\n");
  start_daemon({"QUORVANE_TOKEN=daemon-secret", "QUORVANE_LLM_API_KEY=daemon-secret"});
  struct Case {
    std::string model;  // chosen by the project file, not the command line: the command goes to the daemon
    std::string path;
    std::vector<std::string> client_env;
    std::string bearer;  // what the server sees; empty: no request
  };
  const std::vector<Case> cases{
      {"hosted", "/v1/optimize", {"QUORVANE_TOKEN=client-token"}, "client-token"},
      {"hosted", "/v1/optimize", {}, ""},
      {"frontier", "/v1/chat/completions", {"QUORVANE_LLM_API_KEY=client-key"}, "client-key"},
      {"frontier", "/v1/chat/completions", {}, "k"},  // the client's OPENAI_API_KEY
  };
  const std::string source =
      read_file(fs::path(QUORVANE_FIXTURES).parent_path().parent_path() / "examples" / "packet_stats.cpp");
  for (const Case& c : cases) {
    TempDir dir;  // a directory of its own, so that the daemon's moving there shows it served the command
    write_file(dir.path() / "a.cpp", source);
    write_file(dir.path() / ".quorvane.toml", "[quorvane]\nmodel = \"" + c.model + "\"\n");
    const std::size_t before = server.requests().size();
    auto r = client({"optimize", "a.cpp"}, dir.path(), c.client_env);
    EXPECT_EQ(daemon_cwd(), fs::canonical(dir.path())) << r.err;
    if (c.bearer.empty()) {
      EXPECT_EQ(server.requests().size(), before) << r.err;
      EXPECT_NE(r.err.find("needs a token"), std::string::npos) << r.err;
    } else {
      ASSERT_GT(server.requests().size(), before) << c.model << r.err;
      EXPECT_EQ(server.requests().back().path, c.path);
      EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer " + c.bearer) << c.model;
    }
  }
  for (const auto& req : server.requests())
    for (const auto& [name, value] : req.headers) EXPECT_EQ(value.find("daemon-secret"), std::string::npos);
  EXPECT_EQ(read_file(tmp.path() / "daemon.log").find("secret"), std::string::npos);
}

// What /proc says of a process: its state, parent and process group; none once it has gone.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgid = 0;
};
std::optional<ProcStat> proc_stat(const fs::path& proc_dir) {
  std::string stat;
  try {
    std::ifstream in(proc_dir / "stat");
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;  // it ended while being read (ESRCH)
  }
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(paren + 2));
  ProcStat out;
  rest >> out.state >> out.ppid >> out.pgid;
  return out;
}

// Every process of the machine, by its /proc folder.
template <class F>
void each_process(F&& f) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto st = proc_stat(e.path())) f(static_cast<pid_t>(std::stoi(name)), *st);
  }
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  each_process([&](pid_t p, const ProcStat& st) {
    if (st.ppid == pid) out.push_back(p);
  });
  return out;
}

TEST_F(Program, CtrlCOnAClientStopsTheDaemonsCommandAndLeavesTheFileAsItWas) {
  const std::string source =
      read_file(fs::path(QUORVANE_FIXTURES).parent_path().parent_path() / "examples" / "packet_stats.cpp");
  write_file(project.path() / "stats.cpp", source);
  write_file(project.path() / ".quorvane.toml", "[quorvane]\nmodel = \"rules\"\n");
  start_daemon();
  const fs::path out = tmp.path() / "client.out", err = tmp.path() / "client.err";
  pid_t client_pid =
      spawn({"optimize", "--apply", "stats.cpp"}, env(client_config.path()), project.path(), out, err);
  ASSERT_GE(client_pid, 0);
  // Once the daemon's command has started its first compiler, the user presses Ctrl-C.
  bool working = false;
  for (int i = 0; i < 600 && !working; ++i) {
    working = !children_of(pid_).empty();
    if (!working) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(working) << read_file(err);
  ::kill(client_pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(client_pid, &status, WNOHANG) == client_pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(client_pid, SIGKILL);
    ::waitpid(client_pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the client did not end within 15 s of Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << read_file(err);
  const std::string said = read_file(err);
  EXPECT_GE(said.size(), 22u);
  EXPECT_EQ(said.substr(said.size() - std::min<std::size_t>(said.size(), 22)), "quorvane: interrupted\n")
      << said;
  EXPECT_EQ(read_file(project.path() / "stats.cpp"), source);
  bool quiet = false;  // the daemon's command left no process behind
  for (int i = 0; i < 200 && !quiet; ++i) {
    quiet = children_of(pid_).empty();
    if (!quiet) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(quiet);
  // The daemon serves on.
  write_file(project.path() / "plain.cpp", PLAIN);
  auto next = client({"analyze", "plain.cpp"}, project.path());
  EXPECT_EQ(next.returncode, 1) << next.err;
  EXPECT_EQ(next.err, "");
}

// The process group of `pid`; none once it has ended.
std::optional<pid_t> group_of(pid_t pid) {
  auto st = proc_stat("/proc/" + std::to_string(pid));
  if (!st || st->state == 'Z') return std::nullopt;
  return st->pgid;
}

// Whether a live process of the group `pgid` is left.
bool group_alive(pid_t pgid) {
  bool alive = false;
  each_process([&](pid_t, const ProcStat& st) { alive = alive || (st.pgid == pgid && st.state != 'Z'); });
  return alive;
}

// The run's work folders in `tmp` (the cache root, quorvane-<uid>, stays: it is the build cache).
std::vector<std::string> work_folders(const fs::path& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorvane-verify-") || name.starts_with("quorvane-san-probe-")) out.push_back(name);
  }
  return out;
}

// A CI time-out (SIGTERM) or a closed terminal (SIGHUP) in the middle of the builds ends the run as Ctrl-C
// does: every compiler's process group is ended, the decision's work folder is removed, the signal is said
// and the shell's code for it returned. In-process and through the daemon (where the client is signalled).
TEST_F(Program, SigtermAndSighupEndTheRunsChildrenAndFoldersAndSaySo) {
  const std::string source =
      read_file(fs::path(QUORVANE_FIXTURES).parent_path().parent_path() / "examples" / "packet_stats.cpp");
  write_file(project.path() / "stats.cpp", source);
  write_file(project.path() / ".quorvane.toml", "[quorvane]\nmodel = \"rules\"\n");
  struct Case {
    int sig;
    bool daemon;
    int code;
    std::string said;
  } cases[] = {
      {SIGTERM, false, 143, "quorvane: terminated\n"},
      {SIGHUP, false, 129, "quorvane: hang-up\n"},
      {SIGTERM, true, 143, "quorvane: terminated\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.daemon ? " through the daemon" : " in-process"));
    if (c.daemon) start_daemon();
    const fs::path out = tmp.path() / "run.out", err = tmp.path() / "run.err";
    std::vector<std::string> args{"optimize", "--apply", "stats.cpp"};
    if (!c.daemon) args.push_back("--no-daemon");
    const pid_t run = spawn(args, env(client_config.path()), project.path(), out, err);
    ASSERT_GE(run, 0);
    const pid_t worker = c.daemon ? pid_ : run;
    // Once compilers run in a decision's work folder, the signal comes.
    std::set<pid_t> groups;
    for (int i = 0; i < 1200 && (groups.empty() || work_folders(tmp.path()).empty()); ++i) {
      for (pid_t child : children_of(worker))
        if (auto g = group_of(child)) groups.insert(*g);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(groups.empty()) << read_file(err);
    ASSERT_FALSE(work_folders(tmp.path()).empty()) << read_file(err);
    ::kill(run, c.sig);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      ended = ::waitpid(run, &status, WNOHANG) == run;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      ::kill(run, SIGKILL);
      ::waitpid(run, &status, 0);
    }
    ASSERT_TRUE(ended) << "the run did not end within 30 s of the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status << read_file(err);
    const std::string said = read_file(err);
    EXPECT_TRUE(said.ends_with(c.said)) << said;
    bool quiet = false;
    for (int i = 0; i < 200 && !quiet; ++i) {
      quiet = std::none_of(groups.begin(), groups.end(), group_alive) && children_of(worker).empty() &&
              work_folders(tmp.path()).empty();
      if (!quiet) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(quiet) << "left: " << util::join(work_folders(tmp.path()), " ");
    EXPECT_EQ(read_file(project.path() / "stats.cpp"), source);
  }
}

// A hostile project file (a dotted key of 50,000 parts, which recursed the TOML reader off its stack) is a
// bad request, in-process and in the warm daemon, which answers with the error and serves on.
TEST_F(Program, ADeepDottedKeyIsInvalidTomlInProcessAndInTheDaemonWhichServesOn) {
  std::string key = "a";
  for (int i = 1; i < 50000; ++i) key += ".a";
  write_file(project.path() / "plain.cpp", PLAIN);
  write_file(project.path() / ".quorvane.toml", "[quorvane]\n" + key + ".b = 1\n");
  const std::string said =
      "quorvane: error: .quorvane.toml:2:512: invalid TOML: keys nested more than 256 deep\n";
  auto in_process = client({"analyze", "--no-daemon", "plain.cpp"}, project.path());
  EXPECT_EQ(in_process.returncode, 2) << in_process.err;
  EXPECT_EQ(in_process.err, said);
  start_daemon();
  auto through = client({"analyze", "plain.cpp"}, project.path());
  EXPECT_EQ(through.returncode, 2) << through.err;
  EXPECT_EQ(through.err, said);
  EXPECT_EQ(::kill(pid_, 0), 0);  // the daemon lives
  write_file(project.path() / ".quorvane.toml", "[quorvane]\nmodel = \"rules\"\n");
  auto next = client({"analyze", "plain.cpp"}, project.path());
  EXPECT_EQ(next.returncode, 1) << next.err;
  EXPECT_EQ(daemon_cwd(), fs::canonical(project.path()));  // the daemon, not a run of the client's own
}

// A machine with g++ but no clang++: the builds fall back to g++ with one line saying so, and the
// environment check still prints its whole table, names the package to install and exits 2.
TEST_F(Program, WithoutClangTheRunFallsBackToGxxAndTheCheckNamesThePackage) {
  if (!util::find_executable("g++")) GTEST_SKIP() << "needs g++";
  // Every program of the search path but the clang drivers.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  std::set<std::string> seen;
  for (const auto& piece : util::split(std::getenv("PATH") ? std::getenv("PATH") : "", ':')) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(piece, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("clang") || !seen.insert(name).second) continue;
      fs::create_symlink(e.path(), bin / name, ec);
    }
  }
  std::vector<std::string> e = env(client_config.path());
  std::erase_if(e, [](const std::string& v) { return v.starts_with("PATH="); });
  e.push_back("PATH=" + bin.string());
  const std::string fallback = "quorvane: warning: clang++ is not on the PATH; building with g++ instead\n";
  auto count = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };

  auto check = util::run_process({PROGRAM, "analyze", "--verify-setup", "--no-daemon"},
                                 {.cwd = project.str(), .env = e, .timeout = 300s});
  EXPECT_EQ(check.returncode, 2) << check.out << check.err;
  EXPECT_NE(check.out.find("clang++                MISSING (Debian package clang)\n"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("fast linker"), std::string::npos) << check.out;  // the last row: the whole table
  EXPECT_LE(count(check.err, fallback), 1u) << check.err;

  write_file(project.path() / "g.cpp",
             "#include <vector>\nstd::vector<int> build(int n) {\n  std::vector<int> v;\n"
             "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n");
  auto run = util::run_process({PROGRAM, "optimize", "--no-daemon", "--offline", "--fast", "g.cpp"},
                               {.cwd = project.str(), .env = e, .timeout = 600s});
  // Built and checked with g++; the rewrite's new lines are not shown to run without clang's coverage, so
  // it is not proven.
  EXPECT_EQ(run.returncode, 3) << run.out << run.err;
  EXPECT_NE(
      run.out.find("not proven \u2014 the inputs tried never ran the rewrite's new lines (rung 0 of 3)"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(count(run.err, fallback), 1u) << run.err;
  EXPECT_EQ(run.err.find("cannot start"), std::string::npos) << run.err;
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
  // The first run's own time (its start-up, parse and builds, with a model that fails at once) is the
  // margin the budget's run is allowed beyond its 3 s: a loaded machine slows both alike.
  std::optional<double> startup;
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
    if (!startup) {
      startup = took;
      continue;
    }
    // The budget's 3 s, not the model's 180 s time-out, beyond twice the run's own time.
    EXPECT_LT(took, 3.0 + 2 * *startup + 5.0)
        << c.base << " (the run without a wait took " << *startup << " s)";
  }
}

// The program on a lone C file says what a codebase run says of the same file as a database entry, and exits
// as that run does.
TEST_F(Program, ACFileAloneAndInADatabaseIsNotHandledAlike) {
  write_file(project.path() / "x.c", PLAIN);
  write_file(project.path() / "compile_commands.json",
             "[{\"directory\": \"" + project.str() + "\", \"file\": \"x.c\", \"command\": \"cc -c x.c\"}]\n");
  const std::string words = "not handled: C units are not examined\n";
  auto alone = client({"analyze", "--no-daemon", "x.c"}, project.path());
  EXPECT_EQ(alone.out, "  " + words);
  EXPECT_EQ(alone.err, "");
  auto listed = client({"analyze", "--no-daemon", "-p", ".", "--all", "--quiet"}, project.path());
  EXPECT_NE(listed.out.find("\n  x.c\n    " + words), std::string::npos) << listed.out;
  EXPECT_EQ(alone.returncode, 1);
  EXPECT_EQ(listed.returncode, alone.returncode) << listed.err;
}

}  // namespace
}  // namespace quorvane::testutil
