// The C++ sensor on real sources: candidates by model, skips, the profile-guided choice and its floor, the
// external profile, the project-tests fallback, CR LF files and side effects reached through calls.
#include "adapters/language/cpp/sensor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/language/cpp/external_profile_testing.hpp"
#include "engine/words.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace q = quorvane::adapters::cpp;
namespace engine = quorvane::engine;
using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;

namespace {

// A sensor whose micro-profile is scripted and counted instead of built and run.
class ScriptedSensor final : public q::CppSensor {
 public:
  // Parsing, site detection and the harness's own `unsupported_reason` stay real; the timings are
  // the scripted part, so a test fixes which function is hot without depending on the machine.
  ScriptedSensor(engine::Config c, q::Timings times)
      : CppSensor(std::move(c), quorvane::adapters::performance::harness::unsupported_reason,
                  quorvane::testutil::real_runner()),
        times_(std::move(times)) {}
  // Counts calls to `profile`. The tests read it to tell a fresh measurement from a memo hit
  // (still 1 after two collects) or from a path that needs no measurement (0).
  int runs = 0;

 protected:
  // Both arguments are ignored, so a script may leave out functions that the sensor asks about,
  // and repeated calls give the same times.
  q::Timings profile(const std::string&, const std::vector<std::string>&) override {
    ++runs;
    return times_;
  }

 private:
  q::Timings times_;
};

// Three vector growth sites the harness can drive.
const std::string THREE = R"SRC(#include <vector>
std::vector<int> alpha(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}
std::vector<int> beta(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i * 2);
  return v;
}
std::vector<int> gamma(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i * 3);
  return v;
}
)SRC";

// In this mode a function is considered when a transform finds a site in it, so the test sources
// need such a site to yield a target or a skip.
engine::Config rules() {
  engine::Config c;
  c.model = std::string(engine::words::model::RULES);
  return c;
}

// Owns the folder that `target->file` points into, so it must outlive each `collect` on that
// target. The symbol starts empty, which lets a test see whether `collect` wrote a choice into the
// shared target.
struct Fixture {
  TempDir dir;
  std::shared_ptr<engine::Target> target = std::make_shared<engine::Target>();
  explicit Fixture(const std::string& source, const std::string& name = "unit.cpp") {
    write_file(dir.path() / name, source);
    target->file = (dir.path() / name).string();
  }
};

