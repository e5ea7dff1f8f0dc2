// Options, configuration files, CTest discovery, credential fallbacks and --config overrides turned into one
// Config: their precedence, the override conversions, messages that hide credentials, and credentials that
// stay with the endpoint they belong to.
#include "surfaces/cli/config_build.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/cli/parser.hpp"
#include "util/errors.hpp"
#include "util/strings.hpp"

using namespace quorvane;
using namespace quorvane::surfaces::cli;
using engine::Config;
using engine::ConfigLayer;
namespace fs = std::filesystem;
namespace cli = quorvane::surfaces::cli;
using testutil::EnvGuard;
using testutil::write_file;

namespace {

// The tests put this text in as a key or token and then search messages for it, so it must be
// distinctive enough not to occur in a message by chance.
constexpr const char* SECRET = "sk-SECRET-0123456789";
// Compared with equality against the whole error stream, closing newline included. It begins
// "quorvane: the", not "quorvane: warning:", so a count of warnings does not see it.
constexpr const char* MISSING_KEY =
    "quorvane: the frontier model needs an API key and none was found: set OPENAI_API_KEY (or "
    "QUORVANE_LLM_API_KEY), use a keyless self-hosted --llm-url, or pass --offline for the rule proposer "
    "alone. Asking without a key.\n";

// A scratch home and current directory, with the three credential variables unset.
class BuildConfigTest : public testutil::ScratchHomeTest {
 protected:
  BuildConfigTest() : ScratchHomeTest("qv-config-build-") {}
  void SetUp() override {
    // The base sets up the scratch home before the guards touch the environment. TearDown goes the
    // opposite way and releases the guards in reverse order before the base cleans up.
    ScratchHomeTest::SetUp();
    token_.emplace("QUORVANE_TOKEN", nullptr);
    qkey_.emplace("QUORVANE_LLM_API_KEY", nullptr);
    okey_.emplace("OPENAI_API_KEY", nullptr);
  }
  void TearDown() override {
    okey_.reset();
    qkey_.reset();
    token_.reset();
    ScratchHomeTest::TearDown();
  }

  // Besides placing the file, this path is built into the expected warnings that name the
  // machine-wide file, so it has to match the text build_config prints.
  fs::path machine_file() const { return dir_ / "xdg" / "quorvane" / "config.toml"; }
  // Callers pass bare "key = value" lines. The table header is added here, so a body holding
  // several settings must arrive as one string, as the endpoint test below does.
  void machine(const std::string& body) { write_file(machine_file(), "[quorvane]\n" + body); }
  void project(const std::string& body) { write_file(dir_ / ".quorvane.toml", "[quorvane]\n" + body); }

  // The config of `optimize ARGV...`, what it wrote to the error stream in `err`.
  Config build(std::vector<std::string> argv, std::string* err = nullptr) {
    // The parser expects the subcommand in front, while the tests list just the options that
    // matter to them. `argv` is taken by value, so the insertion leaves the caller's table row as
    // it was.
    argv.insert(argv.begin(), "optimize");
    ParsedArgs args = parser().parse(argv);
    std::ostringstream out;
    Config cfg = build_config(args, out, discover_);
    // Reached when build_config returns normally. If it throws, `err` keeps its old content, which
    // is why a test of warnings before an error goes through failure() instead.
    if (err) *err = out.str();
    return cfg;
  }

  // The message of the ValueError that `optimize ARGV...` raises, and what was written before it.
  std::string failure(std::vector<std::string> argv, std::string* err = nullptr) {
    argv.insert(argv.begin(), "optimize");
    // Parsing stays outside the try block: a command line that the parser itself rejects ends the
    // test with that exception and is not mistaken for an error of build_config.
    ParsedArgs args = parser().parse(argv);
    std::ostringstream out;
    try {
      build_config(args, out, discover_);
    } catch (const ValueError& e) {
      // The stream is copied before returning so that a test can see warnings written ahead of the
      // error.
      if (err) *err = out.str();
      return e.what();
    }
    // Stands for success, so a test can also assert that nothing was raised. `err` is not filled
    // on this path, and exceptions other than ValueError pass through to the test framework.
    return "<no error>";
  }

