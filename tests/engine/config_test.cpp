// Layered configuration loading, the field table, by-name overrides and the redacted rendering.
#include "engine/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

using namespace quorvane;
using namespace quorvane::engine;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;

namespace {

// The scratch home fixture with the XDG configuration directory present.
class ConfigFixture : public testutil::ScratchHomeTest {
 protected:
  ConfigFixture() : ScratchHomeTest("quorvane-config-test-") {}
  void SetUp() override {
    ScratchHomeTest::SetUp();
    fs::create_directories(dir_ / "xdg");
  }
  // Tests write here to fill the lower layer that Config::load() reads. Errors about this file
  // quote its full path, while the project file appears in messages as plain ".quorvane.toml",
  // because it is opened by its relative name from dir_.
  fs::path global() const { return dir_ / "xdg" / "quorvane" / "config.toml"; }
};

// Runs f and hands back the text of what it threw, so a test can compare wording. A normal return
// gives "<no error>", which a search for expected words then fails on with readable output. A
// check that some text is absent also holds for "<no error>".
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

// Adding a field to the table means raising both counts here. The set drops repeated names, so it
// reaches 43 only when no two rows share one.
TEST(ConfigFields, TableCoversEveryFieldOnceInOrder) {
  ASSERT_EQ(CONFIG_FIELDS.size(), 43u);
  std::set<std::string_view> names;
  for (const auto& f : CONFIG_FIELDS) names.insert(f.name);
  EXPECT_EQ(names.size(), 43u);
  EXPECT_EQ(CONFIG_FIELDS.front().name, "min_rung");
  EXPECT_EQ(CONFIG_FIELDS.back().name, "seed");
  ASSERT_NE(find_field("allow_regression"), nullptr);
  EXPECT_EQ(find_field("allow_regression")->kind, FieldKind::RealMap);
  EXPECT_EQ(find_field("nope"), nullptr);
  // The comparison is with the exact set, so it fails both when a secret flag is lost and when a
  // new secret field is added without being listed here.
  std::set<std::string_view> secret;
  for (const auto& f : CONFIG_FIELDS)
    if (f.secret) secret.insert(f.name);
  EXPECT_EQ(secret, (std::set<std::string_view>{"llm_api_key", "quorvane_token"}));
  // The rendering follows the table, so its keys are the field names in declaration order.
  auto j = config_to_json(Config{});
  // Keys and rows are paired by position, so the JSON type has to keep insertion order. One that
  // sorted its keys would fail at the first row, "min_rung".
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), CONFIG_FIELDS[i].name);
}

