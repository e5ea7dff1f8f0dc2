// Provisioning against real processes: an in-process model server on loopback, a fake `ollama` client, a fake
// installer and a fake `sudo` on a temporary PATH, and a pseudo-terminal (util-linux `script`) for consent.
// Nothing is downloaded and nothing runs as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "runtime/provision.hpp"
#include "runtime/receipt.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/interrupt.hpp"
#include "util/proc.hpp"
#include "util/shell.hpp"

using namespace quorvane;
using namespace quorvane::runtime;
using namespace quorvane::runtime::provision;
using quorvane::testutil::EnvGuard;
using quorvane::testutil::read_file;
using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Requesting OURS makes provisioning pull BASE first and then create OURS from it, so one request
// leaves two models behind. A plain tag such as llama3 is pulled under its own name, with no
// create step.
const std::string OURS = "quorvane2.5-coder:7b";
const std::string BASE = "qwen2.5-coder:7b";

// A final newline adds no extra element and empty text gives an empty vector, while a blank line
// in the middle is kept as an empty string. For example "a\nb\n" gives two entries, so log sizes
// can be compared with the number of calls.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Answers /api/tags from a state file (one tag a line); with an `up` flag file given, 503 until it exists.
class FakeServer {
 public:
  // The handler holds `this`, so an instance must stay where it was built. It reads the state file
  // again on every request, which is how a tag added by the fake client, a separate process, shows
  // up at the next probe. srv_ is declared after the two paths and so is destroyed before them.
  explicit FakeServer(fs::path state, fs::path up_flag = {})
      : state_(std::move(state)), up_(std::move(up_flag)) {
    srv_.on("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      if (!up_.empty() && !fs::exists(up_)) {
        res.status = 503;
        return;
      }
      nlohmann::json models = nlohmann::json::array();
      // The double braces make an object, not an array: the tags a and b come out as
      // {"models":[{"name":"a"},{"name":"b"}]}. An empty state file gives an empty list, a server
      // that is up but holds no models.
      for (const auto& tag : lines_of(read_file(state_))) models.push_back({{"name", tag}});
      res.set_content(nlohmann::json{{"models", models}}.dump(), "application/json");
    });
  }
  std::string url() const { return srv_.url() + "/"; }
  // Requests answered with 503 count as well, which lets a test count the probes sent to a server
  // that is not up yet.
  int hits() const { return static_cast<int>(srv_.requests().size()); }

 private:
  fs::path state_, up_;
  quorvane::testutil::FakeModelServer srv_;
};

// The body is given without a shebang because it is added here. The mode is replaced, not
// extended: 0700 + 0040 + 0010 gives 0750, and the execute bit is what lets the script be found on
// PATH and run.
void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The fake client: logs its argv, checks the recipe of `create`, and adds the tag to the state file.
const char* const FAKE_OLLAMA = R"(echo "$*" >> "$QV_LOG"
case "$1" in
  pull|create)
    [ "$1" = "$QV_FAIL" ] && exit 1
    if [ "$1" = create ]; then [ "$3" = -f ] && [ -f "$4" ] || exit 2; cp "$4" "$QV_LOG.recipe"; fi
    echo "$2" >> "$QV_STATE"
    exit 0;;
esac
exit 0
)";

// Scratch directory with a bin/ that is all of PATH besides the system's own tools.
class ProvisionWorld : public ::testing::Test {
 protected:
  // Has to stay the first member. The paths and guards below are initialised from it in
  // declaration order, and it is destroyed after them, so the directory outlives the variables
  // that point into it.
  TempDir tmp_{"qv-prov-"};
  fs::path bin_ = tmp_.path() / "bin";
  fs::path state_ = tmp_.path() / "state.txt";
  fs::path log_ = tmp_.path() / "log.txt";
  // Sends the receipt into the scratch directory, so a test neither sees nor changes the receipt
  // of the user who runs it.
  EnvGuard xdg_{"XDG_STATE_HOME", (tmp_.path() / "xdg").c_str()};
  // bin/ comes first so that a fake wins over an installed tool of the same name. The system
  // directories must remain, since the scripts themselves need cp, touch, sleep and the like.
  EnvGuard path_{"PATH", (bin_.string() + ":/usr/bin:/bin").c_str()};
  // The fake scripts inherit these two variables and find their files through them, even when they
  // run as grandchildren of the test.
  EnvGuard log_env_{"QV_LOG", log_.c_str()};
  EnvGuard state_env_{"QV_STATE", state_.c_str()};

