// The hosted run against a fake service on 127.0.0.1: what is sent, what is refused before sending, and how
// the reply is exported, rendered and mapped to an exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/home_fixture.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/capture_streams.hpp"
#include "surfaces/cli/hosted_run.hpp"
#include "surfaces/surfaces_support.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;
using help::Color;
using util::Json;

// SetUp writes this text to a.cpp. Tests compare it with the source member of the request and with
// the file after an analyze run, which must leave it untouched.
constexpr const char* SOURCE = "int f() { return 1; }\n";
// Changes the returned 1 into 2. Compare it raw with an exported file, but pass it through
// Json(DIFF).dump() before pasting it into a handwritten reply, because its line breaks must be
// escaped inside a JSON string.
constexpr const char* DIFF =
    "--- a/a.cpp\n+++ b/a.cpp\n@@ -1 +1 @@\n-int f() { return 1; }\n+int f() { return 2; }\n";

class HostedRunTest : public testutil::ScratchHomeTest {
 protected:
  void SetUp() override {
    ScratchHomeTest::SetUp();
    testutil::write_file(dir_ / "a.cpp", SOURCE);
    cfg_.hosted_url = server_.url();
    cfg_.quorvane_token = "tok-1";
    Json row{{"function", "hot"}, {"accepted", true}, {"rung", 2},
             {"diff", DIFF},      {"p50_ms", 1.5},    {"p50_delta_pct", 20.0}};
    // This default reply has an accepted row but no applied_source, so even a run with --apply has
    // no text to write and reports the row as not applied.
    answer(Json{{"plan", "pro"}, {"engine", "e1"}, {"results", Json::array({row})}}.dump());
  }

  void answer(const std::string& body) { server_.reply("/v1/optimize", 200, body); }

  // The path is relative while results are looked up under dir_, so the command has to run with
  // dir_ as the current directory.
  static ParsedArgs args(std::string cmd = "optimize") {
    ParsedArgs a;
    a.cmd = std::move(cmd);
    a.path = "a.cpp";
    return a;
  }

  // Runs the command with its streams captured; what it printed is kept also when it throws.
  int run(const ParsedArgs& a) {
    testutil::CaptureStreams cap;
    // The destructor does the copying, so it happens on a normal return and during unwinding
    // alike. keep is declared after cap and is therefore destroyed first, while the captured text
    // can still be read.
    struct Keep {
      testutil::CaptureStreams& cap;
      HostedRunTest& test;
      ~Keep() {
        test.out_ = cap.out();
        test.err_ = cap.err();
      }
    } keep{cap, *this};
    return run_hosted(a, cfg_);
  }

  // Gives the marker text when nothing was thrown, so a comparison with an expected message fails
  // readably. An exception of another type passes through and fails the test.
  std::string message_of(const ParsedArgs& a) {
    try {
      run(a);
    } catch (const ValueError& e) {
      return e.what();
    }
    return "<no ValueError>";
  }

  // Looks at the newest request only. With no request yet it gives a null Json instead of calling
  // back() on an empty list.
  Json sent() const {
    auto seen = server_.requests();
    return seen.empty() ? Json() : Json::parse(seen.back().body);
  }

  // The options member of the last request as sent: members in order, numbers as typed.
  std::string options() const {
    auto seen = server_.requests();
    if (seen.empty()) return "";
    const std::string& body = seen.back().body;
    // The searched key with its quotes, colon and blank is 11 characters, so at + 11 is the
    // opening brace. With at = 20 and the closing brace at 90, the length is 90 - 20 - 10 = 60,
    // which covers positions 31 to 90. It stops at the first closing brace, so it works only while
    // options holds no nested object.
    const auto at = body.find("\"options\": ");
    return at == std::string::npos ? "" : body.substr(at + 11, body.find('}', at) - at - 10);
  }

  // Keeps escape sequences out of the output, which the tests compare as plain text.
  testutil::ColorScope plain_{Color::off};
  testutil::FakeModelServer server_;
  engine::Config cfg_;
  // Each run overwrites both, so check them before the next call of run or message_of.
  std::string out_, err_;
};

