// Records: fresh defaults, the shared Target, the JSON form and verdicts marked after joining a list.
#include "engine/records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "engine/words.hpp"
#include "support/fakes.hpp"
#include "util/json_text.hpp"

using namespace quorvane;
using namespace quorvane::engine;

namespace {

// Gathers the keys in the object's own iteration order, so comparing the result with a list checks
// their order as well as their presence.
std::vector<std::string> keys_of(const util::Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

}  // namespace

// The words travel into the ledger, the caches and the reports: their spelling is part of the stored form.
TEST(Words, SpellingIsStored) {
  namespace w = words;
  // Each constant is paired with its spelling typed out again, so a changed constant fails here
  // before stored data stops matching. The spellings follow no single pattern: "project-tests" has
  // a hyphen, "skipped(fast)" has parentheses, and MODEL_REWRITE is stored as "llm_rewrite".
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {w::via::HARNESS, "harness"},
      {w::via::TESTS, "tests"},
      {w::stage::PARSE, "parse"},
      {w::stage::HARNESS, "harness"},
      {w::stage::VERIFY, "verify"},
      {w::sanitizer::CLEAN, "clean"},
      {w::sanitizer::ORIG_BUILD_FAILED, "orig_build_failed"},
      {w::sanitizer::VAR_BUILD_FAILED, "var_build_failed"},
      {w::sanitizer::BUILD_TIMED_OUT, "build_timed_out"},
      {w::sanitizer::RUN_TIMED_OUT, "run_timed_out"},
      {w::sanitizer::ORIG_RUN_FAILED, "orig_run_failed"},
      {w::sanitizer::PROJECT_TESTS, "project-tests"},
      {w::sanitizer::SKIPPED_FAST, "skipped(fast)"},
      {w::sanitizer::NEW_SYMBOL, "new_symbol"},
      {w::sanitizer::UNCOVERED, "uncovered"},
      {w::transform::MODEL_REWRITE, "llm_rewrite"},
      {w::model::LOCAL, "local"},
      {w::model::FRONTIER, "frontier"},
      {w::model::RULES, "rules"},
      {w::reason::ACCEPTED, "accepted"},
      {w::reason::CACHED, "cached"},
      {w::reason::PRECONDITION_FAILED, "precondition_failed"},
      {w::reason::MUTATION_FAILED, "mutation_failed"},
      {w::reason::BUILD_FAILED, "build_failed"},
      {w::reason::CHANGED_OUTPUT, "changed_output"},
      {w::reason::SKIPPED_UNVERIFIABLE, "skipped_unverifiable"},
      {w::reason::UNSAFE, "unsafe"},
      {w::reason::SLOWER, "slower"},
      {w::reason::PERF_UNPROVEN, "perf_unproven"},
      {w::reason::METAMORPHIC_FAILED, "metamorphic_failed"},
      {w::reason::TESTS_FAILED, "tests_failed"},
  };
  // Both sides are string views, so this compares characters, not addresses.
  for (const auto& [word, spelling] : table) EXPECT_EQ(word, spelling);
  // The records' defaults are the same words.
  EXPECT_EQ(Target{}.verify_mode, w::via::HARNESS);
  EXPECT_EQ(Skip{}.stage, w::stage::HARNESS);
  EXPECT_EQ(Witness{}.sanitizer, w::sanitizer::CLEAN);
  EXPECT_EQ(Verdict{}.via, w::via::HARNESS);
}

