// The setup commands with their probes, provisioning and the demo's run faked: the environment table, init's
// checklist, model-pointer follow-ups and receipt claims, and the demo's frame and prerequisite check.
#include "surfaces/cli/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/progress.hpp"
#include "engine/workspace.hpp"
#include "examples/demo_source.hpp"
#include "runtime/receipt.hpp"
#include "support/home_fixture.hpp"
#include "surfaces/cli/setup_internal.hpp"
#include "surfaces_support.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;
namespace provision = runtime::provision;
namespace receipt = runtime::receipt;
using help::Color;
using testutil::ColorScope;

// Everything written to std::cout while alive.
class CoutCapture {
 public:
  // The members are initialized in declaration order, so buf_ exists before its buffer is handed
  // to std::cout here. rdbuf() returns the buffer it replaces, and old_ keeps that for the
  // destructor; declaring old_ before buf_ would use a stream that is not built yet.
  CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // The destructor body runs before buf_ is destroyed, so std::cout never points at a dead buffer.
  // It also runs when an ASSERT or an exception leaves the test early, and nested captures unwind
  // in reverse order.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  // A copy would put the same saved buffer back a second time, possibly in the middle of a later
  // capture.
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  // Reading does not clear the buffer: each call returns everything written since the capture
  // began.
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

// ---- the environment check ----

// A machine where every probe answers, as the test chooses.
struct Machine {
  // Every tool defaults to present, so `{}` is a complete machine and a test names only what it
  // takes away, as in `{.gxx = false}`. Designated initializers must follow declaration order, so
  // reordering these fields breaks the callers that name several of them.
  bool clang = true;
  bool gxx = true;
  bool sanitizers = true;
  bool libclang = true;
  bool bwrap = true;
  bool systemd = true;
  bool ccache = true;
  bool mold = true;
  bool pids = true;
  bool probe_throws = false;  // the sanitizer probe cannot start its compiler
};

// Each probe holds its own copy of the machine, so a temporary such as `{}` may be passed. The
// call list is only borrowed: it must outlive the returned probes, and a null pointer turns
// recording off.
SetupProbes seams_for(const Machine& m, std::vector<std::string>* calls = nullptr) {
  auto note = [calls](std::string what) {
    if (calls) calls->push_back(std::move(what));
  };
  // The optimize member is not set here; the demo tests assign it on the returned object before
  // they call demo().
  return {
      .which = [m, note](const std::string& name) -> std::optional<std::string> {
        // The call is noted before the answer is chosen, so a lookup that finds nothing still
        // shows up in the recorded order.
        note("which " + name);
        if (name == "clang++" && m.clang) return "/usr/bin/clang++";
        if (name == "g++" && m.gxx) return "/usr/bin/g++";
        return std::nullopt;
      },
      .has_libclang =
          [m, note] {
            note("libclang");
            return m.libclang;
          },
      .sanitizer_toolchain = [m, note]() -> std::optional<std::string> {
        note("sanitizers");
        // This throws instead of returning nullopt, which lets a test tell "no working toolchain"
        // from "the probe itself failed"; the table must show the same missing row for both.
        if (m.probe_throws) throw OSError("cannot start 'clang++'", ENOENT);
        if (m.sanitizers) return "clang++ -std=c++20";
        return std::nullopt;
      },
      .isolation_available =
          [m, note] {
            note("isolation");
            return m.bwrap;
          },
      .memory_cap_available =
          [m, note] {
            note("memory cap");
            return m.systemd;
          },
      .process_bound = [m]() -> std::optional<std::string> {
        // Unlike the other probes this one records nothing, so expected call lists have no entry
        // for the process cap row.
        if (m.pids) return "256 tasks (pids cgroup)";
        return std::nullopt;
      },
      .ccache_prefix =
          [m, note] {
            note("ccache");
            // An empty list stands for "not there". The same convention in the linker probe below
            // leads to a different row: ccache is reported as missing, the linker as `default ld`.
            return m.ccache ? std::vector<std::string>{"ccache"} : std::vector<std::string>{};
          },
      .fast_linker =
          [m, note](const std::string& cxx) {
            // The compiler name is part of the note so that a test can see which compiler the
            // linker was asked for.
            note("linker " + cxx);
            return m.mold ? std::vector<std::string>{"-fuse-ld=mold"} : std::vector<std::string>{};
          },
  };
}

// Runs the check once with the styling fixed and the output captured, and returns the exit code
// with the text. The text is copied into the result before the capture and the colour scope end.
std::pair<int, std::string> check(const Machine& m, Color color = Color::off,
                                  SetupOutput output = SetupOutput::human) {
  ColorScope scope(color);
  CoutCapture out;
  int rc = verify_setup(output, {}, seams_for(m));
  return {rc, out.text()};
}

TEST(VerifySetup, EveryToolPresentPrintsTheTableInOrderAndExitsZero) {
  auto [rc, out] = check({});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "toolchain:\n"
            "  \u2713 clang++                /usr/bin/clang++\n"
            "  \u2713 g++                    /usr/bin/g++\n"
            "  \u2713 sanitizers (Rung 3)    clang++ -std=c++20\n"
            "  \u2713 libclang               ok\n"
            "  \u2713 sandbox isolation      bwrap (no-net, ro-fs)\n"
            "  \u2713 sandbox memory cap     cgroup (systemd-run)\n"
            "  \u2713 sandbox process cap    256 tasks (pids cgroup)\n"
            "  \u2713 ccache                 ccache\n"
            "  \u2713 fast linker            -fuse-ld=mold\n");
}