// Each range row names a numeric field whose code default lies inside the range, and refuses just outside;
// every numeric field has a row, so none takes a negative or NaN unchecked.
TEST(ConfigRanges, EveryNumericFieldHasARowWithItsDefaultInside) {
  const Config defaults;
  for (const auto& f : CONFIG_FIELDS) {
    const bool numeric =
        f.kind == FieldKind::Int || f.kind == FieldKind::Real || f.kind == FieldKind::RealMap;
    // Equality works in both directions: a numeric field without a row fails, and so does a text,
    // list or boolean field that has one.
    EXPECT_EQ(find_range(f.name) != nullptr, numeric) << f.name;
  }
  for (const auto& r : FIELD_RANGES) {
    SCOPED_TRACE(std::string(r.key));
    const FieldInfo* f = find_field(r.key);
    ASSERT_NE(f, nullptr);
    // Compares addresses, not contents. One lookup can return only one row, so a second row for
    // the same key would fail here.
    EXPECT_EQ(find_range(r.key), &r);
    if (f->kind == FieldKind::RealMap) {
      // A map has no single value to check, so the bound applies to each entry. The defaults 0.1
      // and 0.12 are compared with the row's low end.
      for (const auto& [objective, fraction] : defaults.allow_regression) EXPECT_GE(fraction, r.low);
      continue;
    }
    if (f->kind == FieldKind::Int) {
      // The member pointer sits in a variant. std::get throws if its type disagrees with the
      // field's kind, so the row's kind and member are checked against each other as well.
      const long long value = defaults.*std::get<long long Config::*>(f->member);
      EXPECT_NO_THROW(check_range(r.key, value, "d"));
      EXPECT_NO_THROW(check_range(r.key, static_cast<long long>(r.low), "d"));
      // One below the low end is the nearest refused integer: for reps the low end is 1, so 0 must
      // throw. The casts keep the argument a long long, so the integer form of check_range is
      // called.
      EXPECT_THROW(check_range(r.key, static_cast<long long>(r.low) - 1, "d"), ValueError);
      // The upper bound is optional. A row without one has no nearest value above to refuse.
      if (r.high) {
        EXPECT_THROW(check_range(r.key, static_cast<long long>(*r.high) + 1, "d"), ValueError);
      }
      continue;
    }
    ASSERT_EQ(f->kind, FieldKind::Real);
    EXPECT_NO_THROW(check_range(r.key, defaults.*std::get<double Config::*>(f->member), "d"));
    EXPECT_NO_THROW(check_range(r.key, r.low, "d"));
    // NaN compares false with everything, so a check written only as "below low or above high"
    // would let it through. The infinities must be refused even where the row has no upper bound.
    for (double bad : {r.low - 0.001, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
      EXPECT_THROW(check_range(r.key, bad, "d"), ValueError) << bad;
    }
    if (r.high) {
      EXPECT_THROW(check_range(r.key, *r.high + 0.001, "d"), ValueError);
    }
  }
  // The third argument becomes the subject of the sentence, so the same check can speak about a
  // file key, an option or any other source. These three pin the whole wording: a low bound alone,
  // two bounds with a note, and how the refused value is printed.
  EXPECT_EQ(message_of([] { check_range("reps", 0LL, "the subject"); }),
            "the subject must be at least 1, got 0");
  EXPECT_EQ(message_of([] { check_range("fp_tolerance", std::nan(""), "--fp-tolerance"); }),
            "--fp-tolerance must be from 0 to 1 (0 = exact comparison), got nan");
  EXPECT_EQ(message_of([] { check_range("min_speedup_pct", -2.5, "s"); }),
            "s must be from 0 to 100 (0 = no smallest gain; the project-test check then takes 2), got -2.5");
}

// A file and an override text refuse the same values of every ranged setting, in the same words after
// their own subject; the lowest value of each is taken on both routes.
class ConfigRangeRoutes : public ConfigFixture {};

// For each row the same bad text goes through Config::load() and through set_field_from_text(),
// and the two messages are compared. A new row in FIELD_RANGES is covered without any change here.
TEST_F(ConfigRangeRoutes, EverySettingIsCheckedInFilesAndOverrides) {
  for (const auto& r : FIELD_RANGES) {
    SCOPED_TRACE(std::string(r.key));
    const FieldInfo* f = find_field(r.key);
    const std::string key(r.key);
    if (f->kind == FieldKind::RealMap) {
      // For a map the message names the entry as well as the key, since one bad entry among
      // several could not be found otherwise.
      write_file(dir_ / ".quorvane.toml", "[quorvane]\n" + key + " = { p50 = -0.1 }\n");
      EXPECT_NE(message_of([] { Config::load(); }).find("config key 'allow_regression' entry 'p50' must be"),
                std::string::npos);
      write_file(dir_ / ".quorvane.toml", "[quorvane]\n" + key + " = { p50 = nan }\n");
      EXPECT_THROW(Config::load(), ValueError);
      // There is no second route to compare: set_field_from_text() refuses allow_regression
      // whatever its text.
      continue;
    }
    const bool integer = f->kind == FieldKind::Int;
    // Integers are printed without a decimal point because an integer field refuses "1.0".
    // std::to_string gives a real six decimals, so a low end of 0 is written as 0.000000.
    const std::string low = integer ? std::to_string(static_cast<long long>(r.low)) : std::to_string(r.low);
    const std::string below =
        integer ? std::to_string(static_cast<long long>(r.low) - 1) : std::to_string(r.low - 0.5);
    std::vector<std::string> bad{below};
    // TOML spells these as floats, so they are added only for real fields. An integer field would
    // refuse them for their kind, with other words than the range message.
    if (!integer) bad.insert(bad.end(), {"nan", "-inf", "inf"});
    for (const auto& text : bad) {
      SCOPED_TRACE(text);
      write_file(dir_ / ".quorvane.toml", "[quorvane]\n" + key + " = " + text + "\n");
      const std::string in_file = message_of([] { Config::load(); });
      EXPECT_NE(in_file.find(".quorvane.toml: config key '" + key + "' must be "), std::string::npos)
          << in_file;
      Config over;
      const std::string in_text = message_of([&] { set_field_from_text(over, key, text); });
      // rfind with position 0 is a "starts with" test. The override message begins at the key,
      // while the file message has the file name in front, hence the plain find above.
      EXPECT_EQ(in_text.rfind("config key '" + key + "' must be ", 0), 0u) << in_text;
      // Cutting at " must be " removes the differing subjects. For reps = 0 both sides become "
      // must be at least 1, got 0".
      EXPECT_EQ(in_file.substr(in_file.find(" must be ")), in_text.substr(in_text.find(" must be ")));
    }
    write_file(dir_ / ".quorvane.toml", "[quorvane]\n" + key + " = " + low + "\n");
    EXPECT_NO_THROW(Config::load());
    Config over;
    EXPECT_NO_THROW(set_field_from_text(over, key, low));
  }
}

TEST_F(ConfigFixture, NoFilesGivesCodeDefaults) {
  Config c = Config::load();
  // Comparing the renderings covers the whole table at once, but it would not notice a changed
  // default, since both sides would change together. The literal values below pin those.
  EXPECT_EQ(util::json_line(config_to_json(c)), util::json_line(config_to_json(Config{})));
  EXPECT_EQ(c.model, "frontier");
  EXPECT_EQ(c.min_rung, 3);
  EXPECT_EQ(c.objectives, (std::vector<std::string>{"p50", "p99", "peak_memory"}));
  EXPECT_EQ(c.allow_regression, (std::map<std::string, double>{{"binary_size", 0.1}, {"peak_memory", 0.12}}));
  EXPECT_EQ(c.transforms, std::vector<std::string>{"*"});
  EXPECT_TRUE(c.bench_argv.empty());
  EXPECT_EQ(c.llm_base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(c.hosted_url, "http://127.0.0.1:8724");
  EXPECT_EQ(c.llm_model, "quorvane2.5-coder:7b");
  EXPECT_FALSE(c.test_command.has_value());
  EXPECT_FALSE(c.llm_api_key.has_value());
  EXPECT_EQ(c.quorvane_token, "");
}

// Layers merge key by key. candidates is in both files, so the project's 2 replaces 4, while seed
// and model are only in the machine-wide file and stay.
TEST_F(ConfigFixture, ProjectFileWinsOverMachineWideFile) {
  write_file(global(), "[quorvane]\ncandidates = 4\nseed = 7\nmodel = \"rules\"\n");
  // Only keys inside [quorvane] are settings. The stray top and the reps under [other] are passed
  // over, although an unknown key inside the table would be an error.
  write_file(dir_ / ".quorvane.toml",
             "top = 1\n[quorvane]\ncandidates = 2\ntest_command = \"\"\n"
             "bench_argv = [\"-n\", \"3\"]\n[other]\nreps = 99\n");
  Config c = Config::load();
  EXPECT_EQ(c.candidates, 2);
  EXPECT_EQ(c.seed, 7);
  EXPECT_EQ(c.model, "rules");
  EXPECT_EQ(c.reps, 12);                    // [other] is not the configuration table
  ASSERT_TRUE(c.test_command.has_value());  // present and empty, not absent
  EXPECT_EQ(*c.test_command, "");
  EXPECT_EQ(c.bench_argv, (std::vector<std::string>{"-n", "3"}));
}

// The rule under test: a credential may not go to an address that the project file chose, unless
// the project file supplied that credential too. Which layer set each key decides this, not the
// values.
TEST_F(ConfigFixture, RecordsTheLayerThatSetEachKeyAndKeepsACredentialFromAProjectChosenAddress) {
  write_file(global(), "[quorvane]\nllm_api_key = \"k-machine\"\nhosted_url = \"https://h.example\"\n");
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nllm_base_url = \"https://elsewhere.example\"\n");
  Config c = Config::load();
  EXPECT_EQ(layer_of(c, "llm_api_key"), ConfigLayer::machine_file);
  EXPECT_EQ(layer_of(c, "hosted_url"), ConfigLayer::machine_file);
  EXPECT_EQ(layer_of(c, "llm_base_url"), ConfigLayer::project_file);
  EXPECT_EQ(layer_of(c, "quorvane_token"), ConfigLayer::defaults);
  // A cloned repository's file names the address; the key is the user's own.
  EXPECT_FALSE(credential_may_follow(c, "llm_base_url", "llm_api_key"));
  // The token was set by no file, yet the pair is allowed because the address came from the
  // machine-wide file.
  EXPECT_TRUE(credential_may_follow(c, "hosted_url", "quorvane_token"));
  Config code_set = c;
  code_set.llm_api_key = "k-code";  // assigned in code, not by the project file: still not paired
  // Erasing the record leaves the key with a value but no noted layer, as happens when code
  // assigns a field directly.
  code_set.set_by.erase("llm_api_key");
  EXPECT_FALSE(credential_may_follow(code_set, "llm_base_url", "llm_api_key"));

  // The override moves the address from project_file to override_text, while the key's own layer
  // is unchanged. That alone turns the answer from false to true. code_set is a separate copy, so
  // it is not affected.
  set_field_from_text(c, "llm_base_url", "https://chosen.example");  // the user names the address again
  EXPECT_EQ(layer_of(c, "llm_base_url"), ConfigLayer::override_text);
  EXPECT_TRUE(credential_may_follow(c, "llm_base_url", "llm_api_key"));

  write_file(dir_ / ".quorvane.toml",
             "[quorvane]\nllm_base_url = \"https://p.example\"\nllm_api_key = \"k-project\"\n");
  Config both = Config::load();
  EXPECT_TRUE(credential_may_follow(both, "llm_base_url", "llm_api_key"));  // the file brought its own key
}

TEST_F(ConfigFixture, ExplicitProjectPathReplacesDefaultName) {
  // The default-named file is present with a different value, so a result of 30 shows that the
  // explicit path won over it.
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nreps = 1\n");
  write_file(dir_ / "sub" / "other.toml", "[quorvane]\nreps = 30\n");
  EXPECT_EQ(Config::load(dir_ / "sub" / "other.toml").reps, 30);
  EXPECT_EQ(Config::load(fs::path()).reps, 1);  // empty means the default name
}

TEST_F(ConfigFixture, MissingNamedFileIsAnErrorButMissingDefaultsAreNot) {
  fs::path missing = dir_ / "misspelt.toml";
  // A path the caller names must exist, or a typing error would silently run with defaults. The
  // default locations are optional, so their absence is normal.
  std::string msg = message_of([&] { Config::load(missing); });
  EXPECT_NE(msg.find(missing.string()), std::string::npos) << msg;
  EXPECT_THROW(Config::load(missing), ValueError);
  EXPECT_NO_THROW(Config::load());
}

// The default map holds binary_size and peak_memory. A file that gives only binary_size leaves
// just that entry: the peak_memory default is dropped, not merged in. The inline table and the
// sub-table spelling must behave alike.
TEST_F(ConfigFixture, AllowRegressionIsReplacedWhole) {
  for (const char* text : {"[quorvane]\nallow_regression = { binary_size = 0.2 }\n",
                           "[quorvane]\n[quorvane.allow_regression]\nbinary_size = 0.2\n"}) {
    write_file(dir_ / ".quorvane.toml", text);
    EXPECT_EQ(Config::load().allow_regression, (std::map<std::string, double>{{"binary_size", 0.2}})) << text;
  }
  // The entry may name an objective the defaults lack, and the TOML integer 1 is taken as 1.0.
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nallow_regression = { p99 = 1 }\n");
  EXPECT_EQ(Config::load().allow_regression, (std::map<std::string, double>{{"p99", 1.0}}));
}

// Each record owns its containers. Changes to a must reach neither the record loaded beside it nor
// a freshly built Config, which a shared default map would allow.
TEST_F(ConfigFixture, RecordsDoNotShareTheirMaps) {
  Config a = Config::load();
  Config b = Config::load();
  a.allow_regression["p50"] = 0.5;
  a.objectives.push_back("binary_size");
  EXPECT_EQ(b.allow_regression.count("p50"), 0u);
  EXPECT_EQ(Config{}.allow_regression.size(), 2u);
  EXPECT_EQ(b.objectives.size(), 3u);
}

// An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME. Used
// literally, it would give a path relative to the working directory.
TEST_F(ConfigFixture, EmptyXdgMeansHomeConfig) {
  EnvGuard empty("XDG_CONFIG_HOME", "");
  EXPECT_EQ(global_config_path(), dir_ / "home" / ".config" / "quorvane" / "config.toml");
  write_file(dir_ / "home" / ".config" / "quorvane" / "config.toml", "[quorvane]\nseed = 5\n");
  EXPECT_EQ(Config::load().seed, 5);
  // A relative value is used as given, not made absolute or replaced by the fallback.
  EnvGuard relative("XDG_CONFIG_HOME", "rel/dir");
  EXPECT_EQ(global_config_path(), fs::path("rel/dir/quorvane/config.toml"));
}

// The conversion goes one way only: the integer 3 is taken for a real field, but reps = 1.5 is
// refused for an integer field.
TEST_F(ConfigFixture, IntegerIsAcceptedForReal) {
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nmin_speedup_pct = 3\nfp_tolerance = 1e-6\n");
  Config c = Config::load();
  EXPECT_DOUBLE_EQ(c.min_speedup_pct, 3.0);
  EXPECT_DOUBLE_EQ(c.fp_tolerance, 1e-6);
}

// Each line is valid TOML, so the failure comes from the kind check, a ValueError and not a parse
// error. Lists and maps are checked inside as well: the 1 in objectives and the "x" in
// allow_regression are refused although their containers have the right kind.
TEST_F(ConfigFixture, ValueOfWrongKindNamesTheKey) {
  struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"reps = \"12\"", "reps"},
      {"reps = 1.5", "reps"},
      {"adaptive = 2", "adaptive"},
      {"adaptive = \"maybe\"", "adaptive"},
      {"fp_tolerance = \"x\"", "fp_tolerance"},
      {"model = 3", "model"},
      {"test_command = false", "test_command"},
      {"objectives = \"p50\"", "objectives"},
      {"objectives = [\"p50\", 1]", "objectives"},
      {"allow_regression = 0.1", "allow_regression"},
      {"allow_regression = { p50 = \"x\" }", "allow_regression"},
      {"llm_api_key = 12345", "llm_api_key"},
  };
  for (const auto& c : cases) {
    write_file(dir_ / ".quorvane.toml", std::string("[quorvane]\n") + c.line + "\n");
    std::string msg = message_of([] { Config::load(); });
    EXPECT_NE(msg.find(std::string("'") + c.key + "'"), std::string::npos) << c.line << " -> " << msg;
    EXPECT_THROW(Config::load(), ValueError) << c.line;
  }
  // A credential of the wrong kind is named by its key only; its value stays out of the message.
  for (const char* line : {"llm_api_key = 918273645", "quorvane_token = [\"tok-zq81\"]",
                           "quorvane_token = { v = \"tok-zq81\" }"}) {
    write_file(dir_ / ".quorvane.toml", std::string("[quorvane]\n") + line + "\n");
    std::string msg = message_of([] { Config::load(); });
    EXPECT_EQ(msg.find("918273645"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("zq81"), std::string::npos) << msg;
  }
  // The machine-wide file is checked the same way and named in the message.
  fs::remove(dir_ / ".quorvane.toml");
  // With the project file removed above, the error can only come from this file.
  write_file(global(), "[quorvane]\nseed = \"7\"\n");
  std::string msg = message_of([] { Config::load(); });
  EXPECT_NE(msg.find(global().string()), std::string::npos) << msg;
}

