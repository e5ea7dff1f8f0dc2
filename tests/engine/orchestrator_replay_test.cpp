// The optimization loop's rewrite cache: what a run replays, when the gate sees a replay again, and what the
// pool stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/apply_txn.hpp"
#include "engine/cache.hpp"
#include "engine/orchestrator.hpp"
#include "orchestrator_fixture.hpp"
#include "support/fakes.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using namespace quorvane::engine::looptest;
using namespace quorvane::fakes;
namespace fs = std::filesystem;
namespace reason = quorvane::engine::words::reason;
namespace sanitizer = quorvane::engine::words::sanitizer;

namespace {

// The delta of 42 and p50 of 0.5 differ from the marker oracle's defaults of 10 and 1.0, so a
// replayed result can be told from a measured one. Without `full`, the entry has just func,
// new_code and accepted.
util::Json entry_for(const std::string& code, bool full = true) {
  util::Json e = util::Json::object();
  e["func"] = "f1";
  e["new_code"] = code;
  e["accepted"] = true;
  if (full) {
    e["delta_pct"] = 42.0;
    e["p50"] = 0.5;
    e["rung"] = 3;
    e["transform"] = "reserve_before_pushback";
  }
  return e;
}

// Has no marker that the oracles look for, so when the gate does see it, it passes at rung 3 with
// the default gain.
const std::string CACHED = "int f1(int x) {\n  return x /*cached*/;\n}";

}  // namespace

TEST_F(LoopTest, DryRunReplayReportsTheStoredResult) {
  use_cache();
  budget = std::make_shared<FakeBudget>();
  sensor->order = {"f1"};
  const std::string fs1 = span_of(functions(9), "f1");
  // The key must match what the run will look up: the function's text as FileSensor cuts it out,
  // then the model and min_rung that SetUp configures.
  cache->put(fs1, "rules", 3, entry_for(CACHED));
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  const Verdict& v = out[0];
  EXPECT_TRUE(v.accepted);
  EXPECT_EQ(v.reason, reason::CACHED);
  EXPECT_TRUE(v.cached);
  EXPECT_EQ(v.correctness->rung, 3);
  EXPECT_EQ(v.correctness->witness.sanitizer, sanitizer::CLEAN);
  // Just the two stored numbers come back. A p50_before here would mean that the performance
  // oracle had run.
  EXPECT_EQ(v.performance->vector, (Objectives{{"p50", 0.5}, {"p50_delta_pct", 42.0}}));
  EXPECT_TRUE(v.performance->pareto_pass);
  // Nothing was measured in this run, so no samples are claimed although the verdict is accepted.
  EXPECT_EQ(v.performance->samples, 0);
  EXPECT_EQ(v.candidate->transform->name(), "reserve_before_pushback");
  EXPECT_EQ(v.candidate->rationale, "best-so-far cache (reserve_before_pushback)");
  EXPECT_EQ(v.candidate->contract.precondition.size(), 1u);
  EXPECT_TRUE(has(v.udiff, "+  return x /*cached*/;\n"));
  EXPECT_FALSE(v.diff.empty());
  // A dry-run replay leaves no episode, asks no proposer, calls no correctness oracle and starts
  // no budget.
  EXPECT_TRUE(ledger->episodes().empty());
  EXPECT_EQ(plan->calls, 0);
  EXPECT_EQ(correctness->calls, 0);
  EXPECT_EQ(budget->starts, 0);
  // Not stored again.
  EXPECT_EQ(util::split_lines(util::read_text(root_ / "cache" / "rewrites.jsonl")).size(), 1u);
}