TEST(VerifySetup, OptionalToolsMissingKeepZeroAndTheLinkerFallsBackToTheDefault) {
  // The two sandbox limits fall back separately. Without systemd the memory cap row keeps its
  // check mark and names RLIMIT_AS instead, while the process cap has no substitute and becomes a
  // missing row. Neither changes the exit code.
  auto [rc, out] = check({.bwrap = false, .systemd = false, .ccache = false, .mold = false, .pids = false});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "toolchain:\n"
            "  \u2713 clang++                /usr/bin/clang++\n"
            "  \u2713 g++                    /usr/bin/g++\n"
            "  \u2713 sanitizers (Rung 3)    clang++ -std=c++20\n"
            "  \u2713 libclang               ok\n"
            "  \u2717 sandbox isolation      MISSING (Debian package bubblewrap)\n"
            "  \u2713 sandbox memory cap     RLIMIT_AS (sanitizer runs: their RSS limit)\n"
            "  \u2717 sandbox process cap    MISSING (Debian package systemd)\n"
            "  \u2717 ccache                 MISSING (Debian package ccache)\n"
            "  \u2713 fast linker            default ld\n");
}

TEST(VerifySetup, ColourStylesTheHeadingAndMarksOnly) {
  // Two rows are missing, but only g++ is required, so it alone accounts for the exit code 2; a
  // missing ccache by itself leaves it at 0.
  auto [rc, out] = check({.gxx = false, .ccache = false}, Color::on);
  EXPECT_EQ(rc, 2);
  // Each reset follows directly after the heading word or the mark, so the tool names, padding and
  // details are the same characters as in the uncoloured table.
  EXPECT_EQ(out,
            "\x1b[1mtoolchain\x1b[0m:\n"
            "  \x1b[32m\u2713\x1b[0m clang++                /usr/bin/clang++\n"
            "  \x1b[31m\u2717\x1b[0m g++                    MISSING (Debian package g++)\n"
            "  \x1b[32m\u2713\x1b[0m sanitizers (Rung 3)    clang++ -std=c++20\n"
            "  \x1b[32m\u2713\x1b[0m libclang               ok\n"
            "  \x1b[32m\u2713\x1b[0m sandbox isolation      bwrap (no-net, ro-fs)\n"
            "  \x1b[32m\u2713\x1b[0m sandbox memory cap     cgroup (systemd-run)\n"
            "  \x1b[32m\u2713\x1b[0m sandbox process cap    256 tasks (pids cgroup)\n"
            "  \x1b[31m\u2717\x1b[0m ccache                 MISSING (Debian package ccache)\n"
            "  \x1b[32m\u2713\x1b[0m fast linker            -fuse-ld=mold\n");
}