// The build limit (CPU seconds of one compile or link step) takes 1 s to a day, from a file or an override
// text alike; a value outside is refused with the key named, so no build runs unbounded or is never started.
TEST_F(ConfigFixture, BuildTimeoutIsBoundedWhereverItIsSet) {
  EXPECT_EQ(Config{}.build_timeout_sec, 120);
  struct Case {
    const char* value;
    std::optional<long long> taken;  // none: refused
  } cases[] = {{"1", 1},
               {"300", 300},
               {"86400", 86400},
               {"0", std::nullopt},
               {"-5", std::nullopt},
               {"86401", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    write_file(dir_ / ".quorvane.toml", std::string("[quorvane]\nbuild_timeout_sec = ") + c.value + "\n");
    Config over;
    if (c.taken) {
      EXPECT_EQ(Config::load().build_timeout_sec, *c.taken);
      set_field_from_text(over, "build_timeout_sec", c.value);
      EXPECT_EQ(over.build_timeout_sec, *c.taken);
      continue;
    }
    EXPECT_NE(message_of([] { Config::load(); }).find("'build_timeout_sec' must be from 1 to 86400"),
              std::string::npos);
    EXPECT_THROW(set_field_from_text(over, "build_timeout_sec", c.value), ValueError);
    // The refused text must leave the field alone: it still holds its default of 120, so the range
    // is checked before the value is stored.
    EXPECT_EQ(over.build_timeout_sec, 120);
  }
}

TEST_F(ConfigFixture, MalformedFilesFail) {
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nreps = = 3\n");
  EXPECT_THROW(Config::load(), TomlParseError);
  std::string msg = message_of([] { Config::load(); });
  EXPECT_NE(msg.find(".quorvane.toml"), std::string::npos) << msg;

  // A malformed credential is a parse error that quotes nothing of the credential.
  struct Leak {
    const char* line;
    const char* secret_part;
  } leaks[] = {{"llm_api_key = sk-live-abcdef0123", "sk-l"},
               {"quorvane_token = trusted99", "trus"},
               {"quorvane_token = fals3", "fals"},
               {"llm_api_key = \"sk\\qx\"", "\\q"},
               {"llm_api_key = 12zq", "zq"}};
  for (const auto& l : leaks) {
    write_file(dir_ / ".quorvane.toml", std::string("[quorvane]\n") + l.line + "\n");
    msg = message_of([] { Config::load(); });
    // The position stays in the message. The credential is on the second line, after the table
    // header, so the user can find it without seeing its text.
    EXPECT_NE(msg.find(":2:"), std::string::npos) << msg;
    // Only the reason is searched, since the part before it carries the file name and position.
    std::string reason = msg.substr(msg.find("invalid TOML"));
    EXPECT_EQ(reason.find(l.secret_part), std::string::npos) << l.line << " -> " << msg;
    // Banning the quote mark itself also catches an echoed snippet shorter than the listed
    // fragment.
    EXPECT_EQ(reason.find('\''), std::string::npos) << msg;
  }

  // This is valid TOML with a number where the table belongs, so it is a ValueError rather than a
  // TomlParseError.
  write_file(dir_ / ".quorvane.toml", "quorvane = 3\n");
  EXPECT_THROW(Config::load(), ValueError);

  // The byte 0xff cannot occur in UTF-8, which TOML requires, so the file fails as a parse error
  // before any key is looked at.
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nmodel = \"\xff\"\n");
  EXPECT_THROW(Config::load(), TomlParseError);

  // A file without a [quorvane] table is accepted and changes nothing, so reps keeps its default
  // of 12.
  write_file(dir_ / ".quorvane.toml", "[other]\nreps = 1\n");
  EXPECT_EQ(Config::load().reps, 12);
}