// Each block makes two records, changes a container in the first and checks that the second is
// still at its default. A default container shared between records would fail here.
TEST(Records, DefaultContainersAreFreshPerRecord) {
  Evidence e1, e2;
  e1.skips.push_back({"f", "why"});
  e1.facts.push_back({"loop"});
  EXPECT_TRUE(e2.skips.empty());
  EXPECT_TRUE(e2.facts.empty());

  // The index operator creates "parse_flags" in t1's build map; t2's map must stay without any
  // key.
  Target t1{"a.cpp", "a", 0, "cpp"}, t2{"b.cpp", "b", 0, "cpp"};
  t1.build["parse_flags"].push_back("-I.");
  EXPECT_TRUE(t2.build.empty());
  EXPECT_EQ(t2.verify_mode, "harness");

  // The is_object check matters beside the emptiness check: an unset detail must be an empty
  // object and not null, since that is how it appears in the written JSON.
  Fact f1{"call"}, f2{"call"};
  f1.detail["n"] = 1;
  EXPECT_TRUE(f2.detail.is_object() && f2.detail.empty());
  Profile p1, p2;
  p1.extra["chosen"] = "f";
  EXPECT_TRUE(p2.extra.is_object() && p2.extra.empty());
  Contract c1, c2;
  c1.precondition.push_back("x");
  EXPECT_TRUE(c2.precondition.empty());
  EXPECT_EQ(c2.postcondition, "output-equivalent");
  PerfVerdict v1, v2;
  v1.vector["p50"] = 1.0;
  EXPECT_TRUE(v2.vector.empty());
  Priors r1, r2;
  r1.accepted_transforms.push_back("a");
  r1.rejected_transforms.push_back("b");
  EXPECT_TRUE(r2.accepted_transforms.empty() && r2.rejected_transforms.empty());
  VerifyCtx x1{"/tmp/a"}, x2{"/tmp/b"};
  x1.cache["orig"] = std::string("bin");
  EXPECT_TRUE(x2.cache.empty());

  // Only the first two fields are given, so each witness comes from its own defaults: build_ok
  // true, no inputs run, no divergence and a "clean" sanitizer. The error put into cv1 must not
  // show in cv2.
  CorrectnessVerdict cv1{0, false}, cv2{1, true};
  cv1.witness.build_error = "boom";
  EXPECT_TRUE(cv2.witness.build_ok);
  EXPECT_EQ(cv2.witness.inputs_run, 0);
  EXPECT_FALSE(cv2.witness.first_divergence.has_value());
  EXPECT_EQ(cv2.witness.build_error, "");
  EXPECT_EQ(cv2.witness.sanitizer, "clean");
}

// Verdict is filled by position up to its reason, and the fields behind it take their defaults. A
// new field placed before the reason would shift the positional initialisers used throughout these
// tests.
TEST(Records, TrailingDefaults) {
  Verdict v{false, std::nullopt, std::nullopt, std::nullopt, "slower"};
  EXPECT_EQ(v.diff, "");
  EXPECT_EQ(v.udiff, "");
  EXPECT_FALSE(v.applied);
  EXPECT_FALSE(v.tests_confirmed);
  EXPECT_EQ(v.via, "harness");
  EXPECT_EQ(v.metamorphic, "");
  EXPECT_FALSE(v.cached);
  EXPECT_EQ(v.baseline, "");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Skip{"f", "template"}).stage, "harness");
}

// build_list returns an empty list for a key that is not there. The last check rules out a lookup
// through the map's index operator, which would add the key while reading and so change the
// Target's JSON.
TEST(Records, BuildListReadsMissingKeyAsEmpty) {
  Target t{"a.cpp", "a", 0, "cpp", {{"compile_flags", {"-O2", "-DX"}}}};
  EXPECT_EQ(build_list(t, "compile_flags"), (std::vector<std::string>{"-O2", "-DX"}));
  EXPECT_TRUE(build_list(t, "link_inputs").empty());
  EXPECT_TRUE(build_list(t, "opt_flags").empty());
  EXPECT_TRUE(t.build.count("link_inputs") == 0) << "reading must not insert";
}

TEST(Records, ObjectivesKeepWriteOrder) {
  Objectives o{{"p50", 2.0}, {"p99", 3.0}, {"binary_size", 1.0}};
  o["p50"] = 4.0;  // replaces in place
  o["p50_delta_pct"] = 10.0;
  std::vector<std::string> names;
  for (const auto& [k, v] : o) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"p50", "p99", "binary_size", "p50_delta_pct"}));
  EXPECT_EQ(o.get_or("p50"), 4.0);
  // get_or gives 0.0 for a missing name and get gives an empty optional, so a caller that must
  // tell "not measured" from zero needs get.
  EXPECT_EQ(o.get_or("p50_before"), 0.0);
  EXPECT_FALSE(o.get("peak_memory").has_value());
  EXPECT_EQ(keys_of(to_json(o)), names);
}

