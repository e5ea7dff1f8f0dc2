// Provisioning without a model server: the recipes, the tag rule, the status printer, ensuring the model
// against a scripted server and client, and the teardown plan.
#include "runtime/provision.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "runtime/models/modelfiles.hpp"
#include "runtime/receipt.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"
#include "util/utf8.hpp"

using namespace quorvane::runtime;
using namespace quorvane::runtime::provision;
using quorvane::testutil::EnvGuard;
using quorvane::testutil::read_file;
using quorvane::testutil::TempDir;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

const std::string OURS = "quorvane2.5-coder:7b";
const std::string BASE = "qwen2.5-coder:7b";

// ---- recipes ----

TEST(Recipes, TagsOfOurFamilyShareOneRecipeAndBase) {
  // Only the text before the first colon decides, and case matters: 7b:extra is still ours,
  // Quorvane is not. An unknown family gets a file name but no recipe text and no base.
  struct Case {
    std::string tag;
    bool ours;
    std::string file;
  } cases[] = {
      {"quorvane2.5-coder:7b", true, "quorvane2.5-coder.Modelfile"},
      {"quorvane2.5-coder", true, "quorvane2.5-coder.Modelfile"},
      {"quorvane2.5-coder:32b", true, "quorvane2.5-coder.Modelfile"},
      {"quorvane2.5-coder:7b:extra", true, "quorvane2.5-coder.Modelfile"},
      {"Quorvane2.5-Coder:7b", false, "Quorvane2.5-Coder.Modelfile"},
      {"qwen2.5-coder:7b", false, "qwen2.5-coder.Modelfile"},
      {"llama3", false, "llama3.Modelfile"},
      {"", false, ".Modelfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(modelfile_name(c.tag), c.file);
    EXPECT_EQ(has_bundled_modelfile(c.tag), c.ours);
    EXPECT_EQ(modelfile_text(c.tag).has_value(), c.ours);
    EXPECT_EQ(base_model(c.tag), c.ours ? std::optional<std::string>(BASE) : std::nullopt);
  }
}

TEST(Recipes, RecipeTextHasTheFixedLayout) {
  const std::string text = *modelfile_text(OURS);
  EXPECT_EQ(quorvane::util::char_count(models::SYSTEM), 483u);  // characters; the em dash is three bytes
  EXPECT_EQ(models::SYSTEM.find('\n'), std::string_view::npos);
  EXPECT_NE(models::SYSTEM.find("block \u2014 no prose"), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Eleven comment lines (0 to 10), then FROM, SYSTEM and PARAMETER, each after a blank line: 11 +
  // 3 * 2 = 17. ASSERT stops here, because the indexes below would run out of range on a shorter
  // text.
  ASSERT_EQ(lines.size(), 17u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(lines[i].rfind('#', 0), 0u) << i;
  EXPECT_EQ(lines[1], "#");
  EXPECT_EQ(lines[8], "#");
  EXPECT_EQ(lines[2], "# PROVENANCE (Apache-2.0 attribution \u2014 do not remove):");
  EXPECT_NE(lines[3].find("qwen2.5-coder:7b"), std::string::npos);
  EXPECT_NE(lines[3].find("Qwen2.5-Coder"), std::string::npos);
  EXPECT_NE(lines[3].find("Apache-2.0"), std::string::npos);
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12], "FROM qwen2.5-coder:7b");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], "SYSTEM \"\"\"" + std::string(models::SYSTEM) + "\"\"\"");
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[16], "PARAMETER temperature 0.2");
  // getline drops the final newline without a trace, so it needs its own check.
  EXPECT_EQ(text.back(), '\n');
}