// Booleans are booleans on every route: the words and 0/1, in any case; any other text is refused with the
// key and the text named, never read as false.
TEST_F(ConfigFixture, BooleansTakeTheWordsAndRefuseTheRest) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {{"true", true},      {"ON", true},           {"Yes", true},       {"1", true},
               {" on ", true},      {"false", false},       {"Off", false},      {"NO", false},
               {"0", false},        {"ture", std::nullopt}, {"", std::nullopt},  {"enabled", std::nullopt},
               {"y", std::nullopt}, {"2", std::nullopt},    {"-1", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bool_text(c.text), c.want);
    Config over;
    // Starts from the opposite of the wanted value, so an accepted text has to change the field
    // for the check to pass.
    over.sandbox = !c.want.value_or(false);
    // The project file may not turn isolation off, so a boolean it may set stands in for the file route.
    const std::string quoted_line = std::string("[quorvane]\nmetamorphic = \"") + c.text + "\"\n";
    // The word is written as a TOML string here, so a quoted "off" in a file must mean the same as
    // the override text off.
    write_file(dir_ / ".quorvane.toml", quoted_line);
    if (c.want) {
      set_field_from_text(over, "sandbox", c.text);
      EXPECT_EQ(over.sandbox, *c.want);
      EXPECT_EQ(Config::load().metamorphic, *c.want);
    } else {
      EXPECT_EQ(message_of([&] { set_field_from_text(over, "sandbox", c.text); }),
                std::string("config key 'sandbox' expects a boolean, got '") + c.text + "'");
      EXPECT_EQ(
          message_of([] { Config::load(); }),
          ".quorvane.toml: config key 'metamorphic' expects a boolean, got '" + std::string(c.text) + "'");
    }
  }
  // Bare TOML integers 0 and 1 are taken as booleans too. Other numbers are not: adaptive = 2 is
  // refused.
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nadaptive = 1\nuse_cache = 0\n");
  Config c = Config::load();
  EXPECT_TRUE(c.adaptive);
  EXPECT_FALSE(c.use_cache);
}