TEST(Records, TargetIsSharedThroughEvidenceAndVariant) {
  auto t = std::make_shared<Target>(Target{"src/hot.cpp", "hot", 0, "cpp"});
  Evidence ev{.target = t, .source = "int f();"};
  Variant var{.target = t, .patch = "", .source_after = ""};
  Evidence copy = ev;  // copying a record copies the handle, not the Target

  // Both writes come after the copy was made, one through the original handle and one through the
  // copy's. Each must be seen from the other records, which fails if copying an Evidence ever
  // clones its Target.
  t->symbol = "compute";
  copy.target->verify_mode = "tests";

  EXPECT_EQ(ev.target->symbol, "compute");
  EXPECT_EQ(var.target->symbol, "compute");
  EXPECT_EQ(ev.target->verify_mode, "tests");
  EXPECT_EQ(to_json(ev)["target"]["symbol"], "compute");
}

TEST(RecordsJson, VerdictKeysInDeclarationOrderWithNestedRecords) {
  auto named = std::make_shared<fakes::FakeTransform>("reserve_before_pushback");
  // The numbers agree with each other: p50 falls from 3.0 to 1.5, and 1.5 / 3.0 is the 50.0
  // percent in p50_delta_pct. They are given here as input; to_json only writes them.
  Verdict v{true, fakes::make_candidate(named), CorrectnessVerdict{3, true},
            PerfVerdict{.vector = {{"p50", 1.5}, {"p50_before", 3.0}, {"p50_delta_pct", 50.0}},
                        .pareto_pass = true,
                        .samples = 7},
            "accepted"};
  util::Json j = to_json(v);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"accepted", "candidate", "correctness", "performance",
                                                  "reason", "diff", "udiff", "applied", "tests_confirmed",
                                                  "via", "metamorphic", "cached", "baseline"}));
  // The transform is written as its name, not as a nested object.
  EXPECT_EQ(j["candidate"]["transform"], "reserve_before_pushback");
  EXPECT_EQ(keys_of(j["candidate"]), (std::vector<std::string>{"transform", "contract", "rationale"}));
  // The whole line is compared, so spacing and key order count too. A missing divergence is
  // written as null and its key stays.
  EXPECT_EQ(util::json_line(j["correctness"]),
            R"({"rung": 3, "passed": true, "witness": {"build_ok": true, "inputs_run": 0, )"
            R"("first_divergence": null, "build_error": "", "sanitizer": "clean"}})");
  EXPECT_EQ(util::json_line(j["performance"]),
            R"({"vector": {"p50": 1.5, "p50_before": 3.0, "p50_delta_pct": 50.0}, "pareto_pass": true, )"
            R"("samples": 7, "reason": ""})");

  // An optional part that is absent keeps its key with a null value, so the key list above holds
  // for rejected verdicts as well.
  Verdict rejected{false, std::nullopt, std::nullopt, std::nullopt, "mutation_failed"};
  util::Json r = to_json(rejected);
  EXPECT_TRUE(r["candidate"].is_null());
  EXPECT_TRUE(r["correctness"].is_null());
  EXPECT_TRUE(r["performance"].is_null());
  EXPECT_FALSE(r.contains("detail"));  // a verdict without one keeps the shape readers know
  rejected.detail = "inline assembly";
  EXPECT_EQ(to_json(rejected)["detail"], "inline assembly");
}