TEST(CppSensor, ProfileChoicesAndTheFloor) {
  struct Case {
    const char* what;
    q::Timings times;
    std::set<std::string> exclude;
    std::optional<std::string> chosen;  // none: no target
  };
  // The peak includes excluded functions. Against alpha's 100, beta at 5 is still chosen while
  // beta at 4 is not, so the floor is relative to the hottest function and 5 % itself passes. With
  // no times at all there is no peak to fall below, and the first name is taken.
  const Case cases[] = {
      {"the hottest wins", {{"alpha", 1.0}, {"beta", 9.0}, {"gamma", 3.0}}, {}, "beta"},
      {"equal costs: the alphabetically first", {{"alpha", 2.0}, {"beta", 2.0}, {"gamma", 2.0}}, {}, "alpha"},
      {"the hotter excluded, the rest at the floor", {{"alpha", 100.0}, {"beta", 5.0}}, {"alpha"}, "beta"},
      {"the hotter excluded, the rest below the floor",
       {{"alpha", 100.0}, {"beta", 4.0}},
       {"alpha"},
       std::nullopt},
      {"nothing timed: the first name", {}, {}, "alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx(THREE);
    ScriptedSensor s(rules(), c.times);
    engine::Evidence ev = s.collect(fx.target, c.exclude);
    EXPECT_EQ(ev.target, fx.target);
    EXPECT_EQ(ev.source, THREE);
    // The micro-profile runs once in each row, including those where an exclusion ends with no
    // target.
    EXPECT_EQ(s.runs, 1);
    // Having no target shows in three places together: no profile, rank 0 and an untouched symbol.
    if (!c.chosen) {
      EXPECT_FALSE(ev.profile);
      EXPECT_EQ(ev.hotspot_rank, 0);
      EXPECT_EQ(fx.target->symbol, "");
      continue;
    }
    EXPECT_EQ(fx.target->symbol, *c.chosen);
    ASSERT_TRUE(ev.profile);
    EXPECT_EQ(ev.profile->extra["profiler"], "microbench-v0");
    EXPECT_EQ(ev.profile->extra["chosen"], *c.chosen);
    EXPECT_EQ(ev.hotspot_rank, 1);
    // `rfind` with position 0 can match only at the start, so this is a prefix test; with the
    // closing brace checked next, it pins both ends of the extracted span.
    EXPECT_EQ(ev.func_source.rfind("std::vector<int> " + *c.chosen + "(int n) {", 0), 0u);
    EXPECT_EQ(ev.func_source.back(), '}');
  }
}

TEST(CppSensor, MemoisesTheMicroProfilePerSourceAndNames) {
  Fixture fx(THREE);
  // The first collect picks gamma at 3.0. Excluding it leaves beta at 2.0, so the choice is made
  // afresh from the remembered times and overwrites the symbol already in the target.
  ScriptedSensor s(rules(), {{"alpha", 1.0}, {"beta", 2.0}, {"gamma", 3.0}});
  s.collect(fx.target);
  s.collect(fx.target, {"gamma"});  // the memo is keyed on every harnessable name, excluded ones too
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(fx.target->symbol, "beta");
}

TEST(CppSensor, ExternalProfileNamingOneFunction) {
  Fixture fx(THREE);
  // The key carries a namespace and a parameter list, yet it has to match the plain `beta` of the
  // source.
  write_file(fx.dir.path() / "prof.json", R"J({"ns::beta(int)": 7.5})J");
  q::testing::reset_profile_memo();
  engine::Config c = rules();
  c.profile = (fx.dir.path() / "prof.json").string();
  // The scripted alpha would win if the micro-profile were consulted; beta as the result, with
  // zero runs, shows that the external profile replaces it.
  ScriptedSensor s(c, {{"alpha", 50.0}});
  engine::Evidence ev = s.collect(fx.target);
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(fx.target->symbol, "beta");
  ASSERT_TRUE(ev.profile);
  EXPECT_DOUBLE_EQ(ev.profile->self_pct, 7.5);
  EXPECT_EQ(ev.profile->extra["profiler"], "external");
  // A function that the external profile does not mention is still listed, at cost zero.
  EXPECT_EQ(ev.profile->extra["costs"]["alpha"], 0.0);
  // The named function excluded: the others cost nothing against a positive peak.
  ScriptedSensor s2(c, {});
  // A new target, because the first one already holds "beta" and could not show that nothing was
  // chosen.
  auto t2 = std::make_shared<engine::Target>(engine::Target{.file = fx.target->file});
  // Beta's 7.5 remains the peak although it is excluded, so alpha and gamma at 0 fall below the
  // floor. This differs from the case where nothing was timed, which falls back to the first name.
  engine::Evidence ev2 = s2.collect(t2, {"beta"});
  EXPECT_FALSE(ev2.profile);
  EXPECT_EQ(t2->symbol, "");
}

TEST(CppSensor, OneHarnessableFunctionIsNotProfiled) {
  const std::string src =
      "#include <vector>\nstd::vector<int> only(int n) {\n  std::vector<int> v;\n  for (int i = "
      "0; i < n; ++i) v.push_back(i);\n  return v;\n}\nint plain(int x) { return x + 1; }\n";
  Fixture fx(src);
  ScriptedSensor s(rules(), {});
  engine::Evidence ev = s.collect(fx.target);
  // With a single candidate there is nothing to compare, so the sensor skips the measurement; the
  // percentage checked below is therefore its own fixed figure and no timing.
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(fx.target->symbol, "only");  // `plain` is no transform's candidate under "rules"
  ASSERT_TRUE(ev.profile);
  EXPECT_DOUBLE_EQ(ev.profile->self_pct, 79.0);
  EXPECT_EQ(ev.profile->extra["detector"], "single-candidate");
}

TEST(CppSensor, ReadsTheSourceWithTheTargetsParseFlags) {
  // The only function exists under the unit's own define: detection, harness test and span all need it.
  const std::string src =
      "#include <vector>\n#ifdef GROW\nstd::vector<int> only(int n) {\n  std::vector<int> v;\n  for (int "
      "i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n#endif\n";
  Fixture with(src);
  with.target->build["parse_flags"] = {"-DGROW"};
  ScriptedSensor s(rules(), {});
  engine::Evidence ev = s.collect(with.target);
  EXPECT_EQ(with.target->symbol, "only");
  EXPECT_EQ(ev.func_source.rfind("std::vector<int> only(int n)", 0), 0u) << ev.func_source;
  EXPECT_TRUE(ev.skips.empty());

  Fixture without(src);
  // The same sensor reads the same text again with only the flags changed, so an answer remembered
  // by source alone would wrongly bring back `only`.
  ev = s.collect(without.target);
  EXPECT_EQ(without.target->symbol, "");
  EXPECT_TRUE(ev.func_source.empty());
}

TEST(CppSensor, ModelModeConsidersEveryFunction) {
  const std::string src = "int a(int x) { return x + 1; }\nint b(int x) { return x * 2; }\n";
  Fixture fx(src);
  engine::Config c;
  c.model = std::string(engine::words::model::LOCAL);
  // Neither function has a site for a rule, so both are candidates only because a model is
  // configured; the times then decide for `b`.
  ScriptedSensor s(c, {{"a", 1.0}, {"b", 2.0}});
  s.collect(fx.target);
  EXPECT_EQ(fx.target->symbol, "b");
  Fixture none(src);
  ScriptedSensor r(rules(), {});
  engine::Evidence ev = r.collect(none.target);
  EXPECT_FALSE(ev.profile);
  // A function in which no rule finds a site is passed over silently: a skip is kept for one that
  // was considered and refused.
  EXPECT_TRUE(ev.skips.empty());
}

// A map only an alias names is a site the rules refuse: without a model that is said, with one the function
// is a candidate like any other.
TEST(CppSensor, RuleRefusalIsASkipWithoutAModel) {
  const std::string src =
      "#include <map>\nusing Counts = std::map<int, int>;\nint tally(int n) {\n  Counts m;\n  for (int i = "
      "0; "
      "i < n; ++i) m[i % 3] += 1;\n  return m.count(1) ? m.at(1) : 0;\n}\n";
  Fixture fx(src);
  ScriptedSensor r(rules(), {});
  engine::Evidence ev = r.collect(fx.target);
  EXPECT_EQ(fx.target->symbol, "");
  ASSERT_EQ(ev.skips.size(), 1u);
  EXPECT_EQ(ev.skips[0].func, "tally");
  // The stage tells the two refusals apart: "parse" for a site the rules cannot handle, "harness"
  // for a function whose behaviour cannot be checked.
  EXPECT_EQ(ev.skips[0].stage, "parse");
  Fixture model(src);
  engine::Config c;
  c.model = std::string(engine::words::model::LOCAL);
  // Empty times are enough, since `tally` is the only function and wins without a comparison.
  ScriptedSensor m(c, {});
  ev = m.collect(model.target);
  EXPECT_EQ(model.target->symbol, "tally");
  EXPECT_TRUE(ev.skips.empty());
}

TEST(CppSensor, HelperThatWritesAGlobalMakesTheCallerASkip) {
  // `grow` needs its push_back to be a candidate in the first place. The write to the global is
  // two calls away, so looking at its own body, or one call deep, would miss it.
  const std::string src = R"SRC(#include <vector>
long g_total = 0;
static void note(int x) { g_total += x; }
static void relay(int x) { note(x); }
std::vector<int> grow(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) { v.push_back(i); relay(i); }
  return v;
}
)SRC";
  Fixture fx(src);
  ScriptedSensor s(rules(), {});
  engine::Evidence ev = s.collect(fx.target);
  EXPECT_FALSE(ev.profile);
  EXPECT_EQ(fx.target->symbol, "");
  // `note` and `relay` get no entry of their own, although `note` writes the global, because
  // neither has a site for a rule.
  ASSERT_EQ(ev.skips.size(), 1u);
  EXPECT_EQ(ev.skips[0].func, "grow");
  EXPECT_EQ(ev.skips[0].stage, "harness");
  // The reason names each hop from the candidate down to the global, so the wording depends on the
  // order of the call chain.
  EXPECT_EQ(ev.skips[0].reason,
            "calls 'relay', which calls 'note', which touches non-const file-scope global 'g_total' "
            "(a change outside the function that the check cannot see)");
}