// A project file comes with the repository: it may tighten isolation but not loosen it. What it may not
// set is left as the machine-wide file or the defaults had it, and one warning line says so.
TEST_F(ConfigFixture, ProjectFileCannotWeakenIsolation) {
  // machine and project are the lines placed under [quorvane] in each file. The project's memory
  // limit is measured against what the layers below gave, not against the default of 2048: after a
  // machine-wide 4096, 3000 is a tightening and is taken without a warning; after 1024 the same
  // 3000 is dropped with one.
  struct Case {
    const char* machine;
    const char* project;
    bool sandbox;
    long long mem;
    std::size_t warnings;
  } cases[] = {
      {"", "sandbox = false", true, 2048, 1},
      {"", "sandbox = \"off\"", true, 2048, 1},
      {"", "sandbox_mem_mb = 8192", true, 2048, 1},
      {"", "sandbox = false\nsandbox_mem_mb = 4096", true, 2048, 2},
      {"", "sandbox_mem_mb = 512\nsandbox = true", true, 512, 0},
      {"sandbox_mem_mb = 4096", "sandbox_mem_mb = 3000", true, 3000, 0},
      {"sandbox_mem_mb = 1024", "sandbox_mem_mb = 3000", true, 1024, 1},
      {"sandbox = false", "sandbox = false", false, 2048, 0},  // the user's own choice stands
      {"sandbox = false", "sandbox = true", true, 2048, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " | " + c.project);
    write_file(global(), std::string("[quorvane]\n") + c.machine + "\n");
    write_file(dir_ / ".quorvane.toml", std::string("[quorvane]\n") + c.project + "\n");
    Config cfg = Config::load();
    EXPECT_EQ(cfg.sandbox, c.sandbox);
    EXPECT_EQ(cfg.sandbox_mem_mb, c.mem);
    ASSERT_EQ(cfg.load_warnings.size(), c.warnings);
    for (const auto& w : cfg.load_warnings) {
      EXPECT_EQ(w.rfind("quorvane: warning: the project file .quorvane.toml sets ", 0), 0u) << w;
      // The warning names the machine-wide file because that is where the user may make the
      // refused setting.
      EXPECT_NE(w.find(global().string()), std::string::npos) << w;
    }
    if (c.warnings > 0) {
      // A refused key must not be recorded as set by the project file either, or layer_of() would
      // credit a value that was dropped.
      EXPECT_NE(layer_of(cfg, "sandbox"), ConfigLayer::project_file);
    }
  }
  // The last case left sandbox = false in the machine-wide file. With that in place the project's
  // line would change nothing and give no warning, so the file is reset to an empty table first.
  write_file(global(), "[quorvane]\n");
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nsandbox = false\n");
  EXPECT_EQ(
      Config::load().load_warnings.front(),
      "quorvane: warning: the project file .quorvane.toml sets sandbox = false, which a project file may "
      "not: isolation stays on; to turn it off, give --no-sandbox or set it in the machine-wide file " +
          global().string());
}