// Takes away one required tool at a time, so each case shows that a single missing required row is
// enough for exit code 2.
TEST(VerifySetup, AnyMissingRequiredRowExitsTwo) {
  struct Case {
    const char* name;
    Machine machine;
    const char* missing_line;
  };
  const Case cases[] = {
      {"no clang++", {.clang = false}, "  \u2717 clang++                MISSING (Debian package clang)\n"},
      {"no g++", {.gxx = false}, "  \u2717 g++                    MISSING (Debian package g++)\n"},
      {"no sanitizers",
       {.sanitizers = false},
       "  \u2717 sanitizers (Rung 3)    MISSING (Debian package libclang-rt-14-dev)\n"},
      {"no libclang",
       {.libclang = false},
       "  \u2717 libclang               MISSING (Debian package libclang1-14)\n"},
      // A probe that cannot start its compiler is a missing row, not the end of the check.
      {"probe cannot start",
       {.probe_throws = true},
       "  \u2717 sanitizers (Rung 3)    MISSING (Debian package libclang-rt-14-dev)\n"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = check(c.machine);
    EXPECT_EQ(rc, 2) << c.name;
    EXPECT_NE(out.find(c.missing_line), std::string::npos) << c.name << "\n" << out;
    // The check reports and goes on: every row is still printed, nothing follows the last one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10) << c.name;
    // The ten newlines counted above are the heading plus nine rows. The linker row stays the same
    // even without clang++, because the fake linker probe answers alike for whichever compiler it
    // is given.
    EXPECT_TRUE(out.ends_with("-fuse-ld=mold\n")) << c.name;
  }
}

TEST(VerifySetup, ProbesTheSanitizersFirstThenEachRowOnceInOrder) {
  std::vector<std::string> calls;
  CoutCapture out;
  // The return value is not checked here because only the order of the calls matters; the capture
  // keeps the table out of the test's own output.
  verify_setup(SetupOutput::human, {}, seams_for({}, &calls));
  // The sanitizer probe runs first although its row is printed third. The nine rows give eight
  // entries, since the faked process cap probe leaves no note.
  EXPECT_EQ(calls, (std::vector<std::string>{"sanitizers", "which clang++", "which g++", "libclang",
                                             "isolation", "memory cap", "ccache", "linker clang++"}));
}

// Without clang++ the builds use g++, so the fast linker is asked for g++.
TEST(VerifySetup, WithoutClangTheLinkerIsProbedForGxx) {
  std::vector<std::string> calls;
  CoutCapture out;
  // The missing required tool decides the exit code but does not stop the check, so the linker
  // probe is still the last call recorded.
  EXPECT_EQ(verify_setup(SetupOutput::human, {}, seams_for({.clang = false}, &calls)), 2);
  EXPECT_EQ(calls.back(), "linker g++");
}

// --json gives the same rows as one object: what was found, whether it is required, and the package of each
// missing tool.
TEST(VerifySetup, JsonGivesEveryRowWithThePackageOfWhatIsMissing) {
  // Colour is switched on deliberately: the JSON form has to ignore it, which the search for an
  // escape character further down confirms.
  auto [rc, out] = check({.gxx = false, .ccache = false}, Color::on, SetupOutput::json);
  EXPECT_EQ(rc, 2);
  // The whole output is parsed, so a heading or any other text around the object would make the
  // parse throw and fail the test.
  const auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["ok"], false);
  // An ASSERT rather than an EXPECT, because the indexing below reads elements of a const array
  // and needs them to exist.
  ASSERT_EQ(j["toolchain"].size(), 9u);
  // ordered_json keeps its keys in insertion order and compares them in that order, so this checks
  // the order of the fields as well as their values.
  EXPECT_EQ(
      j["toolchain"][0],
      (nlohmann::ordered_json{
          {"tool", "clang++"}, {"found", "/usr/bin/clang++"}, {"required", true}, {"package", nullptr}}));
  EXPECT_EQ(
      j["toolchain"][1],
      (nlohmann::ordered_json{{"tool", "g++"}, {"found", nullptr}, {"required", true}, {"package", "g++"}}));
  // Index 7 is the ccache row, counting from zero. An optional tool that is missing still names
  // its package; `required` tells a reader that it did not cause `ok` to be false.
  EXPECT_EQ(j["toolchain"][7]["package"], "ccache");
  EXPECT_EQ(j["toolchain"][7]["required"], false);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);  // no styling in JSON
  auto [all_rc, all] = check({}, Color::off, SetupOutput::json);
  EXPECT_EQ(all_rc, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(all)["ok"], true);
}

// This calls the real probe, not a fake, so the test passes only on a machine where libclang can
// be loaded.
TEST(VerifySetup, TheParserLibraryLoadsHere) { EXPECT_TRUE(has_libclang()); }

// ---- the status-line printer ----

TEST(ProvEmit, ColoursTheMessageByToneAndNeverTheHint) {
  struct Case {
    provision::Tone tone;
    const char* hint;
    Color color;
    const char* expected;
  };
  // With colour on, the plain tone gets no escapes at all, and for the other tones the reset comes
  // before the dash that introduces the hint. An empty hint drops the dash too. With colour off,
  // even a warning is bare text.
  const Case cases[] = {
      {provision::Tone::plain, "", Color::on, "  pulling x\n"},
      {provision::Tone::ok, "", Color::on, "\x1b[32m  pulling x\x1b[0m\n"},
      {provision::Tone::warn, "run: it", Color::on, "\x1b[33m  pulling x\x1b[0m \u2014 run: it\n"},
      {provision::Tone::plain, "run: it", Color::on, "  pulling x \u2014 run: it\n"},
      {provision::Tone::warn, "run: it", Color::off, "  pulling x \u2014 run: it\n"},
  };
  for (const auto& c : cases) {
    // Both guards live for one iteration, so each case starts with its own colour setting and an
    // empty capture.
    ColorScope scope(c.color);
    CoutCapture out;
    detail::prov_emit("  pulling x", c.tone, c.hint);
    EXPECT_EQ(out.text(), c.expected);
  }
}

// ---- init ----