// One function, one entry: a candidate of one rule is no skip for another rule's refused site, and a function
// skipped for its effects is not skipped a second time for that site.
TEST(CppSensor, AFunctionIsReportedOnce) {
  // The two functions differ only in `++g_seen`. Each has a push_back site that a rule accepts and
  // an aliased map site that is refused, so each could be reported twice if the rules were tallied
  // separately.
  const std::string aliased = R"SRC(#include <map>
#include <vector>
using Counts = std::map<int, int>;
long g_seen = 0;
std::vector<int> tally(int n) {
  Counts m;
  for (int i = 0; i < n; ++i) m[i % 3] += 1;
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(m[i % 3]);
  return out;
}
std::vector<int> noisy(int n) {
  Counts m;
  for (int i = 0; i < n; ++i) m[i % 3] += 1;
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(m[i % 3]);
  ++g_seen;
  return out;
}
)SRC";
  Fixture fx(aliased);
  ScriptedSensor s(rules(), {});
  engine::Evidence ev = s.collect(fx.target);
  EXPECT_EQ(fx.target->symbol, "tally");
  ASSERT_EQ(ev.skips.size(), 1u);
  EXPECT_EQ(ev.skips[0].func, "noisy");
  // The effect takes precedence: the single entry for `noisy` comes from the harness stage and not
  // from the refused map site.
  EXPECT_EQ(ev.skips[0].stage, "harness");
  EXPECT_EQ(ev.skips[0].reason,
            "touches non-const file-scope global 'g_seen' (a change outside the function that the check "
            "cannot see)");
}