TEST(Recipes, BundledFileLivesOnlyForItsScope) {
  TempDir tmp("qv-recipe-");
  // Sends temporary files into a new directory, so the emptiness check at the end proves that
  // nothing was left behind.
  EnvGuard tmpdir("TMPDIR", tmp.str().c_str());
  fs::path seen;
  {
    auto recipe = bundled_modelfile("quorvane2.5-coder:14b");
    ASSERT_TRUE(recipe.path());
    seen = *recipe.path();
    EXPECT_EQ(seen.filename(), "quorvane2.5-coder.Modelfile");
    // The file sits in its own directory under TMPDIR, which is why the later checks look for the
    // parent and not just the file.
    EXPECT_EQ(seen.parent_path().parent_path(), tmp.path());
    EXPECT_EQ(seen.parent_path().filename().string().rfind("quorvane-modelfile-", 0), 0u);
    EXPECT_EQ(read_file(seen), *modelfile_text(OURS));
  }
  EXPECT_FALSE(fs::exists(seen.parent_path()));
  try {
    auto recipe = bundled_modelfile(OURS);
    seen = *recipe.path();
    // Leaves the scope by unwinding, so cleanup has to come from the destructor and not from a
    // call at the end of the normal path.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(seen.parent_path()));
  auto none = bundled_modelfile("llama3");
  EXPECT_FALSE(none.path());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Recipes, UnwritableTemporaryDirectoryRaises) {
  EnvGuard tmpdir("TMPDIR", "/nonexistent/qv-nowhere");
  // A directory that cannot be made is an exception, not an empty path, which would read as a tag
  // without a recipe.
  EXPECT_THROW(bundled_modelfile(OURS), quorvane::OSError);
}

TEST(Tags, OnlyPlainTagsReachTheClient) {
  for (const char* ok : {"llama3", "qwen2.5-coder:7b", "9b", "hf.co/org/model:Q4"})
    EXPECT_TRUE(valid_model_tag(ok)) << ok;
  // A leading dash would be read by the client as an option. Blanks and control characters are
  // refused too, 0x7f (DEL) among them, and so is a colon with no name before it.
  for (const char* bad : {"", "-x", "--insecure", ":7b", " llama", "lla ma", "llama\t", "a\nb", "a\x7f"})
    EXPECT_FALSE(valid_model_tag(bad)) << bad;
}

TEST(Emit, PlainPrinterJoinsTheHint) {
  std::ostringstream out;
  // Points std::cout at the local buffer. The old one must be put back before out is destroyed, or
  // later output would go through a dangling pointer.
  auto* old = std::cout.rdbuf(out.rdbuf());
  plain_emit("x");
  plain_emit("x", Tone::warn, "y");
  plain_emit("z", Tone::ok);
  std::cout.rdbuf(old);
  EXPECT_EQ(out.str(), "x\nx \u2014 y\nz\n");
}

TEST(Run, StatusAndUnstartableProgram) {
  EXPECT_TRUE(run({"true"}));
  EXPECT_FALSE(run({"sh", "-c", "exit 3"}));
  // A program that cannot be started gives false like a nonzero exit, without an exception,
  // whether it is named by path or looked up on PATH.
  EXPECT_FALSE(run({"/nonexistent/qv-program"}));
  EXPECT_FALSE(run({"qv-no-such-program-anywhere"}));
}

// Standard input from /dev/null for a scope: the tests must see "no terminal" even when run from one.
class NoTerminal {
 public:
  // The original descriptor is duplicated first, since dup2 in the body closes descriptor 0 as it
  // replaces it.
  NoTerminal() : saved_(::dup(0)) {
    int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 0);
    ::close(fd);
  }
  ~NoTerminal() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Confirm, NoTerminalIsARefusalWithoutAPrompt) {
  NoTerminal guard;
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  EXPECT_FALSE(confirm("  Proceed? [y/N] "));
  std::cout.rdbuf(old);
  EXPECT_EQ(out.str(), "");
}

// ---- a scripted server and client ----

struct Line {
  std::string msg;
  Tone tone;
  std::string hint;
};