  // The empty state file means the server reports no models until the client adds one. No client
  // is installed here, so a test that needs one calls add_client() itself.
  void SetUp() override {
    fs::create_directories(bin_);
    write_file(state_, "");
  }
  void add_client() { write_script(bin_ / "ollama", FAKE_OLLAMA); }
};

struct Captured {
  std::vector<std::string> msgs;
  // The returned callback points back at this object, which must outlive the call it is passed to.
  // The text alone is kept; the tone and the third argument are dropped.
  Emit emit() {
    return [this](const std::string& m, Tone, const std::string&) { msgs.push_back(m); };
  }
};

TEST_F(ProvisionWorld, FreshMachineThroughRealProcesses) {
  add_client();
  FakeServer server(state_);
  Captured out;
  auto r = ensure_local_model(server.url(), OURS, {.pull = Pull::yes, .emit = out.emit()});
  // The last field is true because OURS had to be created. A model pulled under its own name ends
  // with false there, as in the llama3 cases.
  EXPECT_EQ(r, (Provisioned{OURS, true, true}));
  auto log = lines_of(read_file(log_));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "pull " + BASE);
  // rfind with position 0 is a prefix test. The recipe's path differs from run to run, so it is
  // checked just for being absolute, by the slash after -f.
  EXPECT_EQ(log[1].rfind("create " + OURS + " -f /", 0), 0u);
  // The client copied the recipe aside while create was running, so its content can be compared
  // here without relying on the file that was passed to -f.
  EXPECT_EQ(read_file(log_.string() + ".recipe"), *modelfile_text(OURS));
  // Pins the number of probes over the whole run, so a change that adds or drops a request to the
  // server shows up here.
  EXPECT_EQ(server.hits(), 4);
  // OURS comes first although BASE was pulled before it: owned models are listed with created ones
  // ahead of pulled ones.
  EXPECT_EQ(receipt::owned_models(), (std::vector<std::string>{OURS, BASE}));
  EXPECT_EQ(out.msgs.back(), "  \u2713 local model ready: " + OURS + "  (from " + BASE + ")");
}

// The client reports success but writes to state_, while the configured server reads other.txt.
// Readiness must therefore come from asking the configured server again, not from the client's
// exit status.
TEST_F(ProvisionWorld, ClientFillingAnotherServerLeavesTheModelUnready) {
  add_client();
  const fs::path other = tmp_.path() / "other.txt";
  write_file(other, "");
  FakeServer filled(state_), configured(other);
  Captured out;
  auto r = ensure_local_model(configured.url(), "llama3", {.pull = Pull::yes, .emit = out.emit()});
  EXPECT_EQ(r, (Provisioned{"llama3", false, false}));
  EXPECT_EQ(read_file(state_), "llama3\n");
  EXPECT_EQ(filled.hits(), 0);
}

TEST_F(ProvisionWorld, FailedPullAndOptionLikeTag) {
  add_client();
  FakeServer server(state_);
  // Makes the client exit with 1 before it adds the tag. It has already logged its arguments by
  // then, so the log has to be emptied before the next check.
  EnvGuard fail("QV_FAIL", "pull");
  Captured out;
  EXPECT_EQ(ensure_local_model(server.url(), "llama3", {.pull = Pull::yes, .emit = out.emit()}),
            (Provisioned{"llama3", false, false}));
  EXPECT_EQ(out.msgs.back(), "  ! pull failed for 'llama3'");
  EXPECT_TRUE(receipt::owned_models().empty());
  write_file(log_, "");
  EXPECT_EQ(ensure_local_model(server.url(), "-x", {.pull = Pull::yes, .emit = out.emit()}),
            (Provisioned{"-x", false, false}));
  // The client logs before doing anything else, so an empty log proves it was not started at all.
  // A tag like -x would otherwise reach it as an option.
  EXPECT_EQ(read_file(log_), "");
}