// A run limited by --transforms replays only the chosen transforms' stored rewrites, as it proposes only
// theirs: another transform's winner is not shown as this run's.
TEST_F(LoopTest, ReplayKeepsToTheChosenTransforms) {
  // The stored entry names reserve_before_pushback. An empty list sets no limit, a star matches
  // the rest of a name, and one matching pattern among several is enough.
  const struct {
    std::vector<std::string> transforms;
    bool replayed;
  } cases[] = {
      {{}, true},
      {{"reserve_before_pushback"}, true},
      {{"reserve_*"}, true},
      {{"map_to_unordered_map"}, false},
      {{"map_*", "list_to_vector"}, false},
      {{"map_*", "reserve_before_*"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.transforms));
    // The directory goes before the new cache is made, or entries on disk from the previous case
    // would be loaded again.
    fs::remove_all(root_ / "cache");
    use_cache();
    sensor->order = {"f1"};
    config->transforms = c.transforms;
    cache->put(span_of(functions(9), "f1"), "rules", 3, entry_for(CACHED));
    const auto out = run(Apply::no);
    // Looks for a cached verdict instead of counting verdicts: the plan is empty here, so a run
    // that skips the replay has no candidate to judge.
    const bool any_cached = std::any_of(out.begin(), out.end(), [](const Verdict& v) { return v.cached; });
    EXPECT_EQ(any_cached, c.replayed);
  }
}

TEST_F(LoopTest, ReplayOfAnEntryWithMissingMembers) {
  use_cache();
  sensor->order = {"f1"};
  cache->put(span_of(functions(9), "f1"), "rules", 3, entry_for(CACHED, false));
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  // Absent members fall back instead of failing: the name to MODEL_REWRITE, the rationale to "?",
  // the rung and both numbers to zero.
  EXPECT_EQ(out[0].candidate->transform->name(), std::string(words::transform::MODEL_REWRITE));
  EXPECT_EQ(out[0].candidate->rationale, "best-so-far cache (?)");
  EXPECT_EQ(out[0].correctness->rung, 0);
  EXPECT_EQ(out[0].performance->vector, (Objectives{{"p50", 0.0}, {"p50_delta_pct", 0.0}}));

  auto bad = entry_for(CACHED);
  bad["delta_pct"] = 99.0;
  // A member of the wrong type gets no such fallback: text where the rung should be a number makes
  // the run throw ValueError.
  bad["rung"] = "three";
  cache->put(span_of(functions(9), "f1"), "rules", 3, bad);
  EXPECT_THROW(run(Apply::no), ValueError);
}

TEST_F(LoopTest, ApplyingReplayIsGatedAgain) {
  use_cache();
  ApplyTransaction txn;
  sensor->order = {"f1"};
  cache->put(span_of(functions(9), "f1"), "rules", 3, entry_for(CACHED));
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 1u);
  // The reason is ACCEPTED and not CACHED because the gate judged the rewrite in this run; the
  // cached flag still tells where it came from.
  EXPECT_EQ(out[0].reason, reason::ACCEPTED);
  EXPECT_TRUE(out[0].cached);
  EXPECT_TRUE(out[0].applied);
  EXPECT_EQ(correctness->calls, 1);
  // Unlike the dry run, an applied replay is recorded as an episode.
  EXPECT_EQ(ledger->episodes().size(), 1u);
  EXPECT_EQ(plan->calls, 0);
  EXPECT_TRUE(has(file_text(), "/*cached*/"));
}

TEST_F(LoopTest, ARejectedReplayIsForgottenAndThePoolTakesTheRound) {
  use_cache();
  ApplyTransaction txn;
  sensor->order = {"f1"};
  const std::string fs1 = span_of(functions(9), "f1");
  cache->put(fs1, "rules", 3, entry_for("int f1(int x) {\n  return x /*differs*/;\n}"));
  // The rejected replay must leave the file as it was, or this rule would not find "x + 1;". Its
  // gain is 12.
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=12*/;")};
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(plan->calls, 1);
  EXPECT_EQ(out[0].reason, reason::ACCEPTED);
  EXPECT_FALSE(out[0].cached);
  EXPECT_TRUE(out[0].applied);
  auto eps = ledger->episodes();
  // Both attempts are in the ledger, the failed replay first, while run() returns only the pool's
  // verdict for the round.
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].verdict.reason, reason::CHANGED_OUTPUT);
  EXPECT_TRUE(eps[0].verdict.cached);
  // The pool's winner replaced the dropped entry, in memory and on disk.
  auto stored = cache->get(fs1, "rules", 3);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(has((*stored)["new_code"].get<std::string>(), "/*g=12*/"));
  RewriteCache reloaded((root_ / "cache" / "rewrites.jsonl").string());
  ASSERT_TRUE(reloaded.get(fs1, "rules", 3).has_value());
  EXPECT_TRUE(has((*reloaded.get(fs1, "rules", 3))["new_code"].get<std::string>(), "/*g=12*/"));

  // With nothing from the pool either, the rejected replay is the round's verdict, and the entry stays gone.
  write(functions(9));
  // The first run took the one planned candidate, so the queue for f1 is now empty and the pool
  // has nothing to offer.
  cache->put(fs1, "rules", 3, entry_for("int f1(int x) {\n  return x /*differs*/ + 0;\n}"));
  ledger = std::make_shared<RecordingLedger>();
  ApplyTransaction txn2;
  out = run(Apply::yes, {.txn = &txn2});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::CHANGED_OUTPUT);
  EXPECT_TRUE(out[0].cached);
  EXPECT_FALSE(cache->get(fs1, "rules", 3).has_value());
  EXPECT_FALSE(RewriteCache((root_ / "cache" / "rewrites.jsonl").string()).get(fs1, "rules", 3).has_value());
}