// A fake machine with state. The runner adds what it pulls or creates to listed, and the probe
// reads listed, so a successful command changes the next probe as it would on a real server. The
// functions it hands out hold this, so the object must outlive them; assigning World{} resets it
// in place and keeps that pointer good.
class World {
 public:
  bool up = true;
  // Independent of up: a server can answer while no client is on PATH.
  bool client = true;
  std::set<std::string> listed;  // what the configured server lists
  std::set<std::string> fail;    // verbs ("pull", "create") that exit 1
  bool fills_configured = true;  // the client's server is the configured one
  std::vector<Argv> ran;
  std::vector<std::string> probes;
  std::vector<Line> lines;
  int downloads = 0;
  // The recipe file is gone once provisioning returns, so its text is saved while the create
  // command runs.
  std::string recipe_seen;

  Machine machine() {
    Machine s;
    s.probe = [this](const std::string&, const std::string& model, double) {
      probes.push_back(model);
      return OllamaStatus{up, up && listed.count(model) > 0};
    };
    s.which = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "ollama" && client) return "/fake/bin/ollama";
      return std::nullopt;
    };
    s.runner = [this](const Argv& argv) {
      // Recorded before the failure check, so ran also holds commands that exit 1.
      ran.push_back(argv);
      if (argv.size() >= 3 && argv[0] == "ollama") {
        if (fail.count(argv[1])) return 1;
        // The expected form is ollama, create, the tag, -f, the file, which puts the file at index
        // 4; at() throws if there are fewer arguments.
        if (argv[1] == "create") recipe_seen = read_file(argv.at(4));
        // For both verbs argv[2] is the tag. With the flag off the command still exits 0 but
        // nothing appears on the configured server.
        if (fills_configured) listed.insert(argv[2]);
      }
      return 0;
    };
    s.sleeper = [](std::chrono::milliseconds) {};
    s.download = [this](const std::string&, const std::string&) {
      ++downloads;
      return false;
    };
    return s;
  }
  Emit emit() {
    return [this](const std::string& m, Tone t, const std::string& h) { lines.push_back({m, t, h}); };
  }
  std::vector<std::string> msgs() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.msg);
    return out;
  }
};

class EnsureTest : public ::testing::Test {
 protected:
  // Declared before state_, which takes its path. Members are destroyed in reverse, so the
  // variable is restored before the directory goes. Receipts land in this directory, and each test
  // gets a new fixture and so starts with none.
  TempDir tmp_{"qv-ensure-"};
  EnvGuard state_{"XDG_STATE_HOME", tmp_.str().c_str()};
  World w_;

  Provisioned ensure(const std::string& tag, Pull pull = Pull::no,
                     InstallServer install = InstallServer::no) {
    NoTerminal no_tty;
    return ensure_local_model("http://127.0.0.1:11434", tag,
                              {.pull = pull, .install = install, .emit = w_.emit(), .machine = w_.machine()});
  }
};

const std::string READY_OURS = "  \u2713 local model ready: " + OURS + "  (from " + BASE + ")";
const std::string BUILDING = "  building " + OURS + " from " + BASE + " \u2026 (re-tag, no extra download)";
const std::string PULLING_BASE = "  pulling " + BASE + " \u2026 (this can take a while)";