TEST_F(ProvisionWorld, RefusedConnectionIsReportedWithoutWaitingOutTheTimeOut) {
  Captured out;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ensure_local_model("http://127.0.0.1:" + std::to_string(quorvane::testutil::closed_port()), OURS,
                              {.pull = Pull::yes, .emit = out.emit(), .timeout = 5.0});
  // The bound is below the 5 second timeout, so the test passes only if the refusal itself ends
  // the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // The result names BASE although OURS was requested, because nothing could be created.
  EXPECT_EQ(r, (Provisioned{BASE, false, false}));
  ASSERT_EQ(out.msgs.size(), 4u);
  EXPECT_EQ(out.msgs[0], "  ! Ollama not detected \u2014 needed for --model local");
}

// ---- under a pseudo-terminal ----

// Runs this test binary's TerminalChild under `script` with `answers` typed on the terminal; the child's
// verdict comes back through QV_CHILD_OUT.
struct ChildRun {
  std::string verdict;  // "1" or "0"; empty when the child did not finish
  std::string screen;   // what the terminal showed
};

// Ctrl-C typed before the child runs would end it as any terminal does; with `after_prompt` the answers are
// typed only once the child says it is about to ask.
ChildRun run_under_terminal(const fs::path& dir, const std::string& mode, const std::string& answers,
                            bool after_prompt = false) {
  // The file names depend on the mode alone, so repeated runs in one directory share them. Without
  // the removal a child that died could seem to return the previous run's verdict, and an old
  // ready mark would release the answers too early.
  const fs::path out = dir / ("child-" + mode + ".out");
  const fs::path ready = dir / ("child-" + mode + ".ready");
  fs::remove(out);
  fs::remove(ready);
  EnvGuard m("QV_CHILD_MODE", mode.c_str());
  EnvGuard o("QV_CHILD_OUT", out.c_str());
  EnvGuard rd("QV_CHILD_READY", ready.c_str());
  // The resolved link gives the path of the running binary whatever the working directory. It is
  // quoted because `script -c` hands the command to a shell, and the filter keeps the child from
  // running the whole suite, these terminal tests included.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = util::shell_quote(self) + " --gtest_filter=TerminalChild.Body";
  util::ProcResult r;
  if (!after_prompt) {
    r = util::run_process({"script", "-q", "-e", "-c", cmd, "/dev/null"},
                          {.input = answers, .timeout = std::chrono::milliseconds(60000)});
  } else {
    // Bounded wait (about 30 s) for the child's mark, a moment for it to block in its read, then the answers.
    const std::string feeder =
        "i=0; while [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; sleep 0.3; "
        "printf '%s' \"$2\"";
    // The word after the command text becomes $0, so the ready path, the answers and the command
    // arrive as $1, $2 and $3. Passed this way, spaces and control characters need no quoting
    // inside the shell text.
    r = util::run_process({"sh", "-c", "(" + feeder + ") | script -q -e -c \"$3\" /dev/null", "sh",
                           ready.string(), answers, cmd},
                          {.timeout = std::chrono::milliseconds(60000)});
  }
  return {read_file(out), r.out};
}