// Inputs dropped for the original's faults add their two keys after the documented ones.
TEST(RecordsJson, WitnessWithDroppedInputs) {
  // The counts add up: 15 inputs run and 3 dropped make the 18 of the note. The witness in the
  // test above dropped none and has neither extra key.
  const Witness w{
      .inputs_run = 15, .inputs_dropped = 3, .note = "3 of 18 inputs dropped: the original fails on them"};
  EXPECT_EQ(
      util::json_line(to_json(w)),
      R"({"build_ok": true, "inputs_run": 15, "first_divergence": null, "build_error": "", )"
      R"("sanitizer": "clean", "inputs_dropped": 3, "note": "3 of 18 inputs dropped: the original fails on them"})");
}

// A candidate's transform has three written forms: its name, a text form in angle brackets when it
// has no name, and null when there is no transform at all.
TEST(RecordsJson, TransformWithoutNameIsWrittenAsItsTextForm) {
  auto anonymous = std::make_shared<fakes::FakeTransform>(std::nullopt);
  EXPECT_EQ(to_json(fakes::make_candidate(anonymous))["transform"], "<FakeTransform>");
  EXPECT_TRUE(to_json(Candidate{})["transform"].is_null());
}

TEST(RecordsJson, EvidenceAndEpisodeLayout) {
  // Only parse_flags is set, and the written build object holds just that key.
  auto t = std::make_shared<Target>(Target{"a.cpp", "f", 0, "cpp", {{"parse_flags", {"-I."}}}});
  Evidence ev{.target = t,
              .source = "src",
              .profile = Profile{12.5},
              .hotspot_rank = 1,
              .skips = {{"g", "template", "harness"}},
              .func_source = "int f() {}"};
  // facts was not set above, yet its key is written in its place.
  util::Json j = to_json(ev);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"target", "source", "facts", "profile", "hotspot_rank",
                                                  "skips", "func_source"}));
  EXPECT_EQ(util::json_line(j["target"]), R"({"file": "a.cpp", "symbol": "f", "line": 0, "language": "cpp", )"
                                          R"("build": {"parse_flags": ["-I."]}, "verify_mode": "harness"})");
  // Profile{12.5} sets self_pct alone; calls and extra are written with their defaults.
  EXPECT_EQ(util::json_line(j["profile"]), R"({"self_pct": 12.5, "calls": 0, "extra": {}})");
  EXPECT_EQ(util::json_line(j["skips"]), R"([{"func": "g", "reason": "template", "stage": "harness"}])");
  EXPECT_TRUE(to_json(Evidence{})["target"].is_null());

  Episode ep{ev, std::nullopt, Verdict{false, std::nullopt, std::nullopt, std::nullopt, "x"}};
  EXPECT_EQ(keys_of(to_json(ep)), (std::vector<std::string>{"evidence", "candidate", "verdict"}));

  // Cache values are of type std::any. The string is written as text, and the float, which has no
  // written form here, becomes null instead of failing. The keys come out sorted, "opaque" before
  // "orig", though they were given the other way round.
  VerifyCtx ctx{.workdir = "/tmp/w", .cache = {{"orig", std::string("a.out")}, {"opaque", std::any(3.5f)}}};
  EXPECT_EQ(util::json_line(to_json(ctx)),
            R"({"workdir": "/tmp/w", "cache": {"opaque": null, "orig": "a.out"}, "extra_cflags": [], )"
            R"("link_inputs": [], "opt_flags": []})");
}

TEST(Records, VerdictMarkedAfterJoiningTheResultIsSeenByTheCaller) {
  // As the loop does: the round's verdict joins the result, then the write succeeds and marks it.
  auto run = [] {
    std::vector<Verdict> verdicts;
    Verdict v{true, std::nullopt, std::nullopt, std::nullopt, "accepted"};
    // The mark must go through the reference to the list's element, because v has been moved from
    // and is a separate object. That reference holds only until the vector grows again, so mark a
    // verdict before adding the next one.
    Verdict& joined = verdicts.emplace_back(std::move(v));
    joined.applied = true;
    return verdicts;
  };
  auto out = run();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].applied);
  EXPECT_TRUE(to_json(out[0])["applied"].get<bool>());
}
