// The daemon over real sockets: each daemon runs in a forked child under a scratch TMPDIR, so its signal
// handlers, umask and directory changes stay out of the test runner.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/deadline.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/daemon.hpp"
#include "surfaces/daemon_internal.hpp"
#include "util/env.hpp"
#include "util/interrupt.hpp"
#include "util/interrupt_testing.hpp"
#include "util/json_text.hpp"
#include "util/proc.hpp"
#include "util/unique_fd.hpp"

namespace quorvane::surfaces::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EnvGuard;
using testutil::TempDir;
using util::Json;
using util::UniqueFd;

// Polls `done` every 10 ms for at most `bound`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Waits for `pid` to exit within `bound`; its exit code, or -1 (after SIGKILL) when it did not.
int wait_exit(pid_t pid, std::chrono::milliseconds bound = 10s) {
  int status = 0;
  bool gone = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() : tmp_("qv-daemon-"), tmpdir_("TMPDIR", tmp_.str().c_str()) {}
  ~DaemonTest() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path file(const std::string& name) const { return tmp_.path() / name; }

  // Forks a daemon that serves `handler`; its outputs go to "<tag>.out" and "<tag>.err". With `peer_uid`,
  // the daemon sees every peer as that user.
  pid_t start(const Handler& handler, const std::string& tag = "d", std::optional<uid_t> peer_uid = {},
              int request_seconds = REQUEST_SECONDS) {
    fs::remove(file(tag + ".out"));  // so that no earlier daemon's ready line is taken for this one's
    fs::remove(file(tag + ".err"));
    std::cout.flush();
    std::cerr.flush();
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(file(tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(file(tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      Bounds bounds = daemon_bounds_;
      bounds.request_seconds = request_seconds;
      if (peer_uid) bounds.peer_uid = [u = *peer_uid](int) { return u; };
      if (child_setup_) child_setup_();
      int rc = 99;
      try {
        rc = serve(Stop::no, handler, warm_up_, bounds);
      } catch (const std::exception& e) {
        std::cerr << "serve threw: " << e.what() << std::endl;
      }
      std::cout.flush();
      std::cerr.flush();
      ::_exit(rc);
    }
    children_.push_back(pid);
    return pid;
  }

  // Starts a daemon and waits for its ready line.
  pid_t start_ready(const Handler& handler, std::optional<uid_t> peer_uid = {},
                    int request_seconds = REQUEST_SECONDS) {
    pid_t pid = start(handler, "d", peer_uid, request_seconds);
    EXPECT_TRUE(eventually([&] { return log("d.out").find("ready.") != std::string::npos; })) << log("d.err");
    EXPECT_TRUE(fs::exists(sock_path()));
    return pid;
  }

  // Waits for the child to end and forgets it.
  int finish(pid_t pid) {
    int rc = wait_exit(pid);
    std::erase(children_, pid);
    return rc;
  }

  std::string log(const std::string& name) const { return testutil::read_file(file(name)); }
  bool present(const std::string& name) const { return fs::exists(file(name)); }
  void touch(const std::string& name) const { testutil::write_file(file(name), "x"); }

  TempDir tmp_;
  EnvGuard tmpdir_;
  std::vector<pid_t> children_;
  WarmUp warm_up_;                     // what the next started daemon warms up with
  std::function<void()> child_setup_;  // what the next started daemon does first, in its own process
  Bounds daemon_bounds_;               // the next started daemon's bounds (start's arguments set two)
};

UniqueFd raw_connect() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = sock_path();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` whole on a fresh connection, half-closes and returns everything the daemon wrote back.
std::string raw_exchange(const std::string& request) {
  UniqueFd fd = raw_connect();
  if (!fd) return "<no connection>";
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get());
}

// The search path travels, as a client sends it: a daemon serves only requests of its own search path.
Json path_env() {
  Json env = Json::object();
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

std::string command_request(const Json& extra = Json::object(), std::vector<std::string> argv = {"x"}) {
  Json req{{"argv", argv}, {"cwd", ""}, {"build", build_id()}, {"env", path_env()}};
  for (auto& [k, v] : extra.items()) req[k] = v;
  return util::json_line(req);
}

Reply echo_handler(const std::vector<std::string>& argv, const std::optional<std::string>& cwd) {
  std::string joined;
  for (const auto& a : argv) joined += a + " ";
  return {joined, cwd.value_or("<none>"), 7};
}

TEST_F(DaemonTest, AnswersAReplyOfSeveralChunksWholeAndStopsOnRequest) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + " \xc3\xa9\t\"q\"\n";
  pid_t pid = start_ready([&](const auto&, const auto&) { return Reply{big, "warn\n", 3}; });
  auto reply = try_client({"analyze", "a.cpp"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->out, big);
  EXPECT_EQ(reply->err, "warn\n");
  EXPECT_EQ(reply->code, 3);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quorvane: daemon stopped\n");
  EXPECT_EQ(finish(pid), 0);
  EXPECT_FALSE(fs::exists(sock_path()));
  EXPECT_FALSE(fs::exists(fs::path(sock_path()).parent_path() / "daemon.lock"));
  EXPECT_NE(log("d.out").find("quorvane daemon listening on " + sock_path() + "  (Ctrl-C to stop)\n"),
            std::string::npos);
}

// A stream buffer that keeps what is written and, once it holds `mark`, creates `flag`.
class MarkWatch final : public std::stringbuf {
 public:
  MarkWatch(std::string mark, fs::path flag) : mark_(std::move(mark)), flag_(std::move(flag)) {}

 protected:
  int sync() override {
    if (str().find(mark_) != std::string::npos && !fs::exists(flag_)) testutil::write_file(flag_, "seen");
    return 0;
  }

 private:
  std::string mark_;
  fs::path flag_;
};

// The command's progress lines reach the client while the command runs, on its error stream, and are not
// part of the reply; outside a daemon's command there is no one to send them to.
TEST_F(DaemonTest, ProgressLinesReachTheClientWhileTheCommandRuns) {
  EXPECT_FALSE(send_progress("nobody listens"));
  const fs::path flag = file("client-saw-it");
  pid_t pid = start_ready([&](const auto&, const auto&) {
    const bool sent = send_progress("  [f] reserve  building\u2026");
    // The command goes on only once the client has printed the line: a line held back to the end never
    // arrives in time, and the reply then says so.
    const bool seen = eventually([&] { return fs::exists(flag); }, 30s);
    return Reply{"out\n", "err\n", sent && seen ? 0 : 9};
  });
  MarkWatch watch("  [f] reserve  building\u2026\n", flag);
  std::streambuf* old = std::cerr.rdbuf(&watch);
  auto reply = try_client({"analyze", "a.cpp"});
  std::cerr.rdbuf(old);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0);
  EXPECT_EQ(reply->out, "out\n");
  EXPECT_EQ(reply->err, "err\n");
  EXPECT_EQ(watch.str(), "  [f] reserve  building\u2026\n");
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, WireBytesOfTheReplyAndTheCommandsCwd) {
  pid_t pid = start_ready([](const auto&, const auto& cwd) {
    return Reply{"x\ny \xc3\xa9", cwd.value_or("-"), 1};
  });
  // A command's reply follows the blank line that acknowledged it.
  EXPECT_EQ(raw_exchange(command_request({{"cwd", "/some/where"}})),
            "\n{\"out\": \"x\\ny \\u00e9\", \"err\": \"/some/where\", \"code\": 1}");
  // No cwd, an empty or a null one: the command runs where the daemon is.
  EXPECT_EQ(raw_exchange(command_request({{"cwd", nullptr}})),
            "\n{\"out\": \"x\\ny \\u00e9\", \"err\": \"-\", \"code\": 1}");
  EXPECT_EQ(raw_exchange(command_request()), "\n{\"out\": \"x\\ny \\u00e9\", \"err\": \"-\", \"code\": 1}");
  EXPECT_EQ(raw_exchange("{\"stop\": true}"), "{\"out\": \"\", \"err\": \"\", \"code\": 0}");
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, WireBytesOfTheClientsRequest) {
  // A stand-in daemon on the socket path that records what the client sends and answers fixed bytes.
  std::string path = sock_path();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  auto got = std::async(std::launch::async, [&] {
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    std::string req = read_to_end(conn.get());
    std::string rep = "{\"out\": \"o\\u00e9\", \"err\": \"e\", \"code\": 3}";
    ::send(conn.get(), rep.data(), rep.size(), MSG_NOSIGNAL);
    return req;
  });
  EnvGuard token("QUORVANE_TOKEN", "t\xc3\xa9");
  EnvGuard no_color("NO_COLOR", nullptr);
  auto reply = try_client({"analyze", "caf\xc3\xa9.cpp"});
  std::string cwd = fs::current_path().string();
  // The environment: the listed variables that are set, in the list's order.
  std::string env;
  for (std::string_view name : REQUEST_VARIABLES)
    if (const char* v = std::getenv(std::string(name).c_str()))
      env += (env.empty() ? "" : ", ") + util::json_quote(std::string(name)) + ": " + util::json_quote(v);
  EXPECT_NE(env.find("\"QUORVANE_TOKEN\": \"t\\u00e9\""), std::string::npos);
  EXPECT_EQ(env.find("NO_COLOR"), std::string::npos);
  // Then the process settings that the command's files and children are to inherit.
  const std::string settings = util::json_line(detail::process_settings());
  EXPECT_EQ(got.get(), "{\"argv\": [\"analyze\", \"caf\\u00e9.cpp\"], \"cwd\": " + util::json_quote(cwd) +
                           ", \"build\": " + util::json_quote(build_id()) + ", \"env\": {" + env + "}, " +
                           settings.substr(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->out, "o\xc3\xa9");
  EXPECT_EQ(reply->err, "e");
  EXPECT_EQ(reply->code, 3);
}

TEST_F(DaemonTest, BadRequestsGetTheErrorReplyAndTheNextIsServed) {
  pid_t pid = start_ready(echo_handler);
  for (std::string bad : std::vector<std::string>{
           "not json", "[1, 2]", "{\"argv\": \"x\", \"build\": " + util::json_quote(build_id()) + "}"}) {
    Json rep = util::parse_json(raw_exchange(bad));
    EXPECT_EQ(rep["out"], "") << bad;
    EXPECT_EQ(rep["err"].get<std::string>().rfind("quorvane: daemon error: ", 0), 0u) << bad;
    EXPECT_EQ(rep["err"].get<std::string>().back(), '\n') << bad;
    EXPECT_EQ(rep["code"], 2) << bad;
  }
  auto reply = try_client({"optimize", "b.cpp"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->out, "optimize b.cpp ");
  EXPECT_EQ(reply->err, fs::current_path().string());
  EXPECT_EQ(reply->code, 7);
  EXPECT_EQ(raw_exchange("{\"stop\": 1}"), "{\"out\": \"\", \"err\": \"\", \"code\": 0}");
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, OnlyTruthyStopValuesStop) {
  pid_t pid = start_ready(echo_handler);
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
    std::string rep = raw_exchange(command_request({{"stop", util::parse_json(falsy)}}));
    EXPECT_EQ(util::parse_json(rep)["code"], 7) << falsy;
  }
  EXPECT_EQ(raw_exchange("{\"stop\": true}"), "{\"out\": \"\", \"err\": \"\", \"code\": 0}");
  EXPECT_EQ(finish(pid), 0);

  for (const char* truthy : {"1", "\"false\"", "[0]", "{\"a\": 1}"}) {
    pid = start_ready([this](const auto&, const auto&) {
      touch("ran");
      return Reply{};
    });
    EXPECT_EQ(raw_exchange(command_request({{"stop", util::parse_json(truthy)}})),
              "{\"out\": \"\", \"err\": \"\", \"code\": 0}")
        << truthy;
    EXPECT_EQ(finish(pid), 0) << truthy;
    EXPECT_FALSE(present("ran")) << truthy;  // a stop request with argv runs nothing
    EXPECT_FALSE(fs::exists(sock_path())) << truthy;
  }
}

TEST_F(DaemonTest, ARequestOfAnotherBuildOrNoneGetsNoReply) {
  pid_t pid = start_ready([this](const auto&, const auto&) {
    touch("ran");
    return Reply{};
  });
  EXPECT_EQ(raw_exchange(command_request({{"build", "0.0.0+other"}})), "");
  EXPECT_EQ(raw_exchange(""), "");  // an empty request carries no build either
  EXPECT_EQ(raw_exchange("{\"argv\": [\"x\"]}"), "");
  EXPECT_FALSE(present("ran"));
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, AFailingWarmUpStillServes) {
  warm_up_ = [] { throw std::runtime_error("no compiler"); };
  pid_t pid = start_ready(echo_handler);
  auto reply = try_client({"analyze"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 7);
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, NoSocketMeansNoDaemon) {
  EXPECT_FALSE(try_client({"analyze", "a.cpp"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(serve(Stop::yes), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quorvane: no daemon running\n");
}

// A socket file that nobody listens on, as a killed daemon leaves it.
void plant_stale_socket() {
  std::string path = sock_path();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
}

TEST_F(DaemonTest, AStaleSocketIsLeftByTheClientClearedByStopAndReplacedByServe) {
  plant_stale_socket();
  EXPECT_FALSE(try_client({"analyze", "a.cpp"}));
  EXPECT_TRUE(fs::exists(sock_path()));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quorvane: cleared stale daemon socket\n");
  EXPECT_FALSE(fs::exists(sock_path()));

  plant_stale_socket();
  pid_t pid = start_ready(echo_handler);
  EXPECT_EQ(log("d.err"), "");
  auto reply = try_client({"analyze"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 7);
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, OfTwoServesStartedTogetherOneRuns) {
  pid_t a = start(echo_handler, "a");
  pid_t b = start(echo_handler, "b");
  // One of them says so and ends with 2; the other serves.
  int loser_rc = -1;
  pid_t winner = 0;
  ASSERT_TRUE(eventually([&] {
    int status = 0;
    for (pid_t p : {a, b}) {
      if (::waitpid(p, &status, WNOHANG) == p) {
        loser_rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::erase(children_, p);
        winner = p == a ? b : a;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(loser_rc, 2);
  std::string loser_err = log(winner == a ? "b.err" : "a.err");
  EXPECT_EQ(loser_err, "quorvane: daemon already running on " + sock_path() + "\n");
  ASSERT_TRUE(
      eventually([&] { return log(winner == a ? "a.out" : "b.out").find("ready.") != std::string::npos; }));
  auto reply = try_client({"analyze"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 7);
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(winner), 0);
}

TEST_F(DaemonTest, AnOversizedRequestAndASilentPeerAreClosedAndTheNextServed) {
  pid_t pid = start_ready(echo_handler, {}, /*request_seconds=*/1);
  std::string huge = command_request({{"pad", std::string(MAX_REQUEST_BYTES, 'p')}});
  EXPECT_EQ(raw_exchange(huge), "");

  UniqueFd silent = raw_connect();  // connects and never sends or half-closes
  ASSERT_TRUE(silent);
  auto start = std::chrono::steady_clock::now();
  auto reply = try_client({"analyze"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // served once the silent peer was dropped
  EXPECT_EQ(read_to_end(silent.get()), "");
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, AHandlersChildInheritsNoDaemonDescriptor) {
  pid_t pid = start_ready([](const auto&, const auto&) {
    auto r = util::run_process({"sh", "-c", "ls -l /proc/self/fd/"});
    return Reply{r.out, r.err, r.returncode};
  });
  auto reply = try_client({"analyze"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0) << reply->err;
  EXPECT_NE(reply->out.find("pipe:"), std::string::npos) << reply->out;
  EXPECT_EQ(reply->out.find("socket:"), std::string::npos) << reply->out;
  EXPECT_EQ(reply->out.find("daemon.lock"), std::string::npos) << reply->out;
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

// A command that runs until it is interrupted, leaving "started" and, as it unwinds, "unwound".
Handler slow_handler(const fs::path& dir) {
  return [dir](const std::vector<std::string>& argv, const std::optional<std::string>&) {
    if (!argv.empty() && argv[0] == "quick") return Reply{"quick", "", 0};
    struct Unwind {
      fs::path p;
      ~Unwind() { testutil::write_file(p, "x"); }
    } unwind{dir / "unwound"};
    testutil::write_file(dir / "started", "x");
    for (int i = 0; i < 2000; ++i) {
      check_interrupt();
      std::this_thread::sleep_for(10ms);
    }
    return Reply{"finished", "", 0};
  };
}

// Each stop signal ends the daemon in order; a service manager's SIGTERM and a closed terminal's SIGHUP are
// said and give the shell's code for the signal, Ctrl-C the orderly 0.
TEST_F(DaemonTest, SigtermMidRequestUnwindsTheCommandAndRemovesTheSocket) {
  struct Case {
    int sig;
    int code;
    std::string said;
  } cases[] = {
      {SIGTERM, 143, "quorvane: terminated\n"}, {SIGINT, 0, ""}, {SIGHUP, 129, "quorvane: hang-up\n"}};
  for (const auto& [sig, code, said] : cases) {
    fs::remove(file("started"));
    fs::remove(file("unwound"));
    pid_t pid = start_ready(slow_handler(tmp_.path()));
    auto client = std::async(std::launch::async, [] { return try_client({"optimize"}); });
    ASSERT_TRUE(eventually([&] { return present("started"); })) << sig;
    ::kill(pid, sig);
    EXPECT_EQ(finish(pid), code) << sig;
    EXPECT_TRUE(present("unwound")) << sig;
    EXPECT_FALSE(client.get()) << sig;  // no reply: the client runs the command itself
    EXPECT_FALSE(fs::exists(sock_path())) << sig;
    EXPECT_NE(log("d.out").find("\nquorvane daemon stopping.\n"), std::string::npos) << sig;
    EXPECT_EQ(log("d.err"), said) << sig;
  }
}

TEST_F(DaemonTest, AClientThatHangsUpStopsItsCommandOnly) {
  pid_t pid = start_ready(slow_handler(tmp_.path()));
  {
    UniqueFd fd = raw_connect();
    ASSERT_TRUE(fd);
    std::string req = command_request({}, {"slow"});
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::shutdown(fd.get(), SHUT_WR);  // the half-close alone is no hang-up
    ASSERT_TRUE(eventually([&] { return present("started"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(present("unwound"));
  }  // closed: the client is gone
  EXPECT_TRUE(eventually([&] { return present("unwound"); }));
  auto reply = try_client({"quick"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->out, "quick");
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, APeerOfAnotherUserIsClosedUnread) {
  pid_t pid = start_ready(
      [this](const auto&, const auto&) {
        touch("ran");
        return Reply{};
      },
      ::geteuid() + 1);
  EXPECT_FALSE(try_client({"analyze"}));
  EXPECT_FALSE(present("ran"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(finish(pid), 143);
}

TEST_F(DaemonTest, TheClientSendsNothingToADaemonOfAnotherUser) {
  pid_t pid = start_ready([this](const auto&, const auto&) {
    touch("ran");
    return Reply{};
  });
  {
    const Bounds other{.peer_uid = [](int) { return ::geteuid() + 1; }};
    EXPECT_FALSE(try_client({"analyze"}, std::cerr, other));
  }
  EXPECT_FALSE(present("ran"));
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, APlantedDirectoryIsRefused) {
  std::string dir = tmp_.str() + "/quorvane-" + std::to_string(::geteuid());
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write);
  EXPECT_FALSE(try_client({"analyze"}));
  EXPECT_THROW(serve(Stop::no, echo_handler), OSError);
  EXPECT_THROW(serve(Stop::yes), OSError);
  fs::remove(dir);
  fs::create_directory_symlink(tmp_.path(), dir);
  EXPECT_FALSE(try_client({"analyze"}));
  EXPECT_THROW(serve(Stop::no, echo_handler), OSError);
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// A command that runs for `length` unless it is interrupted.
Handler busy_handler(const fs::path& dir, std::chrono::milliseconds length = 30s) {
  return [dir, length](const std::vector<std::string>&, const std::optional<std::string>&) {
    testutil::write_file(dir / "started", "x");
    for (int i = 0; i < length / 10ms; ++i) {
      if (interrupt_requested()) {
        testutil::write_file(dir / "unwound", "x");
        throw Interrupted();
      }
      std::this_thread::sleep_for(10ms);
    }
    return Reply{"finished", "", 0};
  };
}

TEST_F(DaemonTest, AStoppedDaemonIsPassedByWithinTheBoundAndEndedByStop) {
  const fs::path runs = file("runs");
  pid_t pid = start_ready([runs](const auto&, const auto&) {
    std::ofstream(runs, std::ios::app) << "run\n";
    return Reply{};
  });
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::ostringstream notes;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(try_client({"analyze"}, notes));
  EXPECT_GE(since(t0), std::chrono::milliseconds(ACK_MS - 50));
  EXPECT_LT(since(t0), testutil::deadline_bound(std::chrono::milliseconds(ACK_MS), 3000ms));
  EXPECT_EQ(notes.str(), "quorvane: the daemon (pid " + std::to_string(pid) +
                             ") did not take up the command within 2 s; running it here\n");
  // Woken, it finds that client gone and does not run the command a second time.
  ::kill(pid, SIGCONT);
  auto reply = try_client({"analyze"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(log("runs"), "run\n");

  // Stopped again, `serve --stop` ends it rather than wait for it without end.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(serve(Stop::yes, {}, {}, {.stop_wait_ms = 500}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "quorvane: daemon (pid " + std::to_string(pid) + ") did not answer; ended it\n");
  // Ended by SIGTERM: the conventional code of a terminated program.
  EXPECT_EQ(finish(pid), 143);
  EXPECT_FALSE(fs::exists(sock_path()));
}

TEST_F(DaemonTest, BeatsKeepALongCommandAliveAndTheirLossEndsTheWaitNamingTheDaemon) {
  const int silence_ms = 2000;
  struct Case {
    bool silent;
    int code;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 2}}) {
    fs::remove(file("started"));
    fs::remove(file("unwound"));
    // Runs for longer than the silence bound, then answers; its daemon beating, or silent as a stuck one.
    daemon_bounds_.silent = c.silent;
    pid_t pid = start_ready(busy_handler(tmp_.path(), 3500ms));
    auto t0 = std::chrono::steady_clock::now();
    auto reply = try_client({"optimize"}, std::cerr, {.silence_ms = silence_ms});
    ASSERT_TRUE(reply) << c.silent;
    EXPECT_EQ(reply->code, c.code) << c.silent;
    if (c.silent) {
      EXPECT_EQ(reply->err,
                "quorvane: error: the daemon (pid " + std::to_string(pid) +
                    ") has given no sign of life for 2 s; stop it with `quorvane serve --stop`\n");
      // The bound is counted in whole milliseconds from the last beat: allow the rounding of the waits.
      EXPECT_GE(since(t0), std::chrono::milliseconds(silence_ms - 50));
      EXPECT_LT(since(t0), testutil::deadline_bound(std::chrono::milliseconds(silence_ms), 1400ms));
      EXPECT_TRUE(eventually([&] { return present("unwound"); }));  // the hang-up stops the command
    } else {
      EXPECT_EQ(reply->out, "finished");
    }
    EXPECT_EQ(serve(Stop::yes), 0) << c.silent;
    EXPECT_EQ(finish(pid), 0) << c.silent;
  }
}

TEST_F(DaemonTest, AnInterruptedClientStopsTheCommandAndWaitsABoundedTimeForTheDaemonsWord) {
  struct Case {
    bool confirms;  // the command unwinds on the interrupt (or keeps on beating, deaf to it)
    std::string err;
    int wait_ms = 1000;
    // How long before the client saw the flag the signal came: the wait counts from the signal.
    std::chrono::milliseconds signal_ago = 0ms;
  };
  for (const Case& c : {Case{true, ""}, Case{false, "did not confirm within 1 s"},
                        Case{false, "did not confirm within 8 s", 8000, 10s}}) {
    fs::remove(file("started"));
    fs::remove(file("unwound"));
    Handler busy = busy_handler(tmp_.path());
    pid_t pid = start_ready([&, confirms = c.confirms](const auto& argv, const auto& cwd) {
      if (!confirms) {
        touch("started");
        std::this_thread::sleep_for(5s);
        return Reply{"late", "", 0};
      }
      try {
        return busy(argv, cwd);
      } catch (const Interrupted&) {
        return Reply{"so far", "quorvane: error: could not restore a.cpp: Permission denied\n", 130, true};
      }
    });
    std::thread interrupter([&] {
      if (!eventually([&] { return present("started"); })) return;
      if (c.signal_ago > 0ms)
        quorvane::testing::request_interrupt_at(std::chrono::steady_clock::now() - c.signal_ago);
      else
        request_interrupt();
    });
    auto reply = try_client({"optimize", "--apply", "a.cpp"}, std::cerr, {.interrupt_wait_ms = c.wait_ms});
    interrupter.join();
    clear_interrupt();
    ASSERT_TRUE(reply) << c.confirms;
    EXPECT_EQ(reply->code, 130);
    EXPECT_TRUE(reply->interrupted);
    if (c.confirms) {
      EXPECT_EQ(reply->out, "so far");
      EXPECT_EQ(reply->err, "quorvane: error: could not restore a.cpp: Permission denied\n");
      EXPECT_TRUE(present("unwound"));
    } else {
      EXPECT_NE(reply->err.find(c.err), std::string::npos) << reply->err;
      // Ended by its own bound: the deaf command's late answer, 5 s after it started, was not awaited.
      EXPECT_EQ(reply->out, "");
    }
    // The daemon serves on.
    EXPECT_EQ(serve(Stop::yes), 0) << c.confirms;
    EXPECT_EQ(finish(pid), 0) << c.confirms;
  }
}

TEST_F(DaemonTest, AClientWhoseCredentialsOrSearchPathDifferIsToldWhyAndRunsItself) {
  struct Case {
    std::function<void(Credentials&)> edit;
    std::optional<std::string> client_path;
    std::string why;
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::vector<Case> cases{
      {[](auto& c) { c.gid += 1; }, {}, "its group differs from the daemon's"},
      {[](auto& c) { c.groups.push_back(4242); }, {}, "its supplementary groups differ from the daemon's"},
      {[](auto& c) { c.mount_ns = "mnt:[1]"; }, {}, "its mount namespace differs from the daemon's"},
      {[](auto& c) { c.mount_ns.clear(); }, {}, "its mount namespace differs from the daemon's"},
      {nullptr, "/elsewhere:" + path, "its search path (PATH) differs from the daemon's"},
  };
  for (const Case& c : cases) {
    fs::remove(file("ran"));
    daemon_bounds_.edit_peer = c.edit;
    pid_t pid = start_ready([this](const auto&, const auto&) {
      touch("ran");
      return Reply{};
    });
    std::optional<EnvGuard> other_path;
    if (c.client_path) other_path.emplace("PATH", c.client_path->c_str());
    std::ostringstream notes;
    EXPECT_FALSE(try_client({"analyze"}, notes)) << c.why;
    other_path.reset();
    EXPECT_EQ(notes.str(), "quorvane: the daemon (pid " + std::to_string(pid) +
                               ") does not serve this process (" + c.why + "); running the command here\n");
    EXPECT_FALSE(present("ran")) << c.why;
    EXPECT_EQ(serve(Stop::yes), 0);
    EXPECT_EQ(finish(pid), 0);
  }
}

// Files a served command makes get the client's umask, whatever the daemon's; a client under other limits
// runs the command itself, as the daemon could not put them on for one request.
TEST_F(DaemonTest, AServedCommandMakesFilesUnderTheClientsUmask) {
  child_setup_ = [] { ::umask(0); };
  pid_t pid = start_ready([this](const auto&, const auto&) {
    const std::string made = file("made").string();
    ::close(::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return Reply{};
  });
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    fs::remove(file("made"));
    const mode_t before = ::umask(mask);
    std::ostringstream notes;
    const bool served = try_client({"analyze"}, notes).has_value();
    ::umask(before);
    EXPECT_TRUE(served) << notes.str();
    struct stat st {};
    ASSERT_EQ(::stat(file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, AClientUnderOtherLimitsRunsItself) {
  struct Case {
    int resource;
    const char* letter;
  } cases[] = {{RLIMIT_AS, "v"}, {RLIMIT_FSIZE, "f"}, {RLIMIT_NOFILE, "n"}, {RLIMIT_CORE, "c"}};
  for (const Case& c : cases) {
    // A sanitized process cannot run under an address-space limit; the other rows still show the rule.
    if (c.resource == RLIMIT_AS && testutil::UNDER_ASAN) continue;
    fs::remove(file("ran"));
    pid_t pid = start_ready([this](const auto&, const auto&) {
      touch("ran");
      return Reply{};
    });
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(c.resource, &own), 0);
    struct rlimit lower = own;
    // Another soft limit than the daemon's, within the hard one, so that this process can go back.
    lower.rlim_cur = own.rlim_cur == RLIM_INFINITY ? rlim_t{300000} * 1024 : own.rlim_cur / 2;
    if (c.resource == RLIMIT_NOFILE) lower.rlim_cur = std::max<rlim_t>(lower.rlim_cur, 64);
    if (lower.rlim_cur == own.rlim_cur) lower.rlim_cur = std::min<rlim_t>(own.rlim_max, own.rlim_cur + 4096);
    ASSERT_NE(lower.rlim_cur, own.rlim_cur) << c.letter;
    ASSERT_EQ(::setrlimit(c.resource, &lower), 0);
    std::ostringstream notes;
    const bool served = try_client({"analyze"}, notes).has_value();
    ::setrlimit(c.resource, &own);
    EXPECT_FALSE(served) << c.letter;
    EXPECT_EQ(notes.str(), "quorvane: the daemon (pid " + std::to_string(pid) +
                               ") does not serve this process (its resource limits (ulimit -" + c.letter +
                               ") differ from the daemon's); running the command here\n");
    EXPECT_FALSE(present("ran"));
    EXPECT_EQ(serve(Stop::yes), 0);
    EXPECT_EQ(finish(pid), 0);
  }
}

TEST_F(DaemonTest, AClientInAnotherControlGroupRunsItself) {
  pid_t pid = start_ready([this](const auto&, const auto&) {
    touch("ran");
    return Reply{};
  });
  const Json settings = detail::process_settings();
  Json req = util::parse_json(command_request());
  for (const auto& [k, v] : settings.items()) req[k] = v;
  req["cgroup"] = "0::/elsewhere.scope\n";
  EXPECT_EQ(raw_exchange(util::json_line(req)),
            "{\"refused\": \"its control group differs from the daemon's\"}");
  EXPECT_FALSE(present("ran"));
  req = util::parse_json(command_request());
  for (const auto& [k, v] : settings.items()) req[k] = v;
  EXPECT_EQ(raw_exchange(util::json_line(req)).substr(0, 1), "\n");  // the same settings: served
  EXPECT_TRUE(present("ran"));
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, AClientWithOtherSupplementaryGroupsRunsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a process's groups needs root";
  pid_t pid = start_ready([this](const auto&, const auto&) {
    touch("ran");
    return Reply{};
  });
  const std::string notes_file = file("notes").string();
  auto end = testutil::run_in_child([&] {
    gid_t other = 4242;
    if (::setgroups(1, &other) != 0) return 3;
    std::ostringstream notes;
    bool served = try_client({"analyze"}, notes).has_value();
    testutil::write_file(notes_file, notes.str());
    return served ? 1 : 0;
  });
  EXPECT_EQ(end.exit_code, 0) << end.describe();
  EXPECT_NE(
      log("notes").find("(its supplementary groups differ from the daemon's); running the command here\n"),
      std::string::npos)
      << log("notes");
  EXPECT_FALSE(present("ran"));
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
}

TEST_F(DaemonTest, ARequestRunsWithExactlyTheClientsEnvironmentAndItsChildrenToo) {
  child_setup_ = [] {
    ::setenv("OPENAI_API_KEY", "daemon-key", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("HOME", "/daemon/home", 1);
  };
  pid_t pid = start_ready([](const auto&, const auto&) {
    std::string seen;
    for (const char* name : {"TMPDIR", "NO_COLOR", "OPENAI_API_KEY", "HOME"})
      seen += util::env_get(name).value_or("unset") + "|";
    auto child = util::run_process(
        {"sh", "-c",
         "printf '%s|%s|%s|%s|' \"${TMPDIR-unset}\" \"${NO_COLOR-unset}\" \"${OPENAI_API_KEY-unset}\" "
         "\"${HOME-unset}\""});
    return Reply{seen, child.out, 0};
  });
  struct Case {
    Json env;
    std::string seen;
  };
  const std::vector<Case> cases{
      {{{"TMPDIR", "/tmp/a"}, {"NO_COLOR", ""}}, "/tmp/a||unset|unset|"},
      {{{"OPENAI_API_KEY", "client-key"}, {"HOME", "/client"}}, "unset|unset|client-key|/client|"},
      {{{"TMPDIR", "/tmp/b"}, {"UNLISTED", "x"}}, "/tmp/b|unset|unset|unset|"},
  };
  for (const Case& c : cases) {
    Json env = c.env;
    env["PATH"] = path_env()["PATH"];
    std::string raw = raw_exchange(command_request({{"env", env}}));
    Json rep = util::parse_json(raw);
    EXPECT_EQ(rep["out"], c.seen) << c.env.dump();
    EXPECT_EQ(rep["err"], c.seen) << c.env.dump();  // what a child process of the command sees
  }
  EXPECT_EQ(serve(Stop::yes), 0);
  EXPECT_EQ(finish(pid), 0);
  EXPECT_EQ((log("d.out") + log("d.err")).find("client-key"), std::string::npos);  // a secret is never logged
}

}  // namespace
}  // namespace quorvane::surfaces::daemon