// Only when started by run_under_terminal: the body of one terminal case, its verdict in QV_CHILD_OUT.
TEST(TerminalChild, Body) {
  // The variable is absent in an ordinary run of the suite, so the body is skipped there and does
  // not wait for a terminal.
  const char* mode = std::getenv("QV_CHILD_MODE");
  if (!mode) GTEST_SKIP() << "runs only as the child of the terminal tests";
  const std::string m = mode;
  bool verdict = false;
  Emit emit = [](const std::string& msg, Tone, const std::string&) {
    // The stream is a temporary that closes at the end of the statement, so each message is on
    // disk before the next step and survives _exit. A mode that emits needs QV_CHILD_LINES to be
    // set by its fixture.
    std::ofstream(std::getenv("QV_CHILD_LINES"), std::ios::app) << msg << '\n';
  };
  Machine s;
  // Pauses between probes take no time, so fifteen probes of a silent server finish at once.
  s.sleeper = [](std::chrono::milliseconds) {};
  s.download = [](const std::string& url, const std::string& dest) {
    if (std::getenv("QV_DOWNLOAD_FAILS")) return false;
    fs::copy_file(std::getenv("QV_INSTALLER"), dest);
    return url.rfind("https://", 0) == 0;
  };
  if (const char* pin = std::getenv("QV_PIN")) s.installer_sha256 = pin;
  install_interrupt_handler();  // as the program does at start: Ctrl-C sets the stop flag
  if (m == "confirm") {
    // Written right before the prompt, because the feeder in run_under_terminal waits for this
    // file before it types.
    std::ofstream(std::getenv("QV_CHILD_READY")) << "ready";
    verdict = confirm("  Proceed? [y/N] ");
  } else if (m == "install") {
    verdict = install_ollama(std::getenv("QV_URL"), {.emit = emit, .machine = s});
  } else if (m == "ensure") {
    auto r =
        ensure_local_model(std::getenv("QV_URL"), "llama3",
                           {.pull = Pull::yes, .install = InstallServer::yes, .emit = emit, .machine = s});
    verdict = r == Provisioned{"llama3", true, false};
  } else if (m == "teardown") {
    // Only the presence of QV_USER matters, not its value. The group and unit facts keep their
    // defaults, so the teardown treats them as added by the install.
    receipt::OllamaInstall rec{.executable = std::getenv("QV_EXE"),
                               .user_existed = std::getenv("QV_USER") != nullptr};
    verdict = uninstall_ollama(rec, {.emit = emit, .execute = Execute::yes, .machine = s});
  }
  std::ofstream(std::getenv("QV_CHILD_OUT")) << (verdict ? "1" : "0");
  // _exit skips the normal flush and cleanup, so the prompt text would be lost from the captured
  // screen without this. The exit status is 0 whatever the verdict, which is why the verdict
  // travels in a file.
  std::cout.flush();
  ::_exit(0);
}

TEST(Terminal, ConsentAnswers) {
  TempDir tmp("qv-pty-");
  // Spaces and case are ignored, as "  Y  " shows, but the word must match in full: "ye" and "yep"
  // are refused. An empty line, end of input (\x04) and Ctrl-C (\x03) all count as no.
  struct Case {
    const char* typed;
    const char* verdict;
  } cases[] = {
      {"y\n", "1"}, {"  Y  \n", "1"}, {"yes\n", "1"}, {"YES\n", "1"}, {"\n", "0"},
      {"n\n", "0"}, {"ye\n", "0"},    {"yep\n", "0"}, {"\x04", "0"},  {"\x03", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.typed)));
    // Ctrl-C alone has to wait for the prompt; the other answers can sit in the terminal's input
    // until the child reads them.
    auto r = run_under_terminal(tmp.path(), "confirm", c.typed, std::string(c.typed) == "\x03");
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_NE(r.screen.find("  Proceed? [y/N] "), std::string::npos);
  }
}

// A chain across processes: the fake installer logs itself, copies the client into bin/ and
// touches server-up, and that file switches the test's server from 503 to answering. Nothing is on
// PATH as `ollama` until the installer has run.
class InstallUnderTerminal : public ProvisionWorld {
 protected:
  fs::path up_ = tmp_.path() / "server-up";
  fs::path installer_ = tmp_.path() / "installer.sh";
  fs::path lines_ = tmp_.path() / "lines.txt";
  EnvGuard inst_{"QV_INSTALLER", installer_.c_str()};
  EnvGuard lines_env_{"QV_CHILD_LINES", lines_.c_str()};