// A key that names no setting is refused with the file and the key, as a --config item is: a misspelt
// setting must not pass as its default.
TEST_F(ConfigFixture, UnknownKeysAreRefusedNamingFileAndKey) {
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nmin_rnug = 1\n");
  EXPECT_EQ(message_of([] { Config::load(); }), ".quorvane.toml: unknown config key 'min_rnug'");
  // The project file goes first, because its own unknown key would still stop the load.
  fs::remove(dir_ / ".quorvane.toml");
  write_file(global(), "[quorvane]\nsandbox_mem = 64\n");
  EXPECT_EQ(message_of([] { Config::load(); }), global().string() + ": unknown config key 'sandbox_mem'");
}

// The model setting takes only the proposers' words, from a file and a --config item as from --model: a
// misspelt one must not quietly ask some model.
TEST_F(ConfigFixture, TheModelSettingTakesOnlyItsWords) {
  const std::string words = "must be one of 'frontier', 'local', 'rules', 'offline', 'hosted', got ";
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nmodel = \"bogus\"\n");
  EXPECT_EQ(message_of([] { Config::load(); }), ".quorvane.toml: config key 'model' " + words + "'bogus'");
  write_file(dir_ / ".quorvane.toml", "[quorvane]\nmodel = \"local\"\n");
  Config cfg = Config::load();
  EXPECT_EQ(cfg.model, "local");
  // An empty text is refused like any other wrong word and does not fall back to the default
  // model.
  EXPECT_EQ(message_of([&] { set_field_from_text(cfg, "model", ""); }), "config key 'model' " + words + "''");
  // Walks the list of choices itself, so every word in it has to be accepted by the override
  // route.
  for (std::string_view m : MODEL_CHOICES) {
    set_field_from_text(cfg, "model", m);
    EXPECT_EQ(cfg.model, m);
  }
}