TEST_F(EnsureTest, FreshMachineWithPullPullsTheBaseOnceAndBuilds) {
  auto r = ensure(OURS, Pull::yes);
  EXPECT_EQ(r, (Provisioned{OURS, true, true}));
  EXPECT_EQ(w_.msgs(), (std::vector<std::string>{PULLING_BASE, BUILDING, READY_OURS}));
  EXPECT_EQ(w_.lines.back().tone, Tone::ok);
  ASSERT_EQ(w_.ran.size(), 2u);
  EXPECT_EQ(w_.ran[0], (Argv{"ollama", "pull", BASE}));
  ASSERT_EQ(w_.ran[1].size(), 5u);
  // The fifth argument is a temporary path that differs from run to run, so only the first four
  // are compared.
  EXPECT_EQ(Argv(w_.ran[1].begin(), w_.ran[1].begin() + 4), (Argv{"ollama", "create", OURS, "-f"}));
  EXPECT_EQ(w_.recipe_seen, *modelfile_text(OURS));
  EXPECT_FALSE(fs::exists(w_.ran[1][4]));
  // Is OURS there, is BASE there, is BASE there after the pull, is OURS there after the build.
  // Success is read back from the server, not taken from the exit code.
  EXPECT_EQ(w_.probes, (std::vector<std::string>{OURS, BASE, BASE, OURS}));
  EXPECT_EQ(receipt::owned_models(), (std::vector<std::string>{OURS, BASE}));
  EXPECT_EQ(receipt::load()["models"][OURS]["base"], BASE);
}

TEST_F(EnsureTest, PresentModelIsOneProbeAndOneLine) {
  for (const std::string& tag : {OURS, std::string("llama3")}) {
    w_ = World{};
    w_.listed = {tag};
    EXPECT_EQ(ensure(tag, Pull::yes), (Provisioned{tag, true, false}));
    EXPECT_EQ(w_.msgs(), std::vector<std::string>{"  \u2713 local model ready: " + tag});
    EXPECT_EQ(w_.probes.size(), 1u);
    EXPECT_TRUE(w_.ran.empty());
  }
  // A model that was there beforehand is not recorded as ours to remove.
  EXPECT_TRUE(receipt::load().empty());
}

TEST_F(EnsureTest, BasePresentBuildsWithoutPull) {
  // Building needs no download, so it goes ahead although ensure defaults to Pull::no.
  w_.listed = {BASE};
  EXPECT_EQ(ensure(OURS), (Provisioned{OURS, true, true}));
  EXPECT_EQ(w_.msgs(), (std::vector<std::string>{BUILDING, READY_OURS}));
  EXPECT_EQ(receipt::owned_models(), std::vector<std::string>{OURS});
}

TEST_F(EnsureTest, OtherSizeOfOurFamilyUsesTheSameRecipeAndBase) {
  w_.listed = {BASE};
  EXPECT_EQ(ensure("quorvane2.5-coder:14b"), (Provisioned{"quorvane2.5-coder:14b", true, true}));
  EXPECT_EQ(w_.recipe_seen, *modelfile_text(OURS));
}