  void SetUp() override {
    ProvisionWorld::SetUp();
    write_file(installer_,
               "echo installer >> \"$QV_LOG\"\ncp \"$QV_CLIENT\" \"$QV_BIN/ollama\"\n"
               "chmod 755 \"$QV_BIN/ollama\"\n[ -n \"$QV_NO_START\" ] || touch \"$QV_UP\"\n");
    // Kept outside bin/, so it cannot be found before the installer copies it. The installer also
    // sets the mode, so a plain write is enough here.
    write_file(tmp_.path() / "client", std::string("#!/bin/sh\n") + FAKE_OLLAMA);
  }
  // Members are initialised before SetUp runs, so these variables are in place by then despite
  // standing below it.
  EnvGuard client_{"QV_CLIENT", (tmp_.path() / "client").c_str()};
  EnvGuard bin_env_{"QV_BIN", bin_.c_str()};
  EnvGuard up_env_{"QV_UP", up_.c_str()};
};

TEST_F(InstallUnderTerminal, AcceptedInstallRecordsWhatItAdded) {
  FakeServer server(state_, up_);
  EnvGuard url("QV_URL", server.url().c_str());
  auto r = run_under_terminal(tmp_.path(), "install", "y\n");
  EXPECT_EQ(r.verdict, "1");
  // Installing alone pulls no model, so the installer's own line is all the log holds.
  EXPECT_EQ(read_file(log_), "installer\n");
  auto lines = lines_of(read_file(lines_));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "      installer sha256: " + util::sha256_hex(read_file(installer_)));
  EXPECT_EQ(lines.back(), "  \u2713 Ollama is up");
  // The child wrote the receipt, and the parent can read it because both inherit the same
  // XDG_STATE_HOME.
  auto rec = receipt::ollama_install();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->executable, (bin_ / "ollama").string());
  EXPECT_EQ(rec->command, install_command().first);
}

TEST_F(InstallUnderTerminal, EnsureGoesOnAfterAnAcceptedInstall) {
  FakeServer server(state_, up_);
  EnvGuard url("QV_URL", server.url().c_str());
  EXPECT_EQ(run_under_terminal(tmp_.path(), "ensure", "y\n").verdict, "1");
  // The single "y" covers the installation; the pull was already allowed by Pull::yes and asks
  // nothing more. The order shows that the client used is the one just installed.
  EXPECT_EQ(read_file(log_), "installer\npull llama3\n");
  EXPECT_TRUE(receipt::owns_ollama());
  EXPECT_EQ(receipt::owned_models(), std::vector<std::string>{"llama3"});
  EXPECT_EQ(lines_of(read_file(lines_)).back(), "  \u2713 local model ready: llama3");
}

TEST_F(InstallUnderTerminal, NothingRunsOrIsRecordedUnlessConsentedAndVerified) {
  FakeServer server(state_, up_);
  EnvGuard url("QV_URL", server.url().c_str());
  // Refusals before the prompt type nothing: `script` lingers for a while over input nobody read.
  struct Case {
    const char* name;
    const char* typed;
    const char* download_fails;
    const char* pin;
    const char* last_line;
  } cases[] = {
      {"declined", "n\n", nullptr, nullptr, "  skipped \u2014 install it yourself"},
      {"download failed", "", "1", nullptr, "  ! the Ollama installer failed"},
      {"digest differs", "", nullptr, "0000000000000000000000000000000000000000000000000000000000000000",
       "  ! the downloaded installer is not the expected one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child appends to this file, so lines left by the previous case would mix with this
    // one's.
    fs::remove(lines_);
    // A null value leaves the variable unset, so a case without a pin or a download failure runs
    // with the defaults. The guards end with the iteration.
    EnvGuard dl("QV_DOWNLOAD_FAILS", c.download_fails);
    EnvGuard pin("QV_PIN", c.pin);
    EXPECT_EQ(run_under_terminal(tmp_.path(), "install", c.typed).verdict, "0");
    const auto shown = lines_of(read_file(lines_));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().rfind(c.last_line, 0), 0u);
    // The log is not cleared between cases, so it has to stay empty through all of them.
    EXPECT_EQ(read_file(log_), "");
    EXPECT_FALSE(receipt::owns_ollama());
    EXPECT_FALSE(fs::exists(bin_ / "ollama"));
  }
}

