// The uninstaller against a scratch HOME and XDG directories, with the command runner and the model server's
// teardown faked: what it plans, what it removes, and what the receipt keeps.
#include "surfaces/uninstall/uninstall.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/config.hpp"
#include "runtime/receipt.hpp"
#include "support/home_fixture.hpp"
#include "util/digest.hpp"

namespace quorvane::surfaces::uninstall {
namespace {

namespace fs = std::filesystem;
namespace receipt = runtime::receipt;
namespace provision = runtime::provision;

// Each test prepares a receipt and files, calls uninstall(), and then checks the printed text, the
// disk, the receipt and ran_. Commands never start a process: the fake runner logs them and takes
// its exit code from failing_.
class UninstallTest : public testutil::ScratchHomeTest {
 protected:
  void SetUp() override {
    ScratchHomeTest::SetUp();
    // Set after the base set-up, which dir_ comes from, and before a test touches the receipt, so
    // that state is kept inside the scratch directory.
    state_.emplace("XDG_STATE_HOME", (dir_ / "state").c_str());
    machine_ = provision::Machine{
        .which = [](const std::string&) { return std::nullopt; },
        .runner =
            [this](const std::vector<std::string>& argv) {
              // Logged before the result is chosen, so a command that fails still appears in ran_.
              ran_.push_back(argv);
              // The whole argument list must match: an entry for one model does not make the
              // removal of another fail.
              return failing_.count(argv) ? 1 : 0;
            },
    };
  }
  // Undone in the reverse order of SetUp, so the variable is restored while the scratch directory
  // is still in place.
  void TearDown() override {
    state_.reset();
    ScratchHomeTest::TearDown();
  }

  // A workspace, the machine-wide config and a model, all recorded by init.
  void install_all() {
    fs::create_directories(dir_ / ".quorvane" / "cache");
    testutil::write_file(dir_ / ".quorvane" / "ledger.jsonl", "{}\n");
    receipt::record_workspace(dir_ / ".quorvane");
    config_ = engine::global_config_path();
    testutil::write_file(config_, "[quorvane]\n");
    // The recorded digest covers exactly the bytes written above. Change one text without the
    // other and the uninstaller would treat the config as edited and leave it.
    receipt::record_file(config_, util::sha256_hex("[quorvane]\n"));
    // The derived model is recorded before the one it was created from, and the tests expect the
    // removals in that same order.
    receipt::record_model("qwen-q:7b", {.created_from = "qwen:7b"});
    receipt::record_model("qwen:7b", {.pulled = true});
  }

  // Runs the uninstaller once and returns its standard output. The exit code is checked here, so a
  // test that expects a failure must pass it as the second argument.
  std::string uninstall(RunOptions opts, int expected_rc = 0) {
    // Overwrites whatever machine the caller set, so the commands reach the recording runner.
    opts.machine = machine_;
    ::testing::internal::CaptureStdout();
    int rc = run(opts);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, expected_rc) << out;
    return out;
  }