constexpr const char* TAG = "quorvane2.5-coder:7b";  // the configured default, one of our own recipes
// The model init settles for when the server lists it but not TAG.
constexpr const char* BASE = "qwen2.5-coder:7b";

// Runs init in a scratch home against a fake model server. A test sets reachable_ and served_,
// calls init(), and then inspects the returned text and the files below dir_.
class InitTest : public testutil::ScratchHomeTest {
 protected:
  void SetUp() override {
    ScratchHomeTest::SetUp();
    // The base SetUp must come first because dir_ is used here. Pointing XDG_STATE_HOME into the
    // scratch directory keeps the state of one test away from the user's own and from other tests.
    state_.emplace("XDG_STATE_HOME", (dir_ / "state").c_str());
    install_seams();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the variable's guard ends before the scratch home it
    // points into is taken down.
    state_.reset();
    ScratchHomeTest::TearDown();
  }

  // The model server answers and lists `models`; without the ollama client nothing can be pulled or built.
  void install_seams() {
    // The probe captures `this` and reads reachable_ and served_ when it is called, so a test can
    // change them after SetUp, or between two runs of init, without installing the seams again.
    machine_ = provision::Machine{
        .probe =
            [this](const std::string&, const std::string& model, double) {
              return runtime::OllamaStatus{.reachable = reachable_, .has_model = served_.count(model) > 0};
            },
        .which = [](const std::string&) { return std::nullopt; },
        .runner =
            [](const std::vector<std::string>& argv) {
              // With no client found, init has no command it could run, so any call that gets here
              // fails the test and names the program. The return value 1 then reports the command
              // as failed.
              ADD_FAILURE() << "ran " << argv.front();
              return 1;
            },
    };
  }

  // Takes the options by value and overwrites their machine, so no test can reach a real server
  // through this helper. It also expects exit code 0 on each call, which is why the tests that use
  // it check only text and files.
  std::string init(InitOptions opts = {}) {
    opts.machine = machine_;
    ColorScope scope(Color::off);
    CoutCapture out;
    EXPECT_EQ(init_workspace(opts), 0);
    return out.text();
  }

  // Gives an empty string when the pointer has no `model` key, so a comparison fails with a
  // readable message instead of a JSON exception.
  std::string pointer_model() { return engine::workspace::read_model(dir_ / ".quorvane").value("model", ""); }

  bool reachable_ = true;
  // The requested default is served unless a test says otherwise, so a plain init() finds the
  // model ready.
  std::set<std::string> served_{TAG};
  // Optional because the value depends on dir_, which is not ready until SetUp, and because
  // TearDown has to end the guard at a chosen moment.
  std::optional<testutil::EnvGuard> state_;
  provision::Machine machine_;
};

// These are std::string objects rather than literals so that the tests can join them to
// neighbouring literals with `+`.
const std::string LEDGER_LINES =
    "  ledger     .quorvane/ledger.jsonl   (every accept/reject: transform, rung, \u0394)\n"
    "  baselines  .quorvane/baselines/     (regression floor \u2014 filled as you optimize)\n";
const std::string READY_LINES = "\n  ready \u2192 try quorvane optimize <file>\n";

TEST_F(InitTest, FirstRunCreatesTheWorkspaceAndSecondRunOnlyReports) {
  EXPECT_EQ(init(), "\u2713 QUORVANE workspace initialized at .quorvane/\n" + LEDGER_LINES +
                        "  gitignore  added `.quorvane/`\n"
                        "  \u2713 local model ready: quorvane2.5-coder:7b\n"
                        "  config     wrote starter .quorvane.toml (committed team config)\n" +
                        READY_LINES);
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".quorvane" / "ledger.jsonl"));
  EXPECT_EQ(pointer_model(), TAG);

  // Puts a row into the ledger before the second run; a ledger left empty could not show whether
  // init had truncated it.
  testutil::write_file(dir_ / ".quorvane" / "ledger.jsonl", "{\"row\": 1}\n");
  const std::string pointer = testutil::read_file(dir_ / ".quorvane" / "model");
  const std::string config = testutil::read_file(dir_ / ".quorvane.toml");
  const std::string ignore = testutil::read_file(dir_ / ".gitignore");

  // The second run has no gitignore or config line, because those report something written and
  // nothing was. The byte comparisons below confirm that the files were not rewritten.
  EXPECT_EQ(init(), "\u2713 QUORVANE workspace already initialized at .quorvane/\n" + LEDGER_LINES +
                        "  \u2713 local model ready: quorvane2.5-coder:7b\n" + READY_LINES);
  EXPECT_EQ(testutil::read_file(dir_ / ".quorvane" / "ledger.jsonl"), "{\"row\": 1}\n");
  EXPECT_EQ(testutil::read_file(dir_ / ".quorvane" / "model"), pointer);
  EXPECT_EQ(testutil::read_file(dir_ / ".quorvane.toml"), config);
  EXPECT_EQ(testutil::read_file(dir_ / ".gitignore"), ignore);
}