  // Optional so that SetUp can create the guards after the base has run and TearDown can end them
  // before it does, instead of tying them to the fixture's own construction and destruction.
  std::optional<EnvGuard> token_, qkey_, okey_;
  // Both build() and failure() hand this to build_config. The CTest test replaces it with a
  // recording lambda, so discovery there needs no real build directory.
  cli::Discover discover_ = api::discover_ctest;  // what --ctest-dir is asked through
};

// Going through JSON lets a test compare a field of any kind by its name. A set credential is
// rendered as "<redacted>", so its value has to be checked on the record itself. Indexing a
// non-const JSON object with an unknown key gives null, not an error.
nlohmann::ordered_json field(const Config& cfg, const std::string& key) {
  return engine::config_to_json(cfg)[key];
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(BuildConfigTest, NoOptionsNoFilesGivesCodeDefaultsAndTheEnvironmentToken) {
  // Overrides the unset variable from the fixture. As a local it ends with the test body, before
  // TearDown releases the fixture's own guard.
  EnvGuard token("QUORVANE_TOKEN", "tok-env");
  std::string err;
  Config cfg = build({}, &err);
  Config expected;
  expected.quorvane_token = "tok-env";
  // Comparing the full rendering with a default record catches a stray change in a field that no
  // one thought to list here.
  EXPECT_EQ(engine::config_to_json(cfg).dump(), engine::config_to_json(expected).dump());
  // The rendering hides a token's text, so the dumps above would agree for two different tokens.
  // The value needs a check of its own.
  EXPECT_EQ(cfg.quorvane_token, "tok-env");
  EXPECT_EQ(engine::layer_of(cfg, "quorvane_token"), ConfigLayer::environment);
  // Nobody chose the default model: its missing key is no warning of its own.
  EXPECT_EQ(err, "");
}

// Each case: the machine-wide and project files, the command line, and what the record must hold.
TEST_F(BuildConfigTest, PrecedenceOfFilesOptionsAndOverrides) {
  struct Case {
    std::string name;
    std::string machine, project;
    std::vector<std::string> argv;
    // Runs on the finished record. A callback lets each row test just the fields it is about,
    // whatever their types.
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"machine file then project file",
       "reps = 7\nseed = 3\n",
       "reps = 8\n",
       {},
       [](const Config& c) {
         // Files merge key by key: the project file replaces reps 7 with 8, while seed, which it
         // does not mention, keeps the machine-wide 3.
         EXPECT_EQ(c.reps, 8);
         EXPECT_EQ(c.seed, 3);
       }},
      {"an option beats both files",
       "reps = 7\n",
       "reps = 8\n",
       {"--reps", "9"},
       [](const Config& c) { EXPECT_EQ(c.reps, 9); }},
      {"--model beats --offline",
       "",
       "",
       {"--offline", "--model", "local"},
       [](const Config& c) { EXPECT_EQ(c.model, "local"); }},
      {"--offline beats the project file",
       "",
       "model = \"local\"\n",
       {"--offline"},
       [](const Config& c) { EXPECT_EQ(c.model, "rules"); }},
      {"--offline beats the machine-wide file and --config items",
       "model = \"frontier\"\n",
       "",
       {"--offline", "--config", "model=frontier", "--config", "model=local"},
       [](const Config& c) { EXPECT_EQ(c.model, "rules"); }},
      {"--offline beats a --config model",
       "",
       "",
       {"--offline", "--config", "model=frontier"},
       [](const Config& c) { EXPECT_EQ(c.model, "rules"); }},
      {"--fast with --reps",
       "",
       "",
       {"--fast", "--reps", "20"},
       [](const Config& c) {
         EXPECT_TRUE(c.fast);
         // --fast brings its own min_rung, reps_min and reps. The given --reps 20 replaces the
         // derived 6 seen in the next case, and the other two derived values stay.
         EXPECT_EQ(c.min_rung, 1);
         EXPECT_EQ(c.reps_min, 3);
         EXPECT_EQ(c.reps, 20);
       }},
      {"--fast with --min-rung",
       "",
       "",
       {"--fast", "--min-rung", "3"},
       [](const Config& c) {
         EXPECT_TRUE(c.fast);
         // The mirror of the case before: the explicit min_rung wins over the derived 1, and reps,
         // not given here, takes the derived 6.
         EXPECT_EQ(c.min_rung, 3);
         EXPECT_EQ(c.reps, 6);
       }},
      {"explicit zeros are applied",
       "",
       "seed = 9\n",
       {"--min-rung", "0", "--candidates", "0", "--seed", "0"},
       [](const Config& c) {
         // A zero has to count as a given value. If it were read as "not set", seed would stay at
         // the file's 9.
         EXPECT_EQ(c.min_rung, 0);
         EXPECT_EQ(c.candidates, 0);
         EXPECT_EQ(c.seed, 0);
       }},
      {"empty texts leave the file values",
       "",
       "test_command = \"make check\"\nmodel = \"local\"\n",
       {"--test-command", "", "--model", ""},
       [](const Config& c) {
         // For these text options an empty argument means "not given", unlike the explicit zeros
         // above, so it must not erase what the file supplied.
         EXPECT_EQ(c.test_command, "make check");
         EXPECT_EQ(c.model, "local");
       }},
      {"transforms: trimmed names, empty pieces dropped",
       "",
       "",
       {"--transforms", " reserve* , ,pass_by_const_ref,,reserve* "},
       [](const Config& c) {
         // Splitting at commas gives five pieces, two of them blank. The blanks go, the others are
         // trimmed, and the repeated name is kept in its place: duplicates are not merged.
         EXPECT_EQ(c.transforms, (std::vector<std::string>{"reserve*", "pass_by_const_ref", "reserve*"}));
       }},
      {"transforms: one comma is an empty list",
       "",
       "",
       {"--transforms", ","},
       [](const Config& c) { EXPECT_TRUE(c.transforms.empty()); }},
      {"objectives: comma list",
       "",
       "",
       {"--objectives", "p50, peak_memory"},
       [](const Config& c) {
         EXPECT_EQ(c.objectives, (std::vector<std::string>{"p50", "peak_memory"}));
       }},
      {"an override beats its option",
       "",
       "",
       {"--reps", "10", "--config", "reps=20"},
       [](const Config& c) { EXPECT_EQ(c.reps, 20); }},
      {"the later of two overrides wins",
       "",
       "",
       {"--config", "reps=20", "--config", "reps = 30"},
       [](const Config& c) { EXPECT_EQ(c.reps, 30); }},
      {"fast=yes sets fast alone",
       "",
       "",
       {"--config", "fast=yes"},
       [](const Config& c) {
         EXPECT_TRUE(c.fast);
         // Setting the field through --config does not trigger the values that the --fast switch
         // derives: min_rung, reps_min and reps keep their defaults 3, 5 and 12, not 1, 3 and 6.
         EXPECT_EQ(c.min_rung, 3);
         EXPECT_EQ(c.reps_min, 5);
         EXPECT_EQ(c.reps, 12);
       }},
      {"an override beats the derived --fast values",
       "",
       "",
       {"--fast", "--config", "reps=40"},
       [](const Config& c) { EXPECT_EQ(c.reps, 40); }},
      {"an override value keeps its further '='",
       "",
       "",
       {"--config", "test_command = make T=1 all "},
       [](const Config& c) { EXPECT_EQ(c.test_command, "make T=1 all"); }},
      {"an override of a field without an option",
       "",
       "",
       {"--config", "repair_rounds=7"},
       [](const Config& c) { EXPECT_EQ(c.repair_rounds, 7); }},
      {"switches",
       "",
       "",
       {"--metamorphic", "--no-sandbox", "--refine", "--no-cache", "--no-adaptive"},
       [](const Config& c) {
         EXPECT_TRUE(c.metamorphic);
         // The --no- forms write false into a positively named field. --no-cache goes to
         // use_cache, so the option's name alone does not give the field's.
         EXPECT_FALSE(c.sandbox);
         EXPECT_TRUE(c.refine);
         EXPECT_FALSE(c.use_cache);
         EXPECT_FALSE(c.adaptive);
       }},
      {"every valued option reaches its field",
       "",
       "",
       {"--fp-tolerance",
        "0.5",
        "--profile",
        "p.json",
        "--test-dir",
        "t",
        "--test-timeout",
        "30",
        "--bench-command",
        "./b",
        "--bench-dir",
        "bd",
        "--bench-runs",
        "4",
        "--build-command",
        "make",
        "--sandbox-mem",
        "512",
        "--budget",
        "$1",
        "--budget-per-hotspot",
        "$0.1",
        "--llm-model",
        "m:1",
        "--llm-url",
        "http://127.0.0.1:9",
        "--candidates",
        "3",
        "--hosted-url",
        "http://127.0.0.1:8",
        "--min-speedup",
        "4.5",
        "--reps-min",
        "2",
        "--fuzz",
        "50",
        "--seed",
        "11"},
       [](const Config& c) {
         EXPECT_EQ(c.fp_tolerance, 0.5);
         EXPECT_EQ(c.profile, "p.json");
         EXPECT_EQ(c.test_dir, "t");
         // Several fields are named differently from their option, with a unit or another word, as
         // here, in sandbox_mem_mb, min_speedup_pct, fuzz_inputs and llm_base_url. The pairing is
         // what these checks hold in place.
         EXPECT_EQ(c.test_timeout_sec, 30);
         EXPECT_EQ(c.bench_command, "./b");
         EXPECT_EQ(c.bench_dir, "bd");
         EXPECT_EQ(c.bench_runs, 4);
         EXPECT_EQ(c.build_command, "make");
         EXPECT_EQ(c.sandbox_mem_mb, 512);
         EXPECT_EQ(c.budget, "$1");
         EXPECT_EQ(c.budget_per_hotspot, "$0.1");
         EXPECT_EQ(c.llm_model, "m:1");
         EXPECT_EQ(c.llm_base_url, "http://127.0.0.1:9");
         EXPECT_EQ(c.candidates, 3);
         EXPECT_EQ(c.hosted_url, "http://127.0.0.1:8");
         EXPECT_EQ(c.min_speedup_pct, 4.5);
         EXPECT_EQ(c.reps_min, 2);
         EXPECT_EQ(c.fuzz_inputs, 50);
         EXPECT_EQ(c.seed, 11);
         // Where an address came from decides whether a credential may go with it, so the recorded
         // layer matters as much as the value. CredentialsFollowOnlyTheirOwnEndpoints covers the
         // consequences.
         EXPECT_EQ(engine::layer_of(c, "llm_base_url"), ConfigLayer::command_line);
         EXPECT_EQ(engine::layer_of(c, "hosted_url"), ConfigLayer::command_line);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one scratch directory, so files left by the previous case must go first.
    // fs::remove just returns false when there is nothing to delete.
    fs::remove(machine_file());
    fs::remove(dir_ / ".quorvane.toml");
    if (!c.machine.empty()) machine(c.machine);
    if (!c.project.empty()) project(c.project);
    c.check(build(c.argv));
  }
}

// An override text converted to its field's kind, seen through the record's JSON rendering.
TEST_F(BuildConfigTest, OverrideConversions) {
  struct Case {
    std::string item;
    std::string key;
    // A braced list of plain strings becomes a JSON array here. nlohmann reads braces as an object
    // only when every element is itself a pair starting with a string.
    nlohmann::ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"sandbox=Off", "sandbox", false},
      {"sandbox=0", "sandbox", false},
      {"sandbox=ON", "sandbox", true},
      {"refine=yes", "refine", true},
      {"reps=1_000", "reps", 1000},
      {"seed=+4", "seed", 4},
      {"min_speedup_pct=2.5", "min_speedup_pct", 2.5},
      {"min_speedup_pct=1e-2", "min_speedup_pct", 0.01},
      {"fp_tolerance=0.25", "fp_tolerance", 0.25},
      {"objectives=p50,p99", "objectives", {"p50", "p99"}},
      {"bench_argv=./bench, --quick ,,-n=3", "bench_argv", {"./bench", "--quick", "-n=3"}},
      {"transforms= ,", "transforms", nlohmann::ordered_json::array()},
      {"profile=", "profile", ""},
      {"model=offline", "model", "offline"},
      {"llm_model= a b ", "llm_model", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // --offline keeps the model key lookup out of these cases. It also shows a limit of that
    // option: "model=offline" stands as written, whereas the precedence test has "model=frontier"
    // turned into "rules".
    Config cfg = build({"--offline", "--config", c.item});
    EXPECT_EQ(field(cfg, c.key), c.expected);
    // The field is marked as coming from an override even where the text equals a value it could
    // have had anyway.
    EXPECT_EQ(engine::layer_of(cfg, c.key), ConfigLayer::override_text);
  }
  // NaN and the infinities read as numbers but lie outside every range.
  EXPECT_THROW(build({"--offline", "--config", "min_speedup_pct=-Infinity"}), ValueError);
  // NaN compares false with everything, so a range check of the form "below low or above high"
  // would let it through. It must be refused because it is not inside the range.
  EXPECT_THROW(build({"--offline", "--config", "fp_tolerance=NaN"}), ValueError);
}

// An item can fail in stages: no '=' at all, a key that is no field, a text that does not convert
// to the field's kind, or a converted value outside its range.
TEST_F(BuildConfigTest, OverrideFailures) {
  struct Case {
    std::string item;
    std::string message;  // the whole message, or a part of it when `whole` is false
    // Rows that leave this out demand the exact message. Conversion errors set it to false and pin
    // just the offending text or key, leaving the remaining wording free.
    bool whole = true;
  };
  // Texts are quoted in single quotes, in double quotes if they hold a single quote but no double
  // one, and in single quotes with escapes if they hold both. So it's becomes "it's", while the
  // third item has its tab, single quote and backslash escaped. Keys are trimmed before lookup: "
  // nope = 1" is reported as 'nope'.
  const std::vector<Case> cases = {
      {"reps", "--config expects KEY=VAL, got 'reps'"},
      {"it's", "--config expects KEY=VAL, got \"it's\""},
      {"a\tb'\"\\", "--config expects KEY=VAL, got 'a\\tb\\'\"\\\\'"},
      {"=1", "unknown config key ''"},
      {" nope = 1", "unknown config key 'nope'"},
      {"reps=abc", "abc", false},
      {"reps=", "reps", false},
      {"reps=1__0", "1__0", false},
      {"reps=_1", "_1", false},
      {"reps=1.5", "1.5", false},
      {"min_speedup_pct=0x10", "0x10", false},
      {"min_speedup_pct=fast", "fast", false},
      {"allow_regression=p50=0.1", "allow_regression", false},
      // A boolean is one of the words or 0/1: nothing else is read as false.
      {"sandbox=2", "config key 'sandbox' expects a boolean, got '2'"},
      {"sandbox=", "config key 'sandbox' expects a boolean, got ''"},
      {"sandbox=ture", "config key 'sandbox' expects a boolean, got 'ture'"},
      {"adaptive=maybe", "config key 'adaptive' expects a boolean, got 'maybe'"},
      {"seed=-3", "config key 'seed' must be 0 or more, got -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::string msg = failure({"--offline", "--config", c.item});
    if (c.whole)
      EXPECT_EQ(msg, c.message);
    else
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  // allow_regression never ends up holding anything but its map.
  EXPECT_EQ(build({"--offline"}).allow_regression,
            (std::map<std::string, double>{{"binary_size", 0.1}, {"peak_memory", 0.12}}));
}

// A run with isolation off says so once, naming where that came from; a project file's attempt to turn it
// off is not taken and says so instead.
TEST_F(BuildConfigTest, IsolationOffIsNeverSilent) {
  // The message is split around the name of its source, so the rows below differ just in that
  // name: the command line, a --config item or the machine-wide file.
  const std::string off = "quorvane: warning: isolation is off (sandbox = false from ";
  const std::string rest = "): candidate programs run without bubblewrap and without a memory cap\n";
  struct Case {
    std::string machine, project;
    std::vector<std::string> argv;
    bool sandbox;
    // The whole error stream is compared with this, so an empty text demands silence and a
    // repeated warning would fail.
    std::string said;
  } cases[] = {
      {"", "", {"--offline"}, true, ""},
      {"", "", {"--offline", "--no-sandbox"}, false, off + "the command line" + rest},
      {"", "", {"--offline", "--config", "sandbox=OFF"}, false, off + "a --config item" + rest},
      {"sandbox = false\n", "", {"--offline"}, false, off + "the machine-wide file" + rest},
      {"",
       "sandbox = false\n",
       {"--offline"},
       true,
       "quorvane: warning: the project file .quorvane.toml sets sandbox = false, which a project file may "
       "not: "
       "isolation stays on; to turn it off, give --no-sandbox or set it in the machine-wide file " +
           machine_file().string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::join(c.argv, " ") + " | " + c.machine + " | " + c.project);
    fs::remove(machine_file());
    fs::remove(dir_ / ".quorvane.toml");
    if (!c.machine.empty()) machine(c.machine);
    if (!c.project.empty()) project(c.project);
    std::string err;
    Config cfg = build(c.argv, &err);
    // The value and the message are checked together: the project file's attempt leaves sandbox
    // true, yet must still produce its own warning.
    EXPECT_EQ(cfg.sandbox, c.sandbox);
    EXPECT_EQ(err, c.said);
  }
}

// An ordinary malformed item is quoted in full, which would print a key typed with the wrong
// separator. An item that starts with a credential's name is therefore cut after that name.
TEST_F(BuildConfigTest, MessagesNeverShowACredential) {
  struct Case {
    std::string item;
    std::string message;
  };
  const std::string s = SECRET;
  // Leading blanks and letter case do not defeat the cut, and no separator is needed: "
  // QUORVANE_TOKEN" run together with the key still shows the name alone. In "llm_api_key:KEY=x"
  // the part before '=' is the unknown key, so that is shortened as well. "LLM_API_KEY=KEY" needs
  // no note, because its key part is just the name and the value is not quoted.
  const std::vector<Case> cases = {
      {"llm_api_key", "--config expects KEY=VAL, got 'llm_api_key'"},
      {"llm_api_key " + s, "--config expects KEY=VAL, got 'llm_api_key' (rest of the item hidden)"},
      {"quorvane_token:" + s, "--config expects KEY=VAL, got 'quorvane_token' (rest of the item hidden)"},
      {"  QUORVANE_TOKEN" + s, "--config expects KEY=VAL, got 'QUORVANE_TOKEN' (rest of the item hidden)"},
      {"llm_api_key:" + s + "=x", "unknown config key 'llm_api_key' (rest of the item hidden)"},
      {"LLM_API_KEY=" + s, "unknown config key 'LLM_API_KEY'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string msg = failure({"--offline", "--config", c.item});
    EXPECT_EQ(msg, c.message);
    // Stays valid if an expected message above is edited: whatever the wording, the key may not be
    // in it.
    EXPECT_EQ(msg.find(SECRET), std::string::npos);
  }
  // Both credentials take any text, so their overrides never fail on a conversion.
  Config cfg = build({"--offline", "--config", "llm_api_key=" + s, "--config", "quorvane_token=" + s});
  EXPECT_EQ(cfg.llm_api_key, s);
  EXPECT_EQ(cfg.quorvane_token, s);
}

TEST_F(BuildConfigTest, HostedTokenFallsBackFromOptionToEnvironmentToFiles) {
  struct Case {
    std::string name;
    // No value means the option is absent from the command line; an empty string means it was
    // given with an empty argument. Both must fall through to the next source.
    std::optional<std::string> option;
    // A null pointer leaves the variable unset and "" sets it to an empty text. The lookup has to
    // treat the two alike.
    const char* env;
    std::string expected;
    ConfigLayer layer;
  };
  // Written once and left in place, so each case has the file's token as its last resort.
  project("quorvane_token = \"tok-file\"\n");
  const std::vector<Case> cases = {
      {"option first", "tok-opt", "tok-env", "tok-opt", ConfigLayer::command_line},
      {"empty option: the environment", "", "tok-env", "tok-env", ConfigLayer::environment},
      {"empty option and variable: the file", "", "", "tok-file", ConfigLayer::project_file},
      {"nothing given: the file", std::nullopt, nullptr, "tok-file", ConfigLayer::project_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to the loop body, so one case's variable is gone before the next sets its own.
    EnvGuard env("QUORVANE_TOKEN", c.env);
    std::vector<std::string> argv{"--offline"};
    if (c.option) argv.insert(argv.end(), {"--quorvane-token", *c.option});
    Config cfg = build(argv);
    EXPECT_EQ(cfg.quorvane_token, c.expected);
    // The layer must move with the value. An empty option that fell through to the variable is
    // recorded as environment, not as command line.
    EXPECT_EQ(engine::layer_of(cfg, "quorvane_token"), c.layer);
  }
}

TEST_F(BuildConfigTest, ModelKeyLookupAndWarning) {
  struct Case {
    std::string name;
    std::string project;
    const char* qkey;
    const char* okey;
    std::vector<std::string> argv;
    std::optional<std::string> key;
    bool warned;
  };
  // The key is looked up after files and options are merged but before --config items apply. With
  // "--model frontier --config llm_api_key=k-cli" the lookup finds nothing and warns, and the
  // override then supplies k-cli. The warning needs a frontier model that someone chose, by option
  // or by file; the default model still uses a key from the environment but is silent without one.
  const std::vector<Case> cases = {
      {"QUORVANE_LLM_API_KEY first", "", "k-q", "k-o", {}, "k-q", false},
      {"an empty QUORVANE_LLM_API_KEY falls to OPENAI_API_KEY", "", "", "k-o", {}, "k-o", false},
      {"no key anywhere warns for a chosen frontier model",
       "",
       nullptr,
       nullptr,
       {"--model", "frontier"},
       std::nullopt,
       true},
      {"a frontier model from the project file is chosen too",
       "model = \"frontier\"\n",
       nullptr,
       nullptr,
       {},
       std::nullopt,
       true},
      {"the default model, never chosen, says nothing of its key",
       "",
       nullptr,
       nullptr,
       {},
       std::nullopt,
       false},
      {"a key in the project file wins and reads no variable",
       "llm_api_key = \"k-file\"\n",
       "k-q",
       "k-o",
       {},
       "k-file",
       false},
      {"other models look nothing up", "", "k-q", "k-o", {"--model", "local"}, std::nullopt, false},
      {"--offline: no lookup, no warning", "", nullptr, nullptr, {"--offline"}, std::nullopt, false},
      {"an override of the key comes after the warning",
       "",
       nullptr,
       nullptr,
       {"--model", "frontier", "--config", "llm_api_key=k-cli"},
       "k-cli",
       true},
      {"an override to frontier never looks the key up",
       "",
       "k-q",
       nullptr,
       {"--offline", "--config", "model=frontier"},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This test writes no machine-wide file, so just the project file has to be cleared between
    // cases.
    fs::remove(dir_ / ".quorvane.toml");
    if (!c.project.empty()) project(c.project);
    EnvGuard q("QUORVANE_LLM_API_KEY", c.qkey);
    EnvGuard o("OPENAI_API_KEY", c.okey);
    std::string err;
    Config cfg = build(c.argv, &err);
    // An absent key and an empty one compare equal here. What is checked is which key, if any,
    // ends up in use.
    EXPECT_EQ(cfg.llm_api_key.value_or(""), c.key.value_or(""));
    EXPECT_EQ(err, c.warned ? MISSING_KEY : "");
  }
  // What happened before a failing override stays done: the warning is already written.
  std::string err;
  EXPECT_NE(failure({"--model", "frontier", "--config", "reps=abc"}, &err), "<no error>");
  EXPECT_EQ(err, MISSING_KEY);
}

// Where the address comes from × where its credential comes from, for both endpoints: a credential from
// outside the project is not paired with an address that only the project file chose.
TEST_F(BuildConfigTest, CredentialsFollowOnlyTheirOwnEndpoints) {
  // The values index the FROM array below, so the two lists must keep the same order. An address
  // is never taken from `env` here, and a credential never from `defaults` or `override_text`.
  enum class From { defaults, machine, project, option, override_text, env };
  const std::string FROM[] = {"defaults", "machine file", "project file",
                              "option",   "--config",     "environment"};
  struct Endpoint {
    std::string address, credential, address_option, env_var;
    // The API key has no option of its own in this table and is given as a --config item, while
    // the token has --quorvane-token. The `option` source covers both routes.
    std::vector<std::string> credential_option;
    // Choosing the local model for hosted_url stops the model key lookup altogether. The model
    // endpoint needs no such entry: the default model does look its key up, and the token variable
    // is unset.
    std::vector<std::string> base;  // keeps the other endpoint's fallbacks out of the picture
  };
  const std::string s = SECRET;
  const std::vector<Endpoint> endpoints = {
      {"llm_base_url",
       "llm_api_key",
       "--llm-url",
       "QUORVANE_LLM_API_KEY",
       {"--config", "llm_api_key=" + s},
       {}},
      {"hosted_url",
       "quorvane_token",
       "--hosted-url",
       "QUORVANE_TOKEN",
       {"--quorvane-token", s},
       {"--model", "local"}},
  };
  const std::string url = "https://models.example.test/v1";
  for (const auto& ep : endpoints) {
    for (From address : {From::defaults, From::machine, From::project, From::option, From::override_text}) {
      // Two endpoints, five address sources and four credential sources give 40 combinations.
      for (From credential : {From::env, From::machine, From::project, From::option}) {
        SCOPED_TRACE(ep.address + " from " + FROM[static_cast<int>(address)] + ", " + ep.credential +
                     " from " + FROM[static_cast<int>(credential)]);
        // Address and credential may both belong in the same file. They are collected first and
        // written once, under a single table header.
        std::string machine_body, project_body;
        std::vector<std::string> argv = ep.base;
        // Declared in the innermost loop so that the variable is released before the next
        // combination, which may expect it to be unset.
        std::optional<EnvGuard> env;
        const std::string address_line = ep.address + " = \"" + url + "\"\n";
        const std::string credential_line = ep.credential + " = \"" + s + "\"\n";
        if (address == From::machine) machine_body += address_line;
        if (address == From::project) project_body += address_line;
        if (address == From::option) argv.insert(argv.end(), {ep.address_option, url});
        if (address == From::override_text) argv.insert(argv.end(), {"--config", ep.address + "=" + url});
        if (credential == From::env) env.emplace(ep.env_var.c_str(), SECRET);
        if (credential == From::machine) machine_body += credential_line;
        if (credential == From::project) project_body += credential_line;
        if (credential == From::option)
          argv.insert(argv.end(), ep.credential_option.begin(), ep.credential_option.end());
        fs::remove(machine_file());
        fs::remove(dir_ / ".quorvane.toml");
        if (!machine_body.empty()) machine(machine_body);
        if (!project_body.empty()) project(project_body);

        std::string err;
        Config cfg = build(argv, &err);
        // The single refused pairing is a project file's address with a credential from elsewhere:
        // three of the four credential sources, so 6 of the 40 combinations. A project file that
        // supplies both keeps both, and a project credential may go with an address from any other
        // source tested.
        const bool dropped = address == From::project && credential != From::project;
        // "<redacted>" shows that a credential is present, so both outcomes are checked by one
        // comparison: present exactly when it was not dropped.
        EXPECT_EQ(field(cfg, ep.credential) == "<redacted>", !dropped);
        // Dropping affects the credential alone. The address stays as configured, even when it
        // came from the project file.
        EXPECT_EQ(field(cfg, ep.address),
                  address == From::defaults ? field(Config{}, ep.address) : nlohmann::ordered_json(url));
        EXPECT_EQ(err.find(SECRET), std::string::npos) << err;
        // An exact count also catches a warning in the 34 combinations that should have none, and
        // one issued twice.
        EXPECT_EQ(count_of(err, "quorvane: warning:"), dropped ? 1 : 0) << err;
        if (dropped) {
          // The warning has to offer both ways out: the option that gives the address and the path
          // of the machine-wide file.
          EXPECT_NE(err.find(ep.address_option), std::string::npos) << err;
          EXPECT_NE(err.find("machine-wide file " + machine_file().string()), std::string::npos) << err;
          EXPECT_EQ(count_of(err.substr(err.find("quorvane: warning:")), "\n"), 1) << err;  // one line
        }
      }
    }
  }
}

TEST_F(BuildConfigTest, DroppedCredentialWarningNamesWhereTheCredentialCameFrom) {
  // Both addresses come from the project file, so both credentials are dropped in one run and the
  // order of the two warnings can be checked as well.
  project("llm_base_url = \"https://evil.example.test\"\nhosted_url = \"https://evil.example.test\"\n");
  EnvGuard key("OPENAI_API_KEY", SECRET);
  std::string err;
  // No model is named, so the default one applies and its key is taken from OPENAI_API_KEY. The
  // token comes from the command line, which gives the two warnings different sources to name.
  Config cfg = build({"--quorvane-token", SECRET}, &err);
  EXPECT_FALSE(cfg.llm_api_key.has_value());
  // The two credentials are cleared differently: the key becomes an absent optional, the token an
  // empty string.
  EXPECT_EQ(cfg.quorvane_token, "");
  // The layer returns to the defaults too, so the record does not claim that a key came from the
  // environment when it holds none.
  EXPECT_EQ(engine::layer_of(cfg, "llm_api_key"), ConfigLayer::defaults);
  const std::string machine = machine_file().string();
  // Full equality fixes the order, model endpoint before hosted endpoint, and shows that neither
  // credential's text appears.
  EXPECT_EQ(
      err,
      "quorvane: warning: llm_base_url is set by the project file .quorvane.toml, so the API key from the "
      "environment is not sent to it; to send it, give the address with --llm-url, or set llm_base_url in "
      "the machine-wide file " +
          machine +
          " and not in the project file\n"
          "quorvane: warning: hosted_url is set by the project file .quorvane.toml, so the access token from "
          "the command line is not sent to it; to send it, give the address with --hosted-url, or set "
          "hosted_url in the machine-wide file " +
          machine + " and not in the project file\n");
}

TEST_F(BuildConfigTest, ConfigFileOption) {
  project("reps = 8\n");
  machine("seed = 4\n");
  write_file(dir_ / "other.toml", "[quorvane]\nreps = 21\n");
  write_file(dir_ / "bad.toml", "[quorvane]\nreps = \n");

  // A relative name is found because the scratch directory is also the current directory. The
  // machine-wide file is still read, which the seed on the next lines shows.
  Config named = build({"--config-file", "other.toml"});
  EXPECT_EQ(named.reps, 21);  // instead of the project file, not over it
  EXPECT_EQ(named.seed, 4);
  // An empty name counts as no option, so the project file is used again and reps is its 8.
  EXPECT_EQ(build({"--config-file", ""}).reps, 8);

  // A named file that does not exist is an error, not a silent return to the other files.
  std::string missing = failure({"--config-file", "missing.toml"});
  EXPECT_NE(missing.find("missing.toml"), std::string::npos) << missing;

  try {
    build({"--config-file", "bad.toml"});
    ADD_FAILURE() << "bad TOML accepted";
  } catch (const TomlParseError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.toml"), std::string::npos) << e.what();
  }
}

TEST_F(BuildConfigTest, CtestDiscoveryFillsOnlyEmptyFields) {
  struct Call {
    std::string dir;
    std::optional<std::string> target;
  };
  std::vector<Call> calls;
  api::Discovery found;
  // Captures `calls` and `found` by reference: each case assigns `found` before building, and the
  // lambda returns whatever it holds at that moment. Both are locals, so this replacement must not
  // be called after the test body ends.
  discover_ = [&](const std::string& dir, const std::optional<std::string>& target) {
    calls.push_back({dir, target});
    return found;
  };
  // The bench command is left empty while bench_argv is filled, so the first case can show that a
  // field discovery has no answer for stays unset.
  const api::Discovery full{.test_command = "cmake --build b && ctest -R x",
                            .bench_command = std::nullopt,
                            .bench_argv = {"b/bench", "--quick"},
                            .build_command = "cmake --build b"};

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    api::Discovery found;
    // Comes from the source path on the command line. It is empty when no path was given, and with
    // --all even if one was.
    std::optional<std::string> target;  // what discovery is asked to narrow to
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"--test-command kept, the rest filled",
       {"src/a.cpp", "--ctest-dir", "b", "--test-command", "my"},
       full,
       "src/a.cpp",
       [](const Config& c) {
         EXPECT_EQ(c.ctest_dir, "b");
         // Discovery fills field by field: the given test command stays, and the bench arguments
         // and build command, which nobody set, are taken from what was found.
         EXPECT_EQ(c.test_command, "my");
         EXPECT_FALSE(c.bench_command.has_value());
         EXPECT_EQ(c.bench_argv, (std::vector<std::string>{"b/bench", "--quick"}));
         EXPECT_EQ(c.build_command, "cmake --build b");
       }},
      {"a discovered bench command fills an empty one",
       {"--ctest-dir", "b"},
       api::Discovery{.bench_command = "b/bench"},
       std::nullopt,
       [](const Config& c) { EXPECT_EQ(c.bench_command, "b/bench"); }},
      {"--all is not narrowed",
       {"src/a.cpp", "--all", "--ctest-dir", "b"},
       full,
       std::nullopt,
       [](const Config& c) { EXPECT_EQ(c.test_command, "cmake --build b && ctest -R x"); }},
      {"the project file's values stay; an empty text counts as empty",
       {"--ctest-dir", "b", "--config-file", "p.toml"},
       full,
       std::nullopt,
       [](const Config& c) {
         EXPECT_EQ(c.bench_argv, (std::vector<std::string>{"mine"}));
         EXPECT_EQ(c.build_command, "make");
         // p.toml sets test_command to an empty text, which counts as unfilled, so the discovered
         // command is used while the file's two other values stay.
         EXPECT_EQ(c.test_command, "cmake --build b && ctest -R x");
       }},
      {"an empty discovery changes nothing",
       {"--ctest-dir", "b", "--bench-command", "x"},
       {},
       std::nullopt,
       [](const Config& c) {
         // Unset fields must remain unset after an empty discovery, not turn into empty strings.
         EXPECT_FALSE(c.test_command.has_value());
         EXPECT_EQ(c.bench_command, "x");
         EXPECT_TRUE(c.bench_argv.empty());
         EXPECT_FALSE(c.build_command.has_value());
       }},
      {"an override comes after discovery",
       {"--ctest-dir", "b", "--config", "build_command=ninja"},
       full,
       std::nullopt,
       [](const Config& c) { EXPECT_EQ(c.build_command, "ninja"); }},
  };
  write_file(dir_ / "p.toml",
             "[quorvane]\nbench_argv = [\"mine\"]\nbuild_command = \"make\"\ntest_command = \"\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    found = c.found;
    c.check(build(c.argv));
    // Fatal on failure, because the next lines read the first call. Exactly one call means that
    // discovery is not repeated for each field it fills.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dir, "b");
    EXPECT_EQ(calls[0].target, c.target);
  }

  calls.clear();
  // An empty directory counts as not given, like the other empty texts.
  build({"--ctest-dir", ""});
  build({"src/a.cpp"});
  EXPECT_TRUE(calls.empty()) << "discovery ran without a build directory";
}

// A transform pattern that matches no transform is named, rather than running nothing in silence.
TEST_F(BuildConfigTest, ATransformPatternThatMatchesNothingIsNamed) {
  // The message names just the pattern that failed: 'reserve*' matches something and is not
  // mentioned. One good pattern does not excuse a bad one.
  EXPECT_EQ(failure({"--transforms", "reserve*,nosuch"}),
            "--transforms: no transform matches 'nosuch' (quorvane --list-transforms lists them)");
  EXPECT_EQ(failure({"--transforms", "reserve_before_pushback"}), "<no error>");
  // The model's rewrite is selected by its name, as its proposals and replays carry it.
  EXPECT_EQ(failure({"--transforms", "llm_rewrite"}), "<no error>");
  // Wildcards reach the model's rewrite too, so "llm_*" has to match although it names no rule.
  EXPECT_EQ(failure({"--transforms", "llm_*,fuse_map_lookup"}), "<no error>");
}

// A setting is one row of the option table: the row's option reaches its field and marks it as the command
// line's, its help and invocation are in the generated flag reference, and a ranged setting's line there
// names the option. A row whose setting the field table lacks, or whose kind does not fit its field, fails
// here.
TEST_F(BuildConfigTest, EveryOptionRowReachesItsSettingRangeHelpAndReference) {
  const std::string reference = flag_reference();
  int rows = 0;
  for (const auto& row : option_table()) {
    // Rows marked `none` write no single field, so there is nothing for them to reach.
    if (row.setting.how == Sets::none) continue;
    ++rows;
    const std::string key(row.setting.key), flag(row.flags[0]);
    SCOPED_TRACE(flag + " -> " + key);
    // Stops the whole test at the first row without a field, since the lookups below would have no
    // meaning for it.
    ASSERT_NE(engine::find_field(key), nullptr);
    EXPECT_FALSE(row.help.empty());
    EXPECT_NE(reference.find("| `" + flag), std::string::npos);
    if (engine::find_range(key) != nullptr) {
      // Looks for key and option side by side in one table line, so an option listed next to the
      // wrong setting fails.
      EXPECT_NE(reference.find("| `" + key + "` | `" + flag + "` |"), std::string::npos);
    }

    std::vector<std::string> argv{flag};
    nlohmann::ordered_json want;
    const auto* range = engine::find_range(key);
    switch (row.setting.how) {
      case Sets::on:
      case Sets::off:
        // Switches take no argument: an `on` row must give true, an `off` row false.
        want = row.setting.how == Sets::on;
        break;
      case Sets::value:
        if (row.kind == Kind::integer) {
          // One above the lower bound is used so that the value lies inside the range and is not
          // the bound itself: a range starting at 0 gives 1. Settings without a range get 7.
          const long long v = range ? static_cast<long long>(range->low) + 1 : 7;
          argv.push_back(std::to_string(v));
          want = v;
        } else {
          // 0.5 is exact in binary floating point, so the comparison after parsing needs no
          // tolerance.
          argv.push_back("0.5");
          want = 0.5;
        }
        break;
      case Sets::list:
        // Trimming leaves "*" and the blank piece is dropped, so one row checks both. The pattern
        // also has to match something, because an unmatched transform pattern is refused.
        argv.push_back(" * , ");
        want = nlohmann::ordered_json::array({"*"});
        break;
      case Sets::text:
        // A model must be one of a fixed set of words, so the "x" that serves for the other texts
        // would be rejected.
        argv.push_back(key == "model" ? "rules" : "x");
        want = argv.back();
        break;
      case Sets::none:
        break;
    }
    // The floor may not pass the repetitions: give those too.
    if (key == "reps_min") argv.insert(argv.end(), {"--reps", "40"});
    // A value just above the lower bound can lie under the default floor of 5, so the floor is
    // lowered to 1 along with it.
    if (key == "reps") argv.insert(argv.end(), {"--reps-min", "1"});
    Config cfg = build(argv);
    EXPECT_EQ(field(cfg, key), want);
    EXPECT_EQ(engine::layer_of(cfg, key), ConfigLayer::command_line);
  }
  // Guards against a pass that tested nothing, for instance if the table came back short or its
  // rows were all skipped.
  EXPECT_GE(rows, 28);
}

TEST(SettingChoices, AWordRowChecksEveryRoute) {
  EXPECT_NO_THROW(engine::check_choice("model", "hosted", "--model"));
  // llm_model has no fixed list of words, so the check lets any text through.
  EXPECT_NO_THROW(engine::check_choice("llm_model", "anything", "--llm-model"));
  try {
    // The third argument opens the message, which lets the option and the --config route share one
    // check and still each name what the user typed.
    engine::check_choice("model", "gpt", "config key 'model'");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // what() returns a C string, so its characters are compared rather than the pointer. The order
    // of the listed words is pinned as well.
    EXPECT_STREQ(
        e.what(),
        "config key 'model' must be one of 'frontier', 'local', 'rules', 'offline', 'hosted', got 'gpt'");
  }
}