  std::optional<testutil::EnvGuard> state_;
  provision::Machine machine_;
  std::vector<std::vector<std::string>> ran_;
  // Empty unless a test fills it, which means commands succeed by default.
  std::set<std::vector<std::string>> failing_;
  // Set by install_all() alone; in tests that do not call it the path is empty.
  fs::path config_;
};

// The added newline ties the match to the end of a line, so a longer line with the same beginning
// does not count. The start is not tied: text in front of the match is allowed.
bool has(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

TEST_F(UninstallTest, ADryRunPrintsThePlanAndChangesNothing) {
  install_all();
  receipt::record_ollama_install({.command = "sh install.sh", .executable = "/usr/local/bin/ollama"});
  // Read after the last claim is recorded, so the comparison at the end shows that the dry run
  // itself wrote nothing to the receipt.
  std::string before = testutil::read_file(receipt::receipt_path());
  // Even with RemoveOllama::yes the teardown must be told not to execute. Its line goes through
  // emit, which puts it at its own place in the plan, and its false result does not change the
  // exit code of a dry run.
  auto teardown = [](const auto&, const provision::UninstallOptions& o) {
    EXPECT_EQ(o.execute, provision::Execute::no);
    o.emit("  Ollama was installed by QUORVANE.", provision::Tone::plain, "");
    return false;
  };
  std::string out = uninstall({.remove_ollama = RemoveOllama::yes,
                               .package_argv = {"pipx", "uninstall", "quorvane"},
                               .teardown = teardown});
  // The whole text is compared, so the order is fixed too: models, workspace, config, server and
  // finally the package.
  EXPECT_EQ(
      out,
      "quorvane-uninstall \u2014 plan\n"
      "    ollama rm qwen-q:7b\n"
      "    ollama rm qwen:7b\n"
      "    rm -r .quorvane/\n"
      "    rm " +
          config_.string() +
          "\n"
          "  Ollama was installed by QUORVANE.\n"
          "    pipx uninstall quorvane\n"
          "\n"
          "  dry run \u2014 nothing removed. Re-run with --yes (add --remove-ollama to include Ollama)\n");
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(fs::exists(dir_ / ".quorvane" / "ledger.jsonl"));
  EXPECT_TRUE(fs::exists(config_));
  EXPECT_EQ(testutil::read_file(receipt::receipt_path()), before);
}

TEST_F(UninstallTest, RemovesWhatInitRecordedThenTheReceiptThenThePackage) {
  install_all();
  std::string out = uninstall({.yes = Yes::yes, .package_argv = {"pipx", "uninstall", "quorvane"}});
  EXPECT_TRUE(has(out, "  \u2713 ollama rm qwen-q:7b")) << out;
  EXPECT_TRUE(has(out, "  \u2713 rm -r .quorvane/")) << out;
  EXPECT_TRUE(has(out, "  \u2713 rm " + receipt::receipt_path().string())) << out;
  // Three commands and no more: the workspace, the config and the receipt are deleted without the
  // runner. The package comes last, after the steps that still need the uninstaller.
  EXPECT_EQ(ran_, (std::vector<std::vector<std::string>>{{"ollama", "rm", "qwen-q:7b"},
                                                         {"ollama", "rm", "qwen:7b"},
                                                         {"pipx", "uninstall", "quorvane"}}));
  EXPECT_FALSE(fs::exists(dir_ / ".quorvane"));
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(receipt::receipt_path()));
}

// The receipt goes once nothing is claimed any more, and a server claim that is still open keeps
// it. A teardown that returns false therefore keeps the receipt, yet the run still ends with 0.
TEST_F(UninstallTest, TheReceiptsFate) {
  struct Case {
    std::string name;
    bool claims_ollama;
    RemoveOllama remove;
    // Also set where no teardown should be executed, to show that its value has no effect there.
    bool teardown_ok;
    bool receipt_stays;
    std::string last_line;
  } cases[] = {
      {"no server claimed", false, RemoveOllama::yes, false, false, "  \u2713 rm "},
      {"server claimed, not asked to remove", true, RemoveOllama::no, true, true,
       "  \u00b7 receipt kept \u2014 Ollama"},
      {"server claimed, teardown declined or failed", true, RemoveOllama::yes, false, true,
       "  \u00b7 receipt kept \u2014 Ollama"},
      {"server claimed and torn down", true, RemoveOllama::yes, true, false, "  \u2713 rm "},
  };
  for (const auto& c : cases) {
    // The cases share one scratch directory, so each must first drop the receipt the one before
    // may have left.
    receipt::forget();
    receipt::record_model("m:1", {.pulled = true});
    if (c.claims_ollama) receipt::record_ollama_install({.command = "sh install.sh"});
    int teardowns = 0;
    auto teardown = [&](const auto&, const provision::UninstallOptions& o) {
      // Counts real removals only; a call that merely plans is not held against the case.
      if (o.execute == provision::Execute::yes) ++teardowns;
      return c.teardown_ok;
    };
    std::string out = uninstall({.yes = Yes::yes, .remove_ollama = c.remove, .teardown = teardown});
    EXPECT_EQ(fs::exists(receipt::receipt_path()), c.receipt_stays) << c.name;
    EXPECT_NE(out.find(c.last_line), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(teardowns, c.claims_ollama && c.remove == RemoveOllama::yes ? 1 : 0) << c.name;
    // The model's claim is released even where the receipt stays for the server.
    EXPECT_FALSE(receipt::owns_model("m:1")) << c.name;
  }
}

TEST_F(UninstallTest, AnUnrecordedWorkspaceAndAnEditedConfigAreLeftAloneAndNamed) {
  install_all();
  // Drops the claim and leaves the folder on disk, which makes it look like one that init did not
  // create.
  receipt::forget_workspace(dir_ / ".quorvane");
  // The content no longer matches the recorded digest, so the file now counts as the user's own.
  testutil::write_file(config_, "[quorvane]\nmodel = \"mine\"\n");
  // Leaving things alone is not a failure: the expected exit code is still 0.
  std::string out = uninstall({.yes = Yes::yes});
  EXPECT_TRUE(has(out, "    (leaving alone, not created by init: .quorvane/)")) << out;
  EXPECT_TRUE(has(out, "    (leaving alone, changed since init: " + config_.string() + ")")) << out;
  EXPECT_TRUE(fs::exists(dir_ / ".quorvane" / "ledger.jsonl"));
  EXPECT_EQ(testutil::read_file(config_), "[quorvane]\nmodel = \"mine\"\n");
  // The edited file is still claimed, so the receipt stays.
  EXPECT_TRUE(fs::exists(receipt::receipt_path()));
}

TEST_F(UninstallTest, AFailedRemovalShowsAWarningKeepsItsClaimAndFailsTheRun) {
  install_all();
  failing_.insert({"ollama", "rm", "qwen-q:7b"});
  // One failure makes the run end with 1 but does not stop it: the second model is removed and
  // loses its claim.
  std::string out = uninstall({.yes = Yes::yes}, 1);
  EXPECT_TRUE(has(out, "  ! ollama rm qwen-q:7b \u2014 failed; kept in the receipt")) << out;
  EXPECT_TRUE(has(out, "  \u2713 ollama rm qwen:7b")) << out;
  EXPECT_TRUE(receipt::owns_model("qwen-q:7b"));
  EXPECT_FALSE(receipt::owns_model("qwen:7b"));
  EXPECT_TRUE(fs::exists(receipt::receipt_path()));
  // A later run plans only what is left.
  failing_.clear();
  // Without this the log of the first run would still be there and the comparison below would
  // fail.
  ran_.clear();
  uninstall({.yes = Yes::yes});
  // The second model is not tried again, because its claim went with the first run. With the last
  // claim settled, the receipt goes too.
  EXPECT_EQ(ran_, (std::vector<std::vector<std::string>>{{"ollama", "rm", "qwen-q:7b"}}));
  EXPECT_FALSE(fs::exists(receipt::receipt_path()));
}

TEST_F(UninstallTest, AWorkspaceLinkIsNotFollowed) {
  fs::path elsewhere = dir_ / "elsewhere";
  testutil::write_file(elsewhere / "precious.txt", "keep\n");
  // The link itself is recorded as the workspace, so the claim is valid and only the check for a
  // link protects the folder behind it.
  fs::create_directory_symlink(elsewhere, dir_ / ".quorvane");
  receipt::record_workspace(dir_ / ".quorvane");
  std::string out = uninstall({.yes = Yes::yes});
  EXPECT_TRUE(has(out, "    (leaving alone, a link: .quorvane)")) << out;
  EXPECT_EQ(testutil::read_file(elsewhere / "precious.txt"), "keep\n");
  // The link stays as well, not just its target.
  EXPECT_TRUE(fs::is_symlink(dir_ / ".quorvane"));
}

TEST_F(UninstallTest, NothingToRemove) {
  // KeepPackage::yes overrides the package command, which leaves this run with nothing to do.
  std::string out =
      uninstall({.yes = Yes::yes, .keep_package = KeepPackage::yes, .package_argv = {"pkg", "rm"}});
  EXPECT_EQ(out, "nothing to remove \u2014 no QUORVANE-installed models, workspace, or config found\n");
  EXPECT_TRUE(ran_.empty());
  // The package step alone is enough for a run, even with no receipt entries, workspace or config.
  uninstall({.yes = Yes::yes, .package_argv = {"pkg", "rm"}});
  EXPECT_EQ(ran_, (std::vector<std::vector<std::string>>{{"pkg", "rm"}}));
  // No package step was built in: none runs.
  ran_.clear();
  uninstall({.yes = Yes::yes});
  EXPECT_TRUE(ran_.empty());
}

// The receipt says where init ran: its workspace goes whichever folder the uninstaller runs from.
TEST_F(UninstallTest, ARecordedWorkspaceElsewhereIsRemovedFromAnyFolder) {
  const fs::path project = dir_ / "project";
  fs::create_directories(project / ".quorvane" / "cache");
  receipt::record_workspace(project / ".quorvane");
  fs::create_directories(dir_ / "other");
  // The root is a third folder, so the workspace can be found only through the receipt. It is
  // printed with its full path here, not as the short ".quorvane/" used for the current folder.
  std::string out = uninstall({.yes = Yes::yes, .root = (dir_ / "other").string()});
  EXPECT_TRUE(has(out, "  \u2713 rm -r " + (project / ".quorvane").string() + "/")) << out;
  EXPECT_FALSE(fs::exists(project / ".quorvane"));
  // The claim must go with the folder, or a later run would plan it again.
  EXPECT_TRUE(receipt::owned_workspaces().empty());
}

// Without a package step, what a cmake --install put in place is named for the user, and kept.
TEST_F(UninstallTest, FilesACmakeInstallPutInPlaceAreNamedNotRemoved) {
  const fs::path prefix = dir_ / "prefix";
  for (const char* f : {"bin/quorvane", "bin/quorvane-uninstall", "share/doc/quorvane/README.md"})
    testutil::write_file(prefix / f, "x\n");
  // The install prefix is worked out from this path: the folder above bin/ is where the
  // documentation is looked for.
  const std::string program = (prefix / "bin" / "quorvane-uninstall").string();
  const std::string note = "    (leaving alone, installed by cmake --install: remove " +
                           (prefix / "bin" / "quorvane").string() + ", " + program + " and " +
                           (prefix / "share" / "doc" / "quorvane").string() + " yourself)";
  // The note must appear in a dry run and, below, in a real one.
  EXPECT_TRUE(has(uninstall({.program = program}), note));
  std::string out = uninstall({.yes = Yes::yes, .program = program});
  EXPECT_TRUE(has(out, note)) << out;
  EXPECT_TRUE(fs::exists(prefix / "bin" / "quorvane"));
  // A package step, or a program outside a bin/ folder (a build tree), says nothing of it.
  EXPECT_EQ(uninstall({.package_argv = {"pkg", "rm"}, .program = program}).find("cmake --install"),
            std::string::npos);
  EXPECT_EQ(uninstall({.program = (dir_ / "build" / "quorvane-uninstall").string()}).find("cmake --install"),
            std::string::npos);
}

TEST_F(UninstallTest, CommandLine) {
  ::testing::internal::CaptureStderr();
  // An unknown option is refused with 2 although --yes stands beside it.
  EXPECT_EQ(main({"--yes", "--bogus"}, {}), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unrecognized arguments: --bogus"),
            std::string::npos);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(main({"--version"}, {}), 0);
  // Calling rfind from position 0 can match only at the start, so the output must begin with the
  // program name.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("quorvane-uninstall ", 0), 0u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(main({"--help"}, {}), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("--remove-ollama"), std::string::npos);
  ::testing::internal::CaptureStdout();
  // No arguments is a valid call that ends with 0. Its text is captured just to keep it out of the
  // test log.
  EXPECT_EQ(main({}, {}), 0);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace quorvane::surfaces::uninstall