TEST_F(InitTest, ColourGoesToTheHeadlineTheNoteAndTheNextCommand) {
  // The server still answers but lists no model, and there is no client to build one, so init ends
  // in the "not ready" wording without the warning about a server that was not detected.
  served_ = {};
  ColorScope scope(Color::on);
  CoutCapture out;
  // Called directly instead of through init(), which would switch the colour off again.
  init_workspace({.machine = machine_});
  const std::string text = out.text();
  EXPECT_TRUE(text.starts_with("\x1b[32m\u2713 QUORVANE workspace initialized\x1b[0m at .quorvane/\n"))
      << text;
  EXPECT_NE(
      text.find("\x1b[33m  note       'quorvane2.5-coder:7b' isn't built on this machine, so the starter "
                "config runs the rules \u2014 `quorvane init --pull` builds it; then set model = "
                "\"local\"\x1b[0m\n"),
      std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with("  ready \u2192 try \x1b[1mquorvane optimize <file>\x1b[0m  (the rule proposer only: "
                     "the local model is not ready)\n"))
      << text;
}

TEST_F(InitTest, FallbackToTheBaseMovesTheFreshPointerAndABuiltTagMovesItBack) {
  // Only the base is listed, so the pointer, first written for the requested tag, moves to the
  // base within the same run and the move is reported.
  served_ = {BASE};
  const std::string first = init();
  EXPECT_NE(first.find("  model      local pointer updated: quorvane2.5-coder:7b \u2192 qwen2.5-coder:7b\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("  note "), std::string::npos) << "the base is served, so the model is ready\n"
                                                      << first;
  EXPECT_EQ(pointer_model(), BASE);
  // The starter config keeps the requested tag; only the pointer follows provisioning.
  EXPECT_NE(testutil::read_file(dir_ / ".quorvane.toml").find("llm_model    = \"quorvane2.5-coder:7b\""),
            std::string::npos);

  // Now both are listed, and the requested tag wins over the base. The pointer moves back because
  // it still holds the fallback that init chose itself.
  served_ = {TAG, BASE};
  const std::string second = init();
  EXPECT_NE(second.find("  model      local pointer updated: qwen2.5-coder:7b \u2192 quorvane2.5-coder:7b\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(pointer_model(), TAG);

  EXPECT_EQ(init().find("pointer updated"), std::string::npos) << "nothing to move a third time";
}

TEST_F(InitTest, APointerTheUserChoseIsLeftAlone) {
  fs::create_directories(dir_ / ".quorvane");
  // The pointer names a model that is neither the requested tag nor its base. The file is compared
  // byte for byte afterwards, so the stored address has to survive along with the name.
  engine::workspace::write_model(dir_ / ".quorvane", "my-own:13b", "http://10.0.0.2:11434");
  const std::string before = testutil::read_file(dir_ / ".quorvane" / "model");
  served_ = {BASE};
  // Even a model named explicitly in the options does not replace the user's pointer.
  const std::string out = init({.model = TAG});
  EXPECT_EQ(out.find("pointer updated"), std::string::npos) << out;
  EXPECT_EQ(testutil::read_file(dir_ / ".quorvane" / "model"), before);
}

TEST_F(InitTest, AnUnreadablePointerIsReplacedWithoutTheUpdatedLine) {
  testutil::write_file(dir_ / ".quorvane" / "model", "{not json");
  served_ = {BASE};
  const std::string out = init();
  EXPECT_EQ(out.find("pointer updated"), std::string::npos) << out;
  EXPECT_EQ(pointer_model(), BASE);
}

// Without a server that lists the model, the files init writes ask for the rules, and its last line says
// what is ready; a project file that asks for the model is kept and named.
TEST_F(InitTest, ANotReadyModelGivesTheNoteAndStillZero) {
  reachable_ = false;
  const std::string not_ready =
      "\n  ready \u2192 try quorvane optimize <file>  (the rule proposer only: the local "
      "model is not ready)\n";
  // The first run finds no project file, so it writes a starter that selects the rules. The
  // pointer below still records the requested model, although that model is not available.
  const std::string out = init({.model = "some-model:1b"});
  EXPECT_NE(out.find("  ! Ollama not detected"), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("  note       'some-model:1b' isn't built on this machine, so the starter config "
                    "runs the rules \u2014 `quorvane init --pull` builds it; then set model = \"local\"\n" +
                    not_ready))
      << out;
  EXPECT_EQ(pointer_model(), "some-model:1b");
  EXPECT_NE(testutil::read_file(dir_ / ".quorvane.toml").find("model        = \"rules\""), std::string::npos);
  // The project file now exists from the first run, so the note stops speaking of a starter config
  // and names the model the config asks for.
  const std::string again = init({.model = "some-model:1b"});
  EXPECT_TRUE(
      again.ends_with("  note       config asks for 'some-model:1b', which isn't built on this machine "
                      "\u2014 `quorvane init --pull` fixes it\n" +
                      not_ready))
      << again;
}

TEST_F(InitTest, TheConfiguredModelIsTheDefaultRequest) {
  // The two settings differ on purpose: the request must come from `llm_model`, whatever `model`
  // selects.
  testutil::write_file(dir_ / ".quorvane.toml",
                       "[quorvane]\nmodel = \"frontier\"\nllm_model = \"picked:3b\"\n");
  served_ = {"picked:3b"};
  const std::string out = init({.model = ""});
  EXPECT_NE(out.find("  \u2713 local model ready: picked:3b\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("  config "), std::string::npos) << "an existing project file is kept";
  EXPECT_EQ(pointer_model(), "picked:3b");
}

TEST_F(InitTest, GlobalWritesTheMachineFileOnceAndClaimsOnlyWhatItCreated) {
  const fs::path global = engine::global_config_path();
  const std::string line = "  global     machine-wide defaults at " + global.string() + "\n";

  std::string out = init({.set_global = true});
  EXPECT_NE(out.find(line), std::string::npos) << out;
  ASSERT_TRUE(fs::is_regular_file(global));
  const std::string written = testutil::read_file(global);
  // Both lists are asserted to hold one entry before the first is read. The project file was
  // written in this run too, so a claim on it would show up here as a second owned file.
  ASSERT_EQ(receipt::owned_files().size(), 1u);
  EXPECT_EQ(fs::path(receipt::owned_files()[0].path), fs::absolute(global).lexically_normal());
  // The claim stores the digest of the exact bytes on disk, not just the path.
  EXPECT_EQ(receipt::owned_files()[0].sha256, util::sha256_hex(written));
  ASSERT_EQ(receipt::owned_workspaces().size(), 1u);
  EXPECT_EQ(fs::path(receipt::owned_workspaces()[0]), fs::absolute(dir_ / ".quorvane").lexically_normal());

  // A second run, and one after the claims were dropped: the file stays as it is, nothing new is claimed.
  receipt::forget();
  // Different content makes an overwrite visible. The workspace also exists by now, so after
  // forget() both claim lists must stay empty.
  testutil::write_file(global, "# mine\n");
  out = init({.set_global = true});
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(testutil::read_file(global), "# mine\n");
  EXPECT_TRUE(receipt::owned_files().empty());
  EXPECT_TRUE(receipt::owned_workspaces().empty());
}

TEST_F(InitTest, AWorkspaceThatExistedIsNotClaimed) {
  // An empty directory is enough to count as an existing workspace, even though init still fills
  // it.
  fs::create_directories(dir_ / ".quorvane");
  init();
  EXPECT_TRUE(receipt::owned_workspaces().empty());
  EXPECT_TRUE(receipt::owned_files().empty()) << "the project file is the team's, never claimed";
}

TEST_F(InitTest, AnInitInAnotherRootClaimsThatWorkspaceByItsAbsolutePath) {
  fs::create_directories(dir_ / "proj");
  // The headline shows the root as it was given, while the receipt must hold the absolute path,
  // since a relative one would mean something else from another working directory.
  const std::string out = init({.root = "proj"});
  EXPECT_TRUE(out.starts_with("\u2713 QUORVANE workspace initialized at proj/.quorvane/\n")) << out;
  EXPECT_TRUE(fs::is_directory(dir_ / "proj" / ".quorvane"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "proj" / ".quorvane.toml"));
  ASSERT_EQ(receipt::owned_workspaces().size(), 1u);
  EXPECT_EQ(fs::path(receipt::owned_workspaces()[0]), (dir_ / "proj" / ".quorvane").lexically_normal());
}

// ---- the demo ----

class DemoTest : public testutil::ScratchHomeTest {
 protected:
  // TMPDIR is pointed at an empty directory of the test's own, so whatever the demo creates there
  // can be listed and counted without meeting other programs' files.
  void SetUp() override {
    ScratchHomeTest::SetUp();
    tmp_root_ = dir_ / "tmp";
    fs::create_directories(tmp_root_);
    tmpdir_.emplace("TMPDIR", tmp_root_.c_str());
  }
  void TearDown() override {
    tmpdir_.reset();
    ScratchHomeTest::TearDown();
  }

  // Lists all direct children of the temporary root; an empty result means that the demo either
  // created nothing or removed its copy.
  std::vector<fs::path> demo_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_root_)) out.push_back(e.path());
    return out;
  }

  fs::path tmp_root_;
  std::optional<testutil::EnvGuard> tmpdir_;
};

TEST(DemoSample, IsTheTenLineReserveCaseByteForByte) {
  EXPECT_EQ(examples::DEMO_NAME, "packet_stats.cpp");
  // The characters outside ASCII are written as UTF-8 bytes: e2 80 94 is the dash, e2 86 92 the
  // arrow and c3 97 the multiplication sign. None is followed by a hex digit, which the compiler
  // would take as part of the escape.
  EXPECT_EQ(examples::DEMO_SOURCE,
            "// Example target for QUORVANE \xe2\x80\x94 the canonical reserve() case.\n"
            "#include <vector>\n"
            "#include <cstddef>\n"
            "\n"
            "std::vector<int> build_histogram(std::size_t n) {\n"
            "    std::vector<int> out;                       // no reserve() \xe2\x86\x92 reallocates "
            "~log2(n)\xc3\x97\n"
            "    for (std::size_t i = 0; i < n; ++i)\n"
            "        out.push_back(static_cast<int>(i * 2));\n"
            "    return out;\n"
            "}\n");
}

TEST_F(DemoTest, MissingPrerequisitesPrintTheHintCreateNothingAndExitTwo) {
  struct Case {
    const char* name;
    Machine machine;
    std::vector<std::string> probed;
  };
  // The expected calls show that the check stops at the first failure: libclang is asked first, so
  // with both missing clang++ is never looked up.
  const Case cases[] = {
      {"no libclang", {.libclang = false}, {"libclang"}},
      {"no clang++", {.clang = false}, {"libclang", "which clang++"}},
      {"neither", {.clang = false, .libclang = false}, {"libclang"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    auto seams = seams_for(c.machine, &calls);
    seams.optimize = [](const engine::Config&, const std::string&) -> std::vector<engine::Verdict> {
      ADD_FAILURE() << "the demo ran without its prerequisites";
      return {};
    };
    ColorScope colour(Color::on);
    CoutCapture out;
    EXPECT_EQ(demo(Keep::yes, seams), 2) << c.name;
    EXPECT_EQ(
        out.text(),
        "\x1b[33m  ! demo needs clang++ (and libclang)\x1b[0m \u2014 run `quorvane analyze --verify-setup` "
        "to see what's missing\n")
        << c.name;
    EXPECT_EQ(calls, c.probed) << c.name;
    // Holds even though Keep::yes was passed, so the prerequisites must be checked before the
    // temporary copy is made.
    EXPECT_TRUE(demo_dirs().empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "ledger.jsonl")) << c.name;
  }
}

const std::string DEMO_NEXT = "  next \u2192 quorvane optimize <your-file.cpp> --offline\n";

engine::Verdict accepted_reserve() {
  return engine::Verdict{
      .accepted = true,
      .candidate = testutil::candidate("reserve_before_pushback", "build_histogram",
                                       "vector grown by push_back with no prior reserve()"),
      .correctness = testutil::rung(3),
      .performance = testutil::perf(0.25, 70.0),
      .reason = "accepted",
      .applied = true};
}

// Builds the expected middle part with the real renderer, so the demo tests pin only the text
// around it. `applying` has to match what the demo passes, or the wording could differ.
std::string rendered(const std::vector<engine::Verdict>& verdicts) {
  std::ostringstream out;
  render_human(out, verdicts, {.applying = true});
  return out.str();
}

TEST_F(DemoTest, RunsTheSampleWithTheRulesAloneAndRemovesTheCopy) {
  // Neither a machine-wide nor a project file may steer the demo.
  testutil::write_file(dir_ / ".quorvane.toml", "[quorvane]\nmodel = \"local\"\nmin_rung = 1\n");
  testutil::write_file(engine::global_config_path(), "[quorvane]\nmodel = \"frontier\"\nreps = 2\n");
  std::string seen_file, seen_source;
  engine::Config seen_cfg;
  auto seams = seams_for({});
  // The source has to be read inside the fake, because with Keep::no the copy is gone by the time
  // demo() returns.
  seams.optimize = [&](const engine::Config& cfg, const std::string& file) {
    seen_cfg = cfg;
    seen_file = file;
    seen_source = testutil::read_file(file);
    return std::vector<engine::Verdict>{accepted_reserve()};
  };
  ColorScope colour(Color::off);
  CoutCapture out;
  EXPECT_EQ(demo(Keep::no, seams), 0);

  EXPECT_EQ(seen_cfg.model, "rules");
  EXPECT_EQ(seen_cfg.min_rung, engine::Config{}.min_rung);
  EXPECT_EQ(seen_cfg.reps, engine::Config{}.reps);
  EXPECT_EQ(seen_source, examples::DEMO_SOURCE);
  const fs::path file(seen_file);
  EXPECT_EQ(file.filename(), "packet_stats.cpp");
  EXPECT_TRUE(file.is_absolute());
  // Two levels up is the temporary root: the sample sits in a directory of its own, and that
  // directory is what gets removed or kept.
  EXPECT_EQ(file.parent_path().parent_path(), tmp_root_);
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("quorvane-demo-"));
  EXPECT_TRUE(demo_dirs().empty()) << "the copy is removed";
  // The directory name is not fixed in advance, so the expected text is built from the path the
  // fake received.
  EXPECT_EQ(out.text(), "QUORVANE demo \u2014 optimizing " + seen_file +
                            "\n"
                            "  rule proposer (--offline): no model, no key. Real compile, differential test, "
                            "sanitizers, benchmark.\n\n" +
                            rendered({accepted_reserve()}) +
                            "\n  (temp copy removed; pass --keep to inspect the rewritten source)\n" +
                            DEMO_NEXT);
}

// While the sample is decided, the demo prints the progress lines analyze prints, on the error stream.
TEST_F(DemoTest, ShowsEachDecisionAsItMovesOn) {
  auto seams = seams_for({});
  seams.optimize = [](const engine::Config&, const std::string&) {
    // Drives the real progress calls from the fake: constructing the decision prints the building
    // line, stage() prints the next one without being told which decision is meant, and end()
    // prints the outcome.
    engine::progress::Decision d("tick_prices", "reserve_before_pushback");
    engine::progress::stage(engine::progress::MEASURING);
    d.end("ACCEPT");
    return std::vector<engine::Verdict>{accepted_reserve()};
  };
  ColorScope colour(Color::off);
  CoutCapture out;
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  const int code = demo(Keep::no, seams);
  // Restored before the checks, so that messages written to the error stream afterwards are not
  // caught in the local buffer.
  std::cerr.rdbuf(old);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.str(),
            "  [tick_prices] reserve_before_pushback            building\u2026\n"
            "  [tick_prices] reserve_before_pushback            measuring\u2026\n"
            "  [tick_prices] reserve_before_pushback            ACCEPT\n");
}

TEST_F(DemoTest, KeepLeavesTheCopyAndNothingAcceptedExitsOne) {
  struct Case {
    const char* name;
    std::vector<engine::Verdict> verdicts;
  };
  engine::Verdict slower{.accepted = false,
                         .candidate = testutil::candidate("reserve_before_pushback", "build_histogram"),
                         .correctness = testutil::rung(3),
                         .performance = testutil::perf(0.25, -1.0, false),
                         .reason = "slower"};
  // A rejected candidate and an empty list give the same exit code 1; only the rendered part of
  // the output differs.
  const Case cases[] = {{"rejected", {slower}}, {"nothing attempted", {}}};
  for (const auto& c : cases) {
    std::string seen_file;
    auto seams = seams_for({});
    seams.optimize = [&](const engine::Config&, const std::string& file) {
      seen_file = file;
      return c.verdicts;
    };
    ColorScope colour(Color::on);
    CoutCapture out;
    EXPECT_EQ(demo(Keep::yes, seams), 1) << c.name;
    const fs::path dir = fs::path(seen_file).parent_path();
    // The file still equals the sample because the fake rewrites nothing; reading it after demo()
    // has returned proves that the copy was kept.
    EXPECT_EQ(testutil::read_file(seen_file), examples::DEMO_SOURCE) << c.name;
    EXPECT_EQ(out.text(),
              "\x1b[1mQUORVANE demo\x1b[0m \u2014 optimizing " + seen_file +
                  "\n"
                  "\x1b[2m  rule proposer (--offline): no model, no key. Real compile, differential "
                  "test, sanitizers, benchmark.\x1b[0m\n\n" +
                  rendered(c.verdicts) + "\n  source + applied change left in " + dir.string() +
                  "/\n  next \u2192 \x1b[1mquorvane optimize <your-file.cpp> --offline\x1b[0m\n")
        << c.name;
    // With Keep::yes the demo leaves the directory to its caller, so the test removes it before
    // the next case.
    fs::remove_all(dir);
  }
}

TEST_F(DemoTest, AnEngineErrorPropagatesAndLeavesTheCopy) {
  auto seams = seams_for({});
  seams.optimize = [](const engine::Config&, const std::string&) -> std::vector<engine::Verdict> {
    throw OSError("cannot write the ledger");
  };
  CoutCapture out;
  // The exception leaves demo() before its cleanup, so the copy stays although Keep::no was
  // passed.
  EXPECT_THROW(demo(Keep::no, seams), OSError);
  // Must be an ASSERT, since the next line takes the first entry. Exactly one directory also shows
  // that the sample was set up once.
  ASSERT_EQ(demo_dirs().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(demo_dirs()[0] / "packet_stats.cpp"));
}

}  // namespace
}  // namespace quorvane::surfaces::cli