TEST_F(HostedRunTest, TheApplyChoiceAndTheBackupFollowTheCommand) {
  struct Case {
    std::string name, cmd;
    bool apply, dry_run, backup;
    // What the request must say, which is not simply the apply field: --dry-run turns it to false,
    // and so does the analyze command.
    bool sent_apply;
    std::string shown;  // the renderer's apply status of the accepted row
  } cases[] = {
      {"optimize", "optimize", false, false, false, false, "(dry run \u2014 re-run with --apply to write"},
      {"--apply", "optimize", true, false, true, true, "\u26a0 not applied"},
      {"--apply --dry-run", "optimize", true, true, true, false,
       "(dry run \u2014 re-run with --apply to write"},
      // analyze has no apply group: whatever the record holds, it counts as not given.
      {"analyze", "analyze", true, false, true, false, "(dry run \u2014 re-run with --apply to write"},
  };
  for (const auto& c : cases) {
    ParsedArgs a = args(c.cmd);
    a.apply = c.apply;
    a.dry_run = c.dry_run;
    a.backup = c.backup;
    EXPECT_EQ(run(a), 0) << c.name;
    EXPECT_EQ(sent()["apply"], c.sent_apply) << c.name;
    EXPECT_NE(out_.find(c.shown), std::string::npos) << c.name << "\n" << out_;
    EXPECT_NE(out_.find("hosted \u00b7 plan 'pro' \u00b7 engine: e1"), std::string::npos) << out_;
    // The service's function names the verdict's place; it sends no line.
    EXPECT_NE(out_.find("\n  a.cpp hot: "), std::string::npos) << out_;
  }
  // Now the reply carries the new file text, so an applying run really writes. analyze goes first
  // because optimize changes a.cpp and leaves a.cpp.bak behind, which would spoil the checks for
  // analyze.
  answer(R"({"results": [{"accepted": true, "rung": 3}], "applied_source": "int f() { return 2; }\n"})");
  for (std::string cmd : {"analyze", "optimize"}) {
    ParsedArgs a = args(cmd);
    a.apply = a.backup = true;
    EXPECT_EQ(run(a), 0);
    EXPECT_EQ(fs::exists(dir_ / "a.cpp.bak"), cmd == "optimize") << cmd;
    EXPECT_EQ(testutil::read_file(dir_ / "a.cpp"), cmd == "optimize" ? "int f() { return 2; }\n" : SOURCE);
  }
}

TEST_F(HostedRunTest, SendsTheFileTheTokenAndTheConfiguredOptions) {
  EXPECT_EQ(run(args()), 0);
  auto seen = server_.requests();
  // Stops the test here if the count is wrong, since seen[0] below would be out of range on an
  // empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/optimize");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(sent()["source"], SOURCE);
  EXPECT_EQ(sent()["filename"], "a.cpp");
  // Compared as text, so 2.0 sent as 2 or a changed member order fails here, though a parsed
  // comparison could accept it.
  EXPECT_EQ(options(), R"({"min_speedup_pct": 2.0, "metamorphic": false, "candidates": 1})");

  cfg_.min_speedup_pct = 7.5;
  cfg_.metamorphic = true;
  cfg_.candidates = 4;
  cfg_.min_rung = 1;  // nothing else of the configuration travels
  cfg_.reps = 99;
  EXPECT_EQ(run(args()), 0);
  EXPECT_EQ(options(), R"({"min_speedup_pct": 7.5, "metamorphic": true, "candidates": 4})");
}

TEST_F(HostedRunTest, CodebaseTargetsAndAMissingPathAreRefusedBeforeAnythingIsSent) {
  testutil::write_file(dir_ / "build/compile_commands.json", "[]");
  const std::string single = "--model hosted: single-file only for now (codebase mode stays local)";
  // A run counts as codebase mode with a database and no path, with --all and a database even if a
  // path is given, or with a directory as path. An empty path is treated like none, and --all
  // without a database has its own message.
  struct Case {
    std::optional<std::string> p, path;
    bool all;
    std::string message;
  } cases[] = {
      {"build", std::nullopt, true, single},
      {"build", std::nullopt, false, single},
      {"build/compile_commands.json", "a.cpp", true, single},
      {std::nullopt, "build", false, single},
      {std::nullopt, std::nullopt, false, "no target: give a source <path>"},
      {std::nullopt, "", false, "no target: give a source <path>"},
      {std::nullopt, std::nullopt, true, "--all needs -p/--compile-commands DB (the compilation database)"},
      {"nowhere", std::nullopt, false, "no compile_commands.json found at nowhere"},
  };
  for (const auto& c : cases) {
    ParsedArgs a = args();
    a.compile_commands = c.p;
    a.path = c.path;
    a.all = c.all;
    EXPECT_EQ(message_of(a), c.message);
  }
  // Checked before the valid run below, which does send a request.
  EXPECT_TRUE(server_.requests().empty());

  // -p with a source path is a single-file run, and nothing of the database is sent.
  ParsedArgs a = args();
  a.compile_commands = "build/compile_commands.json";
  EXPECT_EQ(run(a), 0);
  EXPECT_EQ(sent()["filename"], "a.cpp");
}