TEST_F(LoopTest, ReplayAndStoreReadWithTheTargetsParseFlags) {
  use_cache();
  target->build["parse_flags"] = {"-DUNIT"};
  std::vector<std::vector<std::string>> seen;
  func_span = [&](const std::string& src, const std::string& f, const std::vector<std::string>& flags) {
    seen.push_back(flags);
    return fake_func_span(src, f);
  };
  verbatim = [&](const std::string& f, const std::string& code, const std::vector<std::string>& flags) {
    seen.push_back(flags);
    return fake_verbatim_rewrite(f, code);
  };
  ApplyTransaction txn;
  sensor->order = {"f1"};
  // A replay the gate turns down, then a pool winner that is stored.
  cache->put(span_of(functions(9), "f1"), "rules", 3,
             entry_for("int f1(int x) {\n  return x /*differs*/;\n}"));
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=12*/;")};
  ASSERT_EQ(run(Apply::yes, {.txn = &txn}).size(), 1u);
  // Counts the calls as well as their flags, so a reading step that stopped using these functions
  // would show up too.
  ASSERT_EQ(seen.size(), 3u);  // the replay, then both spans of the store
  for (const auto& flags : seen) EXPECT_EQ(flags, std::vector<std::string>{"-DUNIT"});
}

TEST_F(LoopTest, AReplayThatNoLongerAppliesLetsThePoolRun) {
  use_cache();
  sensor->order = {"f1"};
  const std::string fs1 = span_of(functions(9), "f1");
  // Two equal candidates, one for each of the first two runs. Both are slow and so never accepted,
  // which leaves the cache entry in place for the later runs to try again.
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;"), rule("reserve", "x + 1;", "x /*slow*/;")};

  cache->put(fs1, "rules", 3, entry_for("  " + fs1 + "\n"));  // the same function once stripped
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::SLOWER);
  EXPECT_EQ(plan->calls, 1);

  // A replay whose rewrite fails in any ordinary way also gives way; an interrupt does not.
  std::function<void()> fault = [] { throw std::runtime_error("span detector failed"); };
  // Holds fault by reference and copies it into a new Substitute at each call, so assigning fault
  // again below changes what the next run throws.
  verbatim = [&fault](const std::string&, const std::string&, const std::vector<std::string>&) {
    auto t = std::make_shared<Substitute>(std::string(words::transform::MODEL_REWRITE), "x + 1;", "x;");
    t->fault = fault;
    return ReplayRewrite{.transform = t};
  };
  out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::SLOWER);
  // One more call than before: the runtime_error cost the run its replay, and the pool took over
  // with the second candidate.
  EXPECT_EQ(plan->calls, 2);
  fault = [] { throw Interrupted(); };
  // Interrupted has to leave run() itself; treating it like a failed rewrite would let the loop
  // carry on after a request to stop.
  EXPECT_THROW(run(Apply::no), Interrupted);
}