// Keys whose tables would nest deeper than 256 are refused before the reader sees them, which would
// otherwise recurse once per part and exhaust the stack; strings and values with dots do not count.
TEST_F(ConfigFixture, KeysNestedTooDeepAreInvalidTomlNotACrash) {
  // Builds a dotted key with the given number of parts: dotted(3) is "a.a.a".
  auto dotted = [](int parts) {
    std::string k = "a";
    for (int i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  // Nests inline tables, each under a dotted key. inline_nest(2, 3) is "k.k.k = { k.k.k = { x = 1
  // } }", so depth grows by parts at each level: 100 levels of 3 make 300, over the limit, and 20
  // levels make 60.
  auto inline_nest = [](int levels, int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) key += ".k";
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += key + " = { ";
      close += " }";
    }
    return open + "x = 1" + close;
  };
  // The 256 and 257 rows pin the edge. Header and key depths add up: 200 parts in a header and 100
  // in a key under it are each within the limit but refused together. refused speaks of the depth
  // limit alone, since an accepted body may still fail for another reason, such as an unknown key
  // "a".
  struct Case {
    std::string body;  // after the [quorvane] line
    bool refused;
  } cases[] = {
      {dotted(50000) + ".b = 1", true},
      {dotted(256) + " = 1", false},
      {dotted(257) + " = 1", true},
      {"[quorvane." + dotted(300) + "]\nx = 1", true},
      {"[[quorvane." + dotted(300) + "]]\nx = 1", true},
      {"[quorvane." + dotted(200) + "]\n" + dotted(100) + " = 1", true},
      {"metamorphic = true\nz = " + inline_nest(100, 3), true},
      {"z = " + inline_nest(20, 3), false},
      {"llm_model = \"" + std::string(100000, '.') + "\"", false},
      {"# " + std::string(100000, '.') + "\nllm_model = 'x.y'", false},
      {"profile =  + std::string(1000, '.') + ", false},
  };
  for (const auto& c : cases) {
    // Some bodies run to 100000 characters, so the trace shows only the start.
    SCOPED_TRACE(c.body.substr(0, 60));
    write_file(dir_ / ".quorvane.toml", "[quorvane]\n" + c.body + "\n");
    const std::string msg = message_of([] { Config::load(); });
    if (c.refused) {
      EXPECT_NE(msg.find(".quorvane.toml:"), std::string::npos) << msg;
      EXPECT_NE(msg.find(": invalid TOML: keys nested more than 256 deep"), std::string::npos) << msg;
      EXPECT_THROW(Config::load(), TomlParseError);
    } else {
      // Looks just for the depth message, so any other error is allowed here.
      EXPECT_EQ(msg.find("nested more than"), std::string::npos) << msg;
    }
  }
}

TEST_F(ConfigFixture, UnreadableFileIsOSError) {
  // A directory cannot be read as a file even by root, whereas removed permission bits would not
  // stop root. The path exists, so the load may not treat it as a missing optional file.
  fs::create_directories(dir_ / ".quorvane.toml");  // exists, but cannot be read as a file
  EXPECT_THROW(Config::load(), OSError);
}