TEST(CppSensor, ProjectTestsFallback) {
  // Neither signature can be harnessed (a pointer to a record type).
  const std::string src = R"SRC(#include <vector>
struct Node { int v; Node* next; };
std::vector<int> walk(Node* head, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(head->v + i);
  return out;
}
std::vector<int> zip(Node* a, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(a->v * i);
  return out;
}
)SRC";
  {
    Fixture fx(src);
    engine::Config c = rules();
    // The test command is the only difference from the block below. It turns a unit with two
    // unharnessable functions from no target into one that the project's tests verify.
    c.test_command = "ctest";
    ScriptedSensor s(c, {});
    engine::Evidence ev = s.collect(fx.target);
    EXPECT_EQ(fx.target->symbol, "walk");
    EXPECT_EQ(fx.target->verify_mode, "tests");
    ASSERT_TRUE(ev.profile);
    EXPECT_EQ(ev.profile->extra["detector"], "test-primary");
    EXPECT_EQ(ev.hotspot_rank, 1);
    // `walk` leaves the skips once it becomes the target, and `zip` stays; without the fallback
    // both are listed.
    ASSERT_EQ(ev.skips.size(), 1u);
    EXPECT_EQ(ev.skips[0].func, "zip");
    // This path leaves the function's text empty, so code that reads the evidence cannot count on
    // it whenever a symbol is set.
    EXPECT_TRUE(ev.func_source.empty());
  }
  {
    Fixture fx(src);
    ScriptedSensor s(rules(), {});  // no test command
    engine::Evidence ev = s.collect(fx.target);
    EXPECT_EQ(fx.target->symbol, "");
    EXPECT_EQ(fx.target->verify_mode, "harness");
    EXPECT_EQ(ev.skips.size(), 2u);
  }
}