TEST_F(LoopTest, WhatThePoolStoresInTheCache) {
  struct Case {
    const char* name;
    Candidate winner;
    bool stored;
  };
  // An entry holds the code of one function, so a rewrite can be replayed from it only if nothing
  // outside that function changed. The renamed case leaves no f1 to store, and the include case
  // would lose its added line.
  const std::vector<Case> cases = {
      {"change inside the function", rule("reserve", "x + 1;", "x /*g=15*/;"), true},
      {"function renamed", rule("reserve", "int f1(", "int f1b("), false},
      {"include added as well",
       rule("reserve", "#include <vector>\nint f1(int x) {\n  return x + 1;",
            "#include <vector>\n#include <list>\nint f1(int x) {\n  return x /*g=15*/;"),
       false},
  };
  const std::string fs1 = span_of(functions(9), "f1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "cache");
    use_cache();
    sensor->order = {"f1"};
    // These are dry runs, so the file and with it fs1 stay the same from case to case.
    plan->plan["f1"] = {c.winner};
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u);
    // The winner is accepted in all three cases, so a missing entry comes from the storing rule
    // and not from the gate.
    ASSERT_TRUE(out[0].accepted);
    auto stored = cache->get(fs1, "rules", 3);
    EXPECT_EQ(stored.has_value(), c.stored);
    // Only the first case gets here, so the values are fixed: 15 from its gain marker, p50 of 1.0
    // and rung 3 from the marker oracles.
    if (stored) {
      EXPECT_EQ((*stored)["func"], "f1");
      EXPECT_EQ((*stored)["new_code"], "int f1(int x) {\n  return x /*g=15*/;\n}");
      EXPECT_EQ((*stored)["accepted"], true);
      EXPECT_EQ((*stored)["delta_pct"], 15.0);
      EXPECT_EQ((*stored)["p50"], 1.0);
      EXPECT_EQ((*stored)["rung"], 3);
      EXPECT_EQ((*stored)["transform"], "reserve");
    }
  }
}

TEST_F(LoopTest, WhenTheCacheIsNotConsulted) {
  struct Case {
    const char* name;
    std::function<void(LoopTest&)> setup;
    bool looked_up;
    bool stored;
  };
  // No case replays the entry; they differ in whether the pool's winner is stored. Refine passes
  // over the stored entry but still saves, and another model selector looks under its own key and
  // saves there.
  const std::vector<Case> cases = {
      {"no configuration", [](LoopTest& t) { t.config = nullptr; }, false, false},
      {"use_cache off", [](LoopTest& t) { t.config->use_cache = false; }, false, false},
      {"refine", [](LoopTest& t) { t.config->refine = true; }, false, true},
      {"verified by the project tests",
       [](LoopTest& t) {
         // In this mode FileSensor leaves func_source unset, so there is no text to build a key
         // from, for reading or for storing.
         t.sensor->verify_modes["f1"] = words::via::TESTS;
         t.reuse = std::make_shared<FakeTestReuse>();
       },
       false, false},
      {"other model selector", [](LoopTest& t) { t.config->model = "offline"; }, false, true},
  };
  const std::string fs1 = span_of(functions(9), "f1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "cache");
    use_cache();
    // A setup may have changed these members or set config to null, so they are rebuilt before the
    // next one runs.
    config = std::make_shared<Config>();
    config->model = words::model::RULES;
    sensor = std::make_shared<FileSensor>();
    sensor->order = {"f1"};
    reuse = nullptr;
    c.setup(*this);
    cache->put(fs1, "rules", 3, entry_for(CACHED));
    // Assigned, not appended, so no candidate is left over from an earlier case. Its gain of 50
    // beats the entry's 42, so a missing store cannot be put down to a weaker result.
    plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=50*/;")};
    // The proposer is shared by the cases and its count keeps growing, so only the difference says
    // what this run did.
    const int before = plan->calls;
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason == reason::CACHED, c.looked_up);
    EXPECT_EQ(plan->calls - before, c.looked_up ? 0 : 1);
    // Without a configuration the lookup falls back to "rules", where the entry put in above still
    // sits.
    const std::string model = config ? config->model : "rules";
    auto stored = cache->get(fs1, model, 3);
    const bool pool_stored = stored && has((*stored)["new_code"].get<std::string>(), "/*g=50*/");
    EXPECT_EQ(pool_stored, c.stored);
  }
}