TEST_F(EnsureTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::string tag;
    bool up, client;
    std::set<std::string> listed, fail;
    Pull pull;
    Provisioned expected;
    std::vector<std::string> msgs;
    std::vector<Argv> ran;
    std::vector<std::string> owned;
  };
  const std::string down_client = "  ! Ollama is installed but its daemon isn't answering";
  const std::vector<std::string> not_detected = {
      "  ! Ollama not detected \u2014 needed for --model local",
      "      install:   " + install_command().first,
      "      re-run:    quorvane init --pull   (add --install-ollama to do both)",
      "      or skip:   quorvane optimize <file> --offline   (no model needed)"};
  // expected holds the tag to configure, whether it is ready, and whether it was built. When OURS
  // cannot be had the answer falls back to BASE, ready only if BASE is listed; another tag is kept
  // as it is. With the pull done and the create failed, the result is BASE, ready, not built, and
  // BASE stays in the receipt.
  const Case cases[] = {
      {"down, client on PATH",
       OURS,
       false,
       true,
       {},
       {},
       Pull::yes,
       {BASE, false, false},
       {down_client},
       {},
       {}},
      {"down, client on PATH, not ours",
       "llama3",
       false,
       true,
       {},
       {},
       Pull::yes,
       {"llama3", false, false},
       {down_client},
       {},
       {}},
      {"down, no client", OURS, false, false, {}, {}, Pull::yes, {BASE, false, false}, not_detected, {}, {}},
      {"not ours, no pull",
       "llama3",
       true,
       true,
       {},
       {},
       Pull::no,
       {"llama3", false, false},
       {"  ! model 'llama3' not pulled"},
       {},
       {}},
      {"not ours, no client",
       "llama3",
       true,
       false,
       {},
       {},
       Pull::yes,
       {"llama3", false, false},
       {"  ! model 'llama3' not pulled",
        "  (ollama CLI not on PATH \u2014 pull it yourself, or use --model frontier)"},
       {},
       {}},
      {"not ours, pulled",
       "llama3",
       true,
       true,
       {},
       {},
       Pull::yes,
       {"llama3", true, false},
       {"  ! model 'llama3' not pulled", "  pulling llama3 \u2026 (this can take a while)",
        "  \u2713 local model ready: llama3"},
       {{"ollama", "pull", "llama3"}},
       {"llama3"}},
      {"not ours, pull failed",
       "llama3",
       true,
       true,
       {},
       {"pull"},
       Pull::yes,
       {"llama3", false, false},
       {"  ! model 'llama3' not pulled", "  pulling llama3 \u2026 (this can take a while)",
        "  ! pull failed for 'llama3'"},
       {{"ollama", "pull", "llama3"}},
       {}},
      {"ours, no client, base there",
       OURS,
       true,
       false,
       {BASE},
       {},
       Pull::yes,
       {BASE, true, false},
       {"  ! ollama CLI not on PATH \u2014 can't build " + OURS},
       {},
       {}},
      {"ours, no client, no base",
       OURS,
       true,
       false,
       {},
       {},
       Pull::yes,
       {BASE, false, false},
       {"  ! ollama CLI not on PATH \u2014 can't build " + OURS},
       {},
       {}},
      {"ours, no base, no pull",
       OURS,
       true,
       true,
       {},
       {},
       Pull::no,
       {BASE, false, false},
       {"  ! base model '" + BASE + "' not pulled \u2014 " + OURS + " not built yet"},
       {},
       {}},
      {"ours, base pull failed",
       OURS,
       true,
       true,
       {},
       {"pull"},
       Pull::yes,
       {BASE, false, false},
       {PULLING_BASE, "  ! pull failed for '" + BASE + "' \u2014 leaving the base tag configured"},
       {{"ollama", "pull", BASE}},
       {}},
      {"ours, base pulled, build failed",
       OURS,
       true,
       true,
       {},
       {"create"},
       Pull::yes,
       {BASE, true, false},
       {PULLING_BASE, BUILDING,
        "  ! `ollama create " + OURS + "` failed \u2014 falling back to '" + BASE + "'"},
       {{"ollama", "pull", BASE}, {"ollama", "create", OURS, "-f"}},
       {BASE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture and so one state directory; without this, a model recorded by one
    // row would show up in the next row's owned list.
    receipt::forget();
    w_ = World{};
    w_.up = c.up;
    w_.client = c.client;
    w_.listed = c.listed;
    w_.fail = c.fail;
    EXPECT_EQ(ensure(c.tag, c.pull), c.expected);
    EXPECT_EQ(w_.msgs(), c.msgs);
    ASSERT_EQ(w_.ran.size(), c.ran.size());
    // Each expected command is compared as a prefix, because the create command ends in a
    // temporary path.
    for (std::size_t i = 0; i < c.ran.size(); ++i)
      EXPECT_EQ(Argv(w_.ran[i].begin(), w_.ran[i].begin() + c.ran[i].size()), c.ran[i]);
    EXPECT_EQ(receipt::owned_models(), c.owned);
    EXPECT_LE(w_.probes.size(), 4u);
    EXPECT_EQ(w_.downloads, 0);
  }
}

TEST_F(EnsureTest, WarningsCarryTheirToneAndHint) {
  w_.up = false;
  ensure("llama3");
  ASSERT_EQ(w_.lines.size(), 1u);
  EXPECT_EQ(w_.lines[0].tone, Tone::warn);
  EXPECT_EQ(w_.lines[0].hint, "start it with `ollama serve`, then re-run `quorvane init --pull`");
  w_ = World{};
  // The server is up again here and Pull::no is the default, so the hint gives the command to run
  // by hand.
  ensure("llama3");
  EXPECT_EQ(w_.lines[0].hint, "run: ollama pull llama3");
  w_ = World{};
  w_.client = false;
  ensure(OURS);
  EXPECT_EQ(w_.lines[0].hint, "using the base model '" + BASE + "' instead");
}

TEST_F(EnsureTest, InstallWithoutTerminalFallsBackToAdvice) {
  w_.up = false;
  w_.client = false;
  // Both permissions are given, yet the install also asks at the terminal. With none there it is
  // skipped, and the run goes on to the usual advice.
  auto r = ensure(OURS, Pull::yes, InstallServer::yes);
  EXPECT_EQ(r, (Provisioned{BASE, false, false}));
  auto m = w_.msgs();
  ASSERT_GE(m.size(), 7u);
  EXPECT_EQ(
      m[0],
      "  Ollama is missing. About to run (this needs sudo and installs a service that starts at boot):");
  EXPECT_EQ(m[1], "      " + install_command().first);
  EXPECT_EQ(m[2].rfind("  skipped", 0), 0u);
  EXPECT_EQ(m[3], "  ! Ollama not detected \u2014 needed for --model local");
  EXPECT_EQ(w_.downloads, 0);
  EXPECT_TRUE(w_.ran.empty());
  EXPECT_FALSE(receipt::owns_ollama());
}

TEST_F(EnsureTest, ClientFillingAnotherServerIsNotReady) {
  w_.fills_configured = false;
  EXPECT_EQ(ensure("llama3", Pull::yes), (Provisioned{"llama3", false, false}));
  // The pull did succeed, so the model is recorded even though the configured server does not list
  // it.
  EXPECT_EQ(receipt::owned_models(), std::vector<std::string>{"llama3"});
  w_ = World{};
  w_.fills_configured = false;
  // Clears llama3 from the receipt, which would otherwise appear in the last check.
  receipt::forget();
  // Built but not ready: the two flags are separate, and the configured tag stays OURS because the
  // build itself worked.
  EXPECT_EQ(ensure(OURS, Pull::yes), (Provisioned{OURS, false, true}));
  EXPECT_EQ(w_.lines.back().tone, Tone::warn);
  EXPECT_EQ(receipt::owned_models(), (std::vector<std::string>{OURS, BASE}));
}

TEST_F(EnsureTest, TagThatReadsAsAnOptionRunsNothing) {
  for (const char* tag : {"-x", "--insecure", "a b", ""}) {
    w_ = World{};
    EXPECT_EQ(ensure(tag, Pull::yes), (Provisioned{tag, false, false}));
    EXPECT_TRUE(w_.ran.empty());
    EXPECT_TRUE(w_.probes.empty());
    ASSERT_EQ(w_.lines.size(), 1u);
    EXPECT_EQ(w_.lines[0].tone, Tone::warn);
  }
}

// ---- teardown plan ----

TEST(Teardown, CommandsCoverOnlyWhatTheInstallerAdded) {
  TempDir tmp("qv-teardown-");
  // Has to be a real file with an absolute path: the rows with a relative path and with a
  // directory get no remove command for the executable.
  const std::string exe = (tmp.path() / "ollama").string();
  quorvane::testutil::write_file(exe, "#!/bin/sh\n");
  // The order matters: the service stops before its unit file goes, systemd rereads its units
  // after that, and the user is removed before the group. The -- keeps a path from being read as
  // an option.
  const Argv stop{"sudo", "systemctl", "stop", "ollama"}, disable{"sudo", "systemctl", "disable", "ollama"},
      unit{"sudo", "rm", "-f", "--", "/etc/systemd/system/ollama.service"},
      reload{"sudo", "systemctl", "daemon-reload"}, rm_exe{"sudo", "rm", "-f", "--", exe},
      userdel{"sudo", "userdel", "ollama"}, groupdel{"sudo", "groupdel", "ollama"};
  // unit_existed drops four commands at once (stop, disable, remove, reload), while the user and
  // group flags drop one each.
  struct Case {
    const char* name;
    receipt::OllamaInstall rec;
    std::vector<Argv> expected;
  } cases[] = {
      {"all added", {.executable = exe}, {stop, disable, unit, reload, rm_exe, userdel, groupdel}},
      {"user was there",
       {.executable = exe, .user_existed = true},
       {stop, disable, unit, reload, rm_exe, groupdel}},
      {"unit and group were there",
       {.executable = exe, .group_existed = true, .unit_existed = true},
       {rm_exe, userdel}},
      {"no executable recorded", {}, {stop, disable, unit, reload, userdel, groupdel}},
      {"relative executable", {.executable = "bin/ollama"}, {stop, disable, unit, reload, userdel, groupdel}},
      {"executable is a directory",
       {.executable = tmp.str()},
       {stop, disable, unit, reload, userdel, groupdel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uninstall_commands(c.rec), c.expected);
  }
}

TEST(Teardown, PlanOnlyShowsAndRunsNothing) {
  std::vector<Line> lines;
  int ran = 0;
  Machine s;
  // The comma counts the call and then returns 0, so a command that did run would look successful
  // and only ran would tell.
  s.runner = [&](const Argv&) { return ++ran, 0; };
  receipt::OllamaInstall rec{.executable = "/opt/my dir/ollama"};
  Emit emit = [&](const std::string& m, Tone t, const std::string& h) { lines.push_back({m, t, h}); };
  EXPECT_FALSE(uninstall_ollama(rec, {.emit = emit, .machine = s}));
  // A heading, the six commands that do not depend on the executable, and the closing note make
  // eight; a remove command for an existing executable would add a ninth.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines.front().msg, "  Ollama was installed by QUORVANE. Removing it runs (needs sudo):");
  EXPECT_EQ(lines[1].msg, "      sudo systemctl stop ollama");
  EXPECT_EQ(lines[3].msg, "      sudo rm -f -- /etc/systemd/system/ollama.service");
  EXPECT_EQ(lines.back().msg,
            "      (the model store is left in place \u2014 delete /usr/share/ollama yourself to reclaim the "
            "disk)");
  EXPECT_EQ(ran, 0);

  lines.clear();
  NoTerminal no_tty;
  // Execution is asked for here, but there is no terminal to confirm at, so it ends as a refusal.
  EXPECT_FALSE(uninstall_ollama(rec, {.emit = emit, .execute = Execute::yes, .machine = s}));
  EXPECT_EQ(lines.back().msg, "  skipped \u2014 Ollama left installed");
  EXPECT_EQ(ran, 0);
}

TEST(Install, HttpAddressIsRefusedBeforeAnything) {
  TempDir tmp("qv-install-");
  EnvGuard state("XDG_STATE_HOME", tmp.str().c_str());
  int downloads = 0;
  Machine s;
  s.installer_url = "http://example.invalid/install.sh";
  // Returns true, so an attempt to download would be counted and not mistaken for a refusal caused
  // by a failed download.
  s.download = [&](const std::string&, const std::string&) { return ++downloads, true; };
  std::vector<Line> lines;
  EXPECT_FALSE(
      install_ollama("http://127.0.0.1:1", {.emit =
                                                [&](const std::string& m, Tone t, const std::string& h) {
                                                  lines.push_back({m, t, h});
                                                },
                                            .machine = s}));
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(lines.back().tone, Tone::warn);
  EXPECT_FALSE(receipt::owns_ollama());
}

}  // namespace