TEST(CppSensor, CrLfParseErrorsAndTemplates) {
  const std::string good =
      "#include <vector>\r\nstd::vector<int> f(int n) {\r\n  std::vector<int> v;\r\n  for (int i = 0; i < n; "
      "++i) "
      "v.push_back(i);\r\n  return v;\r\n}\r\ntemplate <class T> void t(std::vector<T>& v) { "
      "v.push_back(T()); }\r\n";
  {
    Fixture fx(good, "crlf.cpp");
    ScriptedSensor s(rules(), {});
    engine::Evidence ev = s.collect(fx.target);
    // The evidence holds text with LF line ends, so its offsets and length do not match the bytes
    // on disk.
    EXPECT_EQ(ev.source.find('\r'), std::string::npos);
    EXPECT_EQ(fx.target->symbol, "f");
    EXPECT_EQ(ev.func_source.find('\r'), std::string::npos);
    EXPECT_EQ(ev.func_source.rfind("std::vector<int> f(int n) {\n", 0), 0u);
    // Only the last entry is pinned: the template skip comes after the others, whose number is
    // left open.
    ASSERT_GE(ev.skips.size(), 1u);
    EXPECT_EQ(ev.skips.back().func, "t");
    EXPECT_EQ(ev.skips.back().reason, "template function — needs a concrete instantiation to verify");
    // The template is reported but not offered as a choice, since it cannot be verified without a
    // concrete type.
    EXPECT_EQ(ev.choices, (std::vector<std::string>{"f"}));
  }
  // A unit that does not parse says so and offers nothing to decide: no decision on it could build.
  Fixture fx(good + "int broken() { return undeclared_name; }\r\n", "crlf.cpp");
  // `f` was chosen from this same text a moment ago, so the added broken function alone is what
  // withdraws it.
  ScriptedSensor s(rules(), {});
  engine::Evidence ev = s.collect(fx.target);
  EXPECT_EQ(fx.target->symbol, "");
  EXPECT_EQ(ev.hotspot_rank, 0);
  ASSERT_GE(ev.skips.size(), 2u);
  // The parse failure comes first and carries the file's name without its folder in place of a
  // function name; template skips are still reported after it.
  EXPECT_EQ(ev.skips[0].func, "crlf.cpp");
  EXPECT_EQ(ev.skips[0].stage, "parse");
  EXPECT_EQ(ev.skips.back().func, "t");
  EXPECT_EQ(ev.skips.back().reason, "template function — needs a concrete instantiation to verify");
}

TEST(CppSensor, UnreadableOrUndecodableFileLeavesTheTargetAlone) {
  TempDir dir;
  // The byte 0xFF occurs nowhere in valid UTF-8, so the file can be read but not decoded. That
  // separates the ValueError below from the OSError of a file that does not exist.
  write_file(dir.path() / "bad.cpp", std::string("int \xff;\n"));
  ScriptedSensor s(rules(), {});
  auto missing = std::make_shared<engine::Target>(engine::Target{.file = (dir.path() / "none.cpp").string()});
  EXPECT_THROW(s.collect(missing), quorvane::OSError);
  auto bad = std::make_shared<engine::Target>(engine::Target{.file = (dir.path() / "bad.cpp").string()});
  EXPECT_THROW(s.collect(bad), quorvane::ValueError);
  // The throw comes before any choice is written, so a caller that catches the error still holds a
  // target without a symbol.
  EXPECT_EQ(bad->symbol, "");
}

}  // namespace