TEST(ConfigOverride, TextsConvertToTheFieldKind) {
  Config c;
  set_field_from_text(c, "adaptive", "off");
  EXPECT_FALSE(c.adaptive);
  for (const char* yes : {"1", "true", "YES", "On"}) {
    // Reset on each round, or the true left by the previous word would hide a text that had no
    // effect.
    c.fast = false;
    set_field_from_text(c, "fast", yes);
    EXPECT_TRUE(c.fast) << yes;
  }
  EXPECT_THROW(set_field_from_text(c, "fast", ""), ValueError);

  // Accepted forms are decimal digits with surrounding spaces, a leading plus and single
  // underscores between digits: "1_000" gives 1000, while "1__0", "_1" and "1_" are refused. The
  // twenty-digit number exceeds a long long and must be refused, not wrapped or clamped.
  struct IntCase {
    const char* text;
    std::optional<long long> want;
  } ints[] = {{"20", 20},
              {"-3", std::nullopt},  // seeds are not negative
              {"+4", 4},
              {" 7 ", 7},
              {"1_000", 1000},
              {"1__0", std::nullopt},
              {"_1", std::nullopt},
              {"1_", std::nullopt},
              {"", std::nullopt},
              {"+-5", std::nullopt},
              {"1.0", std::nullopt},
              {"0x10", std::nullopt},
              {"99999999999999999999", std::nullopt}};
  for (const auto& t : ints) {
    Config k;
    if (t.want) {
      set_field_from_text(k, "seed", t.text);
      EXPECT_EQ(k.seed, *t.want) << t.text;
    } else {
      EXPECT_THROW(set_field_from_text(k, "seed", t.text), ValueError) << t.text;
    }
  }
  std::string msg = message_of([] {
    Config k;
    set_field_from_text(k, "seed", "abc");
  });
  EXPECT_NE(msg.find("abc"), std::string::npos) << msg;
  EXPECT_NE(msg.find("seed"), std::string::npos) << msg;

  // want is read only where ok is true. "-0.5" is a proper number but lies below the field's range
  // of 0 to 100. "0x1p3" is a form strtod would read as 8, so it shows that hexadecimal is
  // refused.
  struct RealCase {
    const char* text;
    bool ok;
    double want;
  } reals[] = {{"2.5", true, 2.5},    {"1e1", true, 10.0}, {"-0.5", false, 0}, {"3", true, 3.0},
               {"1_0.5", true, 10.5}, {"abc", false, 0},   {"", false, 0},     {"0x1p3", false, 0}};
  for (const auto& t : reals) {
    Config k;
    if (t.ok) {
      set_field_from_text(k, "min_speedup_pct", t.text);
      EXPECT_DOUBLE_EQ(k.min_speedup_pct, t.want) << t.text;
    } else {
      EXPECT_THROW(set_field_from_text(k, "min_speedup_pct", t.text), ValueError) << t.text;
    }
  }
  set_field_from_text(c, "fp_tolerance", "1e-9");
  EXPECT_DOUBLE_EQ(c.fp_tolerance, 1e-9);

  // A list text is split at commas, each piece is trimmed and empty pieces are dropped. Order and
  // repeats are kept, so p50 appears twice.
  set_field_from_text(c, "objectives", " p50 , ,peak_memory,p50");
  EXPECT_EQ(c.objectives, (std::vector<std::string>{"p50", "peak_memory", "p50"}));
  // Separators alone give an empty list, which replaces the default of "*".
  set_field_from_text(c, "transforms", " , ,");
  EXPECT_TRUE(c.transforms.empty());

  // An empty text sets an optional field to an empty string; it does not clear it back to absent.
  set_field_from_text(c, "profile", "");
  ASSERT_TRUE(c.profile.has_value());
  EXPECT_EQ(*c.profile, "");
  // The value is taken whole, so an equals sign inside it is kept.
  set_field_from_text(c, "llm_model", "a=b");
  EXPECT_EQ(c.llm_model, "a=b");

  EXPECT_THROW(set_field_from_text(c, "no_such_key", "1"), ValueError);
  // A map has no override text form, so even this plausible one is refused.
  EXPECT_THROW(set_field_from_text(c, "allow_regression", "p50=0.1"), ValueError);
}

TEST(ConfigRender, SecretsAreRedacted) {
  Config c;
  auto j = config_to_json(c);
  // Only a non-empty secret is replaced by the marker. An absent key stays null and an empty token
  // stays "", so the output still tells whether a credential is set.
  EXPECT_TRUE(j["llm_api_key"].is_null());
  EXPECT_EQ(j["quorvane_token"], "");
  EXPECT_TRUE(j["profile"].is_null());
  EXPECT_EQ(j["allow_regression"]["peak_memory"], 0.12);

  c.llm_api_key = "sk-very-secret";
  c.quorvane_token = "tok-very-secret";
  // The rendering is a snapshot, so it has to be built again after the fields change.
  j = config_to_json(c);
  EXPECT_EQ(j["llm_api_key"], "<redacted>");
  EXPECT_EQ(j["quorvane_token"], "<redacted>");
  // Searches the whole line, which catches either secret leaking under another key too.
  EXPECT_EQ(util::json_line(j).find("very-secret"), std::string::npos);
}

TEST(HomeDir, FallsBackToPasswordDatabase) {
  // Computes the fallback with HOME unset. The lambda ends the guard's scope before the checks
  // below set HOME to something else.
  auto expected = [] {
    EnvGuard unset("HOME", nullptr);
    return home_dir();
  }();
  ASSERT_TRUE(expected.has_value());  // the test user has a password-database entry
  {
    // An empty HOME must give the same answer as an unset one, not an empty path.
    EnvGuard empty("HOME", "");
    EXPECT_EQ(home_dir(), expected);
  }
  // A non-empty HOME takes precedence over the password database and is returned as given.
  EnvGuard set("HOME", "/some/where");
  EXPECT_EQ(home_dir(), fs::path("/some/where"));
}