TEST_F(HostedRunTest, ExportReturnsItsOwnCodeAndRendersNothing) {
  const std::string diff = Json(DIFF).dump();
  // A rejected row is left out even though it has a diff, and an accepted row without a diff is
  // not counted: the last reply has two accepted rows but exports one.
  struct Case {
    std::string reply;
    int code;
    std::string file;
  } cases[] = {
      {R"({"results": [{"accepted": false, "diff": )" + diff + "}]}", 1, ""},
      {R"({"results": []})", 1, ""},
      {R"({"results": [{"accepted": true, "diff": )" + diff + R"(}, {"accepted": true}]})", 0, DIFF},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    ParsedArgs a = args();
    a.export_ = "out.diff";
    a.emit_patches = "series";  // the export alone happens
    // With an accepted row this setting would normally end in exit code 1. The last case expects
    // 0, which shows that the export's own code wins.
    a.fail_on = "any";
    a.json = true;
    EXPECT_EQ(run(a), c.code) << c.reply;
    EXPECT_EQ(testutil::read_file(dir_ / "out.diff"), c.file);
    // The count on the error stream; the JSON report follows on standard output, as without --export.
    EXPECT_EQ(err_, "  wrote " + std::to_string(c.code == 0 ? 1 : 0) + " accepted diff(s) to out.diff\n");
    EXPECT_TRUE(util::Json::parse(out_).is_array()) << out_;
    EXPECT_FALSE(fs::exists(dir_ / "series"));
  }
}

TEST_F(HostedRunTest, ExitCodesRenderingAndThePatchSeries) {
  const std::string accepted =
      R"({"results": [{"function": "hot", "accepted": true, "rung": 3, "diff": )" + Json(DIFF).dump() + "}]}";
  const std::string rejected = R"({"results": [{"accepted": false, "reason": "slower"}]})";
  // Without fail_on the code is 0 for an accepted row, 3 when rows exist but none is accepted, and
  // 1 when there are no rows, a missing results member included. "any" turns an accepted row into
  // 1 and a rejected one into 0, while "none" gives 0 for both.
  struct Case {
    std::string reply;
    std::optional<std::string> fail_on;
    int code;
  } cases[] = {
      {accepted, std::nullopt, 0}, {rejected, std::nullopt, 3}, {R"({"results": []})", std::nullopt, 1},
      {"{}", std::nullopt, 1},     {accepted, "none", 0},       {rejected, "none", 0},
      {accepted, "any", 1},        {rejected, "any", 0},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    ParsedArgs a = args();
    a.fail_on = c.fail_on;
    EXPECT_EQ(run(a), c.code) << c.reply << " " << c.fail_on.value_or("-");
  }

  answer(R"({"results": []})");
  EXPECT_EQ(run(args()), 1);
  // The reply has no rows, yet the summary still counts one function as examined.
  EXPECT_NE(out_.find("  no verified opportunity found: 1 function(s) examined, 0 skipped."),
            std::string::npos)
      << out_;

  answer(accepted);
  ParsedArgs a = args();
  a.json = true;
  a.emit_patches = "series/";
  EXPECT_EQ(run(a), 0);
  // Parsing the whole of standard output also proves that the note about the written patches stays
  // off it; that note is expected on the error stream below.
  const Json shown = Json::parse(out_);
  ASSERT_TRUE(shown.is_array());
  EXPECT_EQ(shown.size(), 1u);
  // The directory is printed as typed with a slash added, so "series/" appears with two.
  EXPECT_EQ(err_, "\u2192 wrote 1 verified patch(es) + REPORT.md to series//\n");
  EXPECT_TRUE(fs::exists(dir_ / "series" / "0001-hosted-a_cpp.patch"));
  EXPECT_NE(testutil::read_file(dir_ / "series" / "REPORT.md").find("| `hosted` | `hot` | `a.cpp` |"),
            std::string::npos);

  // analyze has no --export or --emit-patches: fields left in the record are not acted on.
  ParsedArgs an = args("analyze");
  an.export_ = "never.diff";
  an.emit_patches = "never";
  EXPECT_EQ(run(an), 0);
  EXPECT_FALSE(fs::exists(dir_ / "never.diff"));
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(HostedRunTest, TheClientsFailuresAreValueErrors) {
  cfg_.quorvane_token = "";
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(message_of(args()).rfind("--model hosted needs a token", 0), 0u);
  cfg_.quorvane_token = "tok-1";
  server_.reply("/v1/optimize", 401, R"({"error": "expired"})");
  EXPECT_EQ(message_of(args()),
            "hosted: token rejected (expired) \u2014 check --quorvane-token / QUORVANE_TOKEN.");
  // The run threw, so this relies on Keep having copied the streams during unwinding.
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace quorvane::surfaces::cli