TEST_F(InstallUnderTerminal, ServerThatNeverAnswersIsProbedFifteenTimesAndStaysRecorded) {
  FakeServer server(state_, up_);
  EnvGuard url("QV_URL", server.url().c_str());
  EnvGuard no_start("QV_NO_START", "1");
  EXPECT_EQ(run_under_terminal(tmp_.path(), "install", "y\n").verdict, "0");
  EXPECT_EQ(server.hits(), 15);
  // The verdict is a failure, yet the program is on the machine, so the claim must stay for a
  // later teardown to find it.
  EXPECT_TRUE(receipt::owns_ollama());
  EXPECT_EQ(lines_of(read_file(lines_)).back(), "  ! Ollama installed but its daemon isn't answering");
}

class TeardownUnderTerminal : public ProvisionWorld {
 protected:
  fs::path exe_ = tmp_.path() / "installed" / "ollama";
  EnvGuard exe_env_{"QV_EXE", exe_.c_str()};
  EnvGuard lines_env_{"QV_CHILD_LINES", (tmp_.path() / "lines.txt").c_str()};
  void SetUp() override {
    ProvisionWorld::SetUp();
    // The fake sudo logs its command without running it, so this file stays in place and a test
    // can tear down twice.
    write_file(exe_, "binary");
    // Logs its argv one word a line after a marker; fails when the command it was given is $QV_FAIL.
    write_script(bin_ / "sudo",
                 "printf '%s\\n' '>>>' \"$@\" >> \"$QV_LOG\"\n[ \"$1\" = \"$QV_FAIL\" ] && exit 1\nexit 0\n");
  }
  // Rebuilds the argument vectors: ">>>", "systemctl", "stop", "ollama" on four lines become one
  // vector of three words. One word a line keeps an argument with spaces whole. The log must start
  // with the marker, since back() on an empty vector is undefined; the fake sudo writes it first
  // on every call.
  std::vector<std::vector<std::string>> logged() {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lines_of(read_file(log_))) {
      if (l == ">>>") {
        out.emplace_back();
        continue;
      }
      out.back().push_back(l);
    }
    return out;
  }
};

TEST_F(TeardownUnderTerminal, ExactVectorsAndAPreExistingUserKept) {
  EnvGuard user("QV_USER", "1");
  EXPECT_EQ(run_under_terminal(tmp_.path(), "teardown", "y\n").verdict, "1");
  using V = std::vector<std::string>;
  // The order matters: the service is stopped and disabled while its unit file still exists, and
  // systemd reloads after the file is gone. The user is kept but the group is removed, since only
  // the user was recorded as existing before.
  EXPECT_EQ(logged(), (std::vector<V>{{"systemctl", "stop", "ollama"},
                                      {"systemctl", "disable", "ollama"},
                                      {"rm", "-f", "--", "/etc/systemd/system/ollama.service"},
                                      {"systemctl", "daemon-reload"},
                                      {"rm", "-f", "--", exe_.string()},
                                      {"groupdel", "ollama"}}));
}

TEST_F(TeardownUnderTerminal, FailedCommandDoesNotStopTheOthers) {
  // All three systemctl calls fail, yet the full list is still attempted. It has seven commands
  // here against six above, because QV_USER is unset and the user is not kept.
  EnvGuard fail("QV_FAIL", "systemctl");
  EXPECT_EQ(run_under_terminal(tmp_.path(), "teardown", "y\n").verdict, "0");
  EXPECT_EQ(logged().size(), 7u);
  // Emptied so that the declined run can be seen to start no command.
  write_file(log_, "");
  EXPECT_EQ(run_under_terminal(tmp_.path(), "teardown", "n\n").verdict, "0");
  EXPECT_EQ(read_file(log_), "");
}

}  // namespace
