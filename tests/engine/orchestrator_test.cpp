// The optimization loop with fake adapters over a real file: round rules and stops, the candidate pool and
// compiler-error repair.
#include "engine/orchestrator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/apply_txn.hpp"
#include "engine/apply_txn_internal.hpp"
#include "engine/baselines.hpp"
#include "engine/cache.hpp"
#include "orchestrator_fixture.hpp"
#include "support/fakes.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/interrupt.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using namespace quorvane::engine::looptest;
using namespace quorvane::fakes;
namespace fs = std::filesystem;
namespace reason = quorvane::engine::words::reason;

// ---- rounds and stops ----

TEST_F(LoopTest, ZeroRoundsSensesNothing) {
  // The third argument of run is the number of rounds. With none allowed the loop returns before
  // it asks the sensor, so there is no verdict and also no skip to report.
  EXPECT_TRUE(run(Apply::no, {}, 0).empty());
  EXPECT_EQ(sensor->calls, 0u);
  EXPECT_TRUE(last_skips.empty());
}

// The sensor is given no function to choose, so the target keeps the symbol it came with. The
// proposer is still asked once about it, and its empty answer ends the run without a verdict.
TEST_F(LoopTest, FirstRoundWithoutAFunctionRunsOnTheProvisionalSymbol) {
  EXPECT_TRUE(run(Apply::no).empty());
  EXPECT_EQ(sensor->calls, 1u);
  EXPECT_EQ(plan->calls, 1);  // asked about "hot", had nothing
  EXPECT_EQ(target->symbol, "hot");
}

// Round one decides f1 and puts it in the exclude set. Round two senses with that set, gets no
// function it has not seen, and stops, which makes two sensor calls for one verdict.
TEST_F(LoopTest, StopsWhenTheSensorNamesAVisitedFunction) {
  sensor->order = {"f1"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x + 1; /*slow*/")};
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::SLOWER);
  EXPECT_EQ(sensor->calls, 2u);
  EXPECT_EQ(sensor->excludes[1], (std::set<std::string>{"f1"}));
}

// Nine functions are on offer and all nine would be rejected as slower. A dry run ignores the
// streak of rejections, so only the default limit of eight rounds ends it, and f9 is never sensed.
TEST_F(LoopTest, DryRunIsNeverStoppedByRejections) {
  for (int i = 1; i <= 9; ++i) {
    std::string f = "f" + std::to_string(i);
    sensor->order.push_back(f);
    // The text "x + i;" occurs in function i alone, so a rule changes just that function. The
    // marker comment in the replacement is what tells the fake oracles which verdict to give.
    plan->plan[f] = {rule("reserve", "x + " + std::to_string(i) + ";", "x /*slow*/;")};
  }
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 8u);
  for (const auto& v : out) EXPECT_EQ(v.reason, reason::SLOWER);
  EXPECT_EQ(sensor->calls, 8u);
  EXPECT_EQ(file_text(), functions(9));
}

// The streak of rejections runs 1 after f1, back to 0 after f2, then 1 after f3 and 2 after f4,
// where the loop stops. The accept of f2 resets it although nothing was written, so accepting
// counts here, not applying.
TEST_F(LoopTest, ApplyingStopsAfterTwoRejectionsInARowAndAnAcceptResets) {
  // Lowering the minimum rung to 1 lets the weak proof of f2 pass as accepted. A write asks for
  // more than that, which is why its verdict can be accepted and not applied at once.
  config->min_rung = 1;
  ApplyTransaction txn;
  sensor->order = {"f1", "f2", "f3", "f4", "f5"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*rung1*/;")};  // accepted, not sound: not written
  plan->plan["f3"] = {rule("reserve", "x + 3;", "x /*slow*/;")};
  plan->plan["f4"] = {rule("reserve", "x + 4;", "x /*slow*/;")};
  // This one would be accepted. It sits behind the second rejection in a row, so four verdicts and
  // four sensor calls show that the loop never came to it.
  plan->plan["f5"] = {rule("reserve", "x + 5;", "x /*g=5*/;")};
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].reason, reason::ACCEPTED);
  EXPECT_FALSE(out[1].applied);
  EXPECT_EQ(sensor->calls, 4u);
  EXPECT_EQ(file_text(), functions(9));
}

// With a minimum rung of 1 the three cases are all accepted, so only the decision to write
// differs: rung 1 stays out of the file unless forced, while rung 3 is written without force.
TEST_F(LoopTest, OnlySoundOrForcedAcceptsAreWritten) {
  baselines = std::make_unique<Baselines>(root_ / "baselines");
  // The same file, symbol and language under which the run records its floor, used below to look
  // the entry up.
  const Target key{.file = "hot.cpp", .symbol = "f1", .language = "cpp"};
  config->min_rung = 1;
  sensor->order = {"f1"};
  struct Case {
    const char* name;
    std::string marker;
    bool force;
    bool written;
  };
  for (const Case& c :
       {Case{"rung 1", "/*rung1*/", false, false}, Case{"rung 1 forced", "/*rung1*/", true, true},
        Case{"rung 3", "/*g=7*/", false, true}}) {
    SCOPED_TRACE(c.name);
    // The file and the recorded floors are both reset for each case. The forced case leaves its
    // marker in the file, and a floor left from an earlier case could answer the lookup in place
    // of the one under test.
    write(functions(2));
    fs::remove_all(root_ / "baselines");
    ApplyTransaction txn;
    plan->plan["f1"] = {rule("reserve", "x + 1;", "x " + c.marker + ";")};
    auto out = run(Apply::yes, {.force = c.force, .txn = &txn});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].accepted);
    EXPECT_EQ(out[0].applied, c.written);
    EXPECT_EQ(has(file_text(), c.marker), c.written);
    // An accepted rewrite leaves a floor even when it was not written. The entry's "applied" flag
    // is what tells a speed the file really has from one that was only measured.
    auto floor_entry = baselines->lookup(key);
    ASSERT_TRUE(floor_entry.has_value());
    EXPECT_EQ((*floor_entry)["applied"].get<bool>(), c.written);
  }
}

// Rung 1 is enough for a write here, without force and without a lowered minimum, because the
// verdict came by way of the project's own tests. The plain rung 1 accept in the test above was
// held back.
TEST_F(LoopTest, AcceptConfirmedByProjectTestsIsWrittenAtRungOne) {
  reuse = std::make_shared<FakeTestReuse>();
  sensor->order = {"f1"};
  sensor->verify_modes["f1"] = words::via::TESTS;
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*t*/;")};
  ApplyTransaction txn;
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].via, words::via::TESTS);
  EXPECT_EQ(out[0].correctness->rung, 1);
  EXPECT_TRUE(out[0].applied);
  EXPECT_TRUE(has(file_text(), "/*t*/"));
}

// Asking to apply is not enough on its own: the write goes through the transaction. Without one
// the rewrite is still judged and accepted, but it is marked as not applied and the file keeps its
// text.
TEST_F(LoopTest, ApplyingWithoutATransactionWritesNothing) {
  sensor->order = {"f1"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=3*/;")};
  auto out = run(Apply::yes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].accepted);
  EXPECT_FALSE(out[0].applied);
  EXPECT_EQ(file_text(), functions(9));
}

TEST_F(LoopTest, WrittenRoundsAreMarkedAppliedAndTheNextRoundReadsTheRewrite) {
  ApplyTransaction txn;
  sensor->order = {"f1", "f2"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*one*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*two*/;")};
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].applied);
  EXPECT_TRUE(out[1].applied);
  // The third collect, with both functions excluded, is the one that finds nothing left and ends
  // the run.
  EXPECT_EQ(sensor->excludes, (std::vector<std::set<std::string>>{{}, {"f1"}, {"f1", "f2"}}));
  EXPECT_TRUE(has(sensor->sources[1], "/*one*/"));
  EXPECT_TRUE(has(file_text(), "/*one*/") && has(file_text(), "/*two*/"));
  // Diffs are incremental: the second is made against the text the first round wrote.
  EXPECT_TRUE(has(out[1].udiff, "-  return x + 2;\n+  return x /*two*/;\n"));
  EXPECT_FALSE(has(out[1].udiff, "-  return x + 1;"));
  EXPECT_EQ(ledger->episodes().size(), 2u);
}

// The edit lands while the variant is being checked, that is after it was made from the old text
// and before it is written. Writing it then would wipe out the edit, so the run raises instead and
// the file keeps the appended line.
TEST_F(LoopTest, AFileChangedBehindTheRunsBackRaisesApplyError) {
  baselines = std::make_unique<Baselines>(root_ / "baselines");
  ApplyTransaction txn;
  sensor->order = {"f1"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=4*/;")};
  correctness->hook = [](const Target&, const Variant&) {
    std::ofstream("hot.cpp", std::ios::app) << "// edit\n";
  };
  EXPECT_THROW(run(Apply::yes, {.txn = &txn}), ApplyError);
  EXPECT_FALSE(has(file_text(), "/*g=4*/"));
  // No floor may remain for a change that never reached the file, or later runs would be measured
  // against a speed the file never had.
  EXPECT_FALSE(baselines->lookup(Target{.file = "hot.cpp", .symbol = "f1", .language = "cpp"}).has_value());
}

// The fault runs inside the transaction, at the last step before the file is replaced. The ledger
// must then hold a single row that says not accepted, with the write's error as its detail, rather
// than an accept for a change that is not in the file.
TEST_F(LoopTest, AChangeWhoseWriteFailedIsRecordedAsNotAppliedWithTheError) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fault;  // before the rename of the change into the file
    std::string detail;                             // empty: written, and on record as accepted
  } cases[] = {
      {"written", {}, ""},
      {"disk full", [](const std::string&) { throw OSError("cannot write", ENOSPC); },
       "cannot write hot.cpp: No space left on device"},
      {"changed underneath", [](const std::string& p) { std::ofstream(p, std::ios::app) << "// edit\n"; },
       "hot.cpp changed since it was verified \u2014 refusing to apply a stale patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // File and ledger start anew for each case. The second fault appends a line to the file, and
    // the row count below is meant for one run only.
    write(functions(2));
    ledger = std::make_shared<fakes::RecordingLedger>();
    sensor->order = {"f1"};
    plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=4*/;")};
    ApplyTransaction txn(Backup::no, c.fault);
    // When the write fails, run throws and returns no verdicts, so the ledger is the only place
    // left to see what was decided.
    if (c.detail.empty())
      EXPECT_EQ(run(Apply::yes, {.txn = &txn}).size(), 1u);
    else
      EXPECT_THROW(run(Apply::yes, {.txn = &txn}), ApplyError);
    const std::vector<Episode> rows = ledger->episodes();
    ASSERT_EQ(rows.size(), 1u);
    const Verdict& row = rows[0].verdict;
    EXPECT_EQ(row.accepted, c.detail.empty());
    EXPECT_EQ(row.reason, c.detail.empty() ? reason::ACCEPTED : reason::NOT_APPLIED);
    EXPECT_EQ(row.detail, c.detail);
  }
}

// An interrupt passes through the loop untouched, and the loop undoes nothing itself. The first
// rewrite is still in the file after the throw, and only the caller's rollback restores the text
// from before the run.
TEST_F(LoopTest, AnInterruptEscapesAndTheWritesRollBack) {
  ApplyTransaction txn;
  sensor->order = {"f1", "f2"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*one*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*two*/;")};
  // Each function has one candidate and so one performance comparison. The second call therefore
  // belongs to f2, at a point where the rewrite of f1 is already on disk.
  performance->hook = [this] {
    if (performance->calls == 2) throw Interrupted();
  };
  EXPECT_THROW(run(Apply::yes, {.txn = &txn}), Interrupted);
  EXPECT_TRUE(has(file_text(), "/*one*/"));
  txn.rollback();  // what the engine does with anything that escapes
  EXPECT_EQ(file_text(), functions(9));

  // Not mistaken for a transform that cannot rewrite either.
  auto t = std::make_shared<Substitute>("reserve", "x + 1;", "x;");
  // Here the interrupt comes from inside the rewrite itself. If the loop treated it like a
  // transform that yields no text, the stop would turn into a mutation failure and the run would
  // go on.
  t->fault = [] { throw Interrupted(); };
  plan->plan["f1"] = {make_candidate(t)};
  sensor->order = {"f1"};
  EXPECT_THROW(run(Apply::no), Interrupted);
}

TEST_F(LoopTest, AStopThatLandsBetweenWaitsEndsTheRunBeforeTheNextWrite) {
  // SIGINT seen after the gate's last wait: nothing more is written, and the run does not end as a success.
  ApplyTransaction txn;
  sensor->order = {"f1", "f2"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*one*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*two*/;")};
  // Unlike a throw, the request only sets a flag, and the comparison of f2 finishes normally with
  // a result that would be accepted. The loop has to look at the flag itself before it writes.
  performance->hook = [this] {
    if (performance->calls == 2) request_interrupt();
  };
  EXPECT_THROW(run(Apply::yes, {.txn = &txn}), Interrupted);
  // The flag outlives the run that saw it. Unless it is cleared here, the dry run below would find
  // it already set, and the collect hook would no longer be what stops it.
  clear_interrupt();
  EXPECT_TRUE(has(file_text(), "/*one*/"));
  EXPECT_FALSE(has(file_text(), "/*two*/"));
  txn.rollback();
  EXPECT_EQ(file_text(), functions(9));

  // A dry run of cache hits waits for nothing, yet stops at the next round.
  use_cache();
  // Entries are stored under the function's own text. They are built from functions(9), which is
  // what the file holds again after the rollback, so that the lookups in the dry run can hit.
  cache->put(span_of(functions(9), "f1"), "rules", 3,
             util::Json{{"new_code", "int f1(int x) {\n  return x;\n}"}});
  cache->put(span_of(functions(9), "f2"), "rules", 3,
             util::Json{{"new_code", "int f2(int x) {\n  return x;\n}"}});
  // A new sensor starts its call count at zero. Its hook raises the flag right after the first
  // collect, and a count that stays at 1 shows that the run stopped before it sensed a second
  // time.
  sensor = std::make_shared<FileSensor>();
  sensor->order = {"f1", "f2"};
  sensor->after_collect = [] { request_interrupt(); };
  EXPECT_THROW(run(Apply::no), Interrupted);
  clear_interrupt();
  EXPECT_EQ(sensor->calls, 1u);
}

// Skips are scripted per collect: "g" for the first round and "h" for the second. Only "g" may be
// kept. The second run gets no scripted skips any more, so an empty list there shows that the old
// result was cleared.
TEST_F(LoopTest, LastSkipsComeFromTheFirstRoundOnly) {
  sensor->order = {"f1", "f2"};
  sensor->skips = {{Skip{.func = "g", .reason = "unsupported signature"}},
                   {Skip{.func = "h", .reason = "later"}}};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*slow*/;")};
  run(Apply::no);
  ASSERT_EQ(last_skips.size(), 1u);
  EXPECT_EQ(last_skips[0].func, "g");
  run(Apply::no);  // a new run starts afresh
  EXPECT_TRUE(last_skips.empty());
}

// The functions a run never reached are said, with why and where, not left out.
TEST_F(LoopTest, FunctionsTheLoopNeverReachedAreSkipsThatSayWhy) {
  struct Row {
    // In the rows, eight decided functions out of ten leave f9 and f10, and two rejections while
    // applying leave f3 to f5. A function with no proposal ends the run but counts as examined
    // itself, so f1 is not among the skips of that row.
    const char* name;
    int functions;
    std::vector<int> planned;  // the functions that get a candidate; the others none
    const char* slow;          // "slow" for rejections, else accepted
    Apply apply;
    // Names of the expected skips, in the order the sensor ranks the functions.
    std::vector<std::string> left;
    const char* why;
  };
  const Row rows[] = {
      {"more functions than rounds",
       10,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "",
       Apply::no,
       {"f9", "f10"},
       "not examined: the run decides at most 8 functions of a file, the hottest first"},
      {"an applying run after two rejections",
       5,
       {1, 2, 3, 4, 5},
       "slow",
       Apply::yes,
       {"f3", "f4", "f5"},
       "not examined: an applying run stops after two functions in a row without an accepted rewrite"},
      {"a function with nothing proposed",
       3,
       {2, 3},
       "",
       Apply::no,
       {"f2", "f3"},
       "not examined: the run ended at 'f1', for which no rewrite was proposed"},
      {"every function decided", 3, {1, 2, 3}, "", Apply::no, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write(functions(row.functions));
    // Sensor and proposer are replaced for each row because the order is built up with push_back
    // below. Names from the previous row would otherwise still be in it.
    sensor = std::make_shared<FileSensor>();
    sensor->list_choices = true;
    plan = std::make_shared<PlanProposer>();
    proposer = plan;
    for (int i = 1; i <= row.functions; ++i) sensor->order.push_back("f" + std::to_string(i));
    for (int i : row.planned)
      plan->plan["f" + std::to_string(i)] = {
          rule("reserve", "x + " + std::to_string(i) + ";", std::string("x /*") + row.slow + "*/;")};
    ApplyTransaction txn;
    run(row.apply, {.txn = &txn});
    txn.rollback();
    std::vector<std::string> left;
    // All skips of a row share one reason, and the line points at the function's definition. For
    // f9 that is 2 + 3 * (9 - 1) = 26.
    for (const Skip& s : last_skips) {
      left.push_back(s.func);
      EXPECT_EQ(s.reason, row.why);
      EXPECT_EQ(s.stage, "loop");
      // functions(): an include line, then three lines per function.
      EXPECT_EQ(s.line, 2 + 3 * (std::stoi(s.func.substr(1)) - 1)) << s.func;
    }
    EXPECT_EQ(left, row.left);
  }
}

TEST_F(LoopTest, VerdictsCarryTheFloorsRegressionNote) {
  baselines = std::make_unique<Baselines>(root_ / "baselines");
  // The earlier accept says that the rewrite brought p50 down from 2.0 to 1.0. This 1.0 is the
  // floor against which later measurements of f1 are held.
  Verdict earlier{
      .accepted = true,
      .correctness = CorrectnessVerdict{.rung = 3, .passed = true},
      .performance = PerfVerdict{.vector = {{"p50", 1.0}, {"p50_before", 2.0}}, .pareto_pass = true},
      .reason = std::string(reason::ACCEPTED)};
  // Recording it as applied is what makes the floor binding: the file is then expected to run at
  // 1.0 already. An original that measures 2.0 again has lost that gain, and the note says so.
  ASSERT_TRUE(
      baselines->record(Target{.file = "hot.cpp", .symbol = "f1", .language = "cpp"}, earlier, Applied::yes));
  sensor->order = {"f1", "f2"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
  // The precondition of this transform fails, so f2 gets a verdict without any measurement. There
  // is no number to hold against a floor, and the note must stay empty.
  plan->plan["f2"] = {
      Candidate{.transform = std::make_shared<FakeTransform>("reserve", std::nullopt, false)}};
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].baseline.empty());  // p50_before 2.0 against an applied floor of 1.0
  EXPECT_TRUE(out[1].baseline.empty());   // no performance verdict, no note
}

// ---- the candidate pool ----

TEST_F(LoopTest, DrawsPerPool) {
  // Only the model "local" draws as often as configured, and never less than once: 3 gives 3 and
  // -2 gives 1. The other models and a run without configuration make one draw whatever the number
  // says.
  struct Case {
    std::optional<std::string> model;  // none: no configuration at all
    long long candidates;
    int draws;
  };
  for (const Case& c : {Case{"local", 3, 3}, Case{"frontier", 0, 1}, Case{"local", -2, 1},
                        Case{"rules", 3, 1}, Case{"hosted", 4, 1}, Case{std::nullopt, 5, 1}}) {
    SCOPED_TRACE(c.model.value_or("no config") + " " + std::to_string(c.candidates));
    // Five draws are scripted and at most three are expected, so the count is set by the loop and
    // not by a script that runs dry. Their texts differ because equal variants would be dropped.
    auto p = std::make_shared<ScriptedProposer>(std::vector<std::optional<Candidate>>{
        llm("f1", "return x /*slow*/ + 1;"), llm("f1", "return x /*slow*/ + 2;"),
        llm("f1", "return x /*slow*/ + 3;"), llm("f1", "return x /*slow*/ + 4;"),
        llm("f1", "return x /*slow*/ + 5;")});
    proposer = p;
    sensor->order = {"f1"};
    config->candidates = c.candidates;
    if (c.model) {
      config->model = *c.model;
    }
    // The run sees a null configuration in the last case. The object is kept aside and put back,
    // since the fixture still needs it after the run.
    std::shared_ptr<Config> keep = config;
    if (!c.model) config = nullptr;
    auto out = run(Apply::no);
    config = keep;
    EXPECT_EQ(p->calls, c.draws);
    // However many draws were made, a round yields one verdict.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, reason::SLOWER);
  }
}

// A later candidate replaces the best one only if its gain is strictly larger. Gains 10, 20, 20
// pick index 1, the earlier of the two equal ones; 0, -3, 5 pick index 2; and -3, -5, -4 stay at
// index 0, so a negative gain can still win when it was accepted first.
TEST_F(LoopTest, TheFloorOpensThePoolAndTheLargestGainWinsWithTiesToTheEarliest) {
  struct Case {
    const char* name;
    std::vector<std::string> gains;  // floor, draw 1, draw 2
    int best;
  };
  for (const Case& c :
       {Case{"tie", {"10", "10", "10"}, 0}, Case{"larger later", {"10", "20", "20"}, 1},
        Case{"zero then negative", {"0", "-3", "5"}, 2}, Case{"first accept stays", {"-3", "-5", "-4"}, 0}}) {
    SCOPED_TRACE(c.name);
    ledger = std::make_shared<RecordingLedger>();
    budget = std::make_shared<FakeBudget>();
    config->model = words::model::LOCAL;
    config->candidates = 2;
    sensor->order = {"f1"};
    floor = std::make_shared<ScriptedProposer>(
        std::vector<std::optional<Candidate>>{rule("reserve", "x + 1;", "x /*g=" + c.gains[0] + "*/;")});
    // The endings "+ 0;" and "- 0;" keep the two draws apart when their gains are equal. Without
    // them the second would be the same text as the first and would be dropped as a duplicate,
    // leaving two episodes instead of three.
    auto main = std::make_shared<ScriptedProposer>(
        std::vector<std::optional<Candidate>>{llm("f1", "return x /*g=" + c.gains[1] + "*/ + 0;"),
                                              llm("f1", "return x /*g=" + c.gains[2] + "*/ - 0;")});
    proposer = main;
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u);
    auto eps = ledger->episodes();
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[0].candidate->transform->name(), "reserve");
    // Comparing the transform pointers identifies which candidate won, even where the gains are
    // the same.
    EXPECT_EQ(out[0].candidate->transform, eps[c.best].candidate->transform);
    // The budget is started once for the round, not once per candidate, so the three evaluations
    // share it.
    EXPECT_EQ(budget->starts, 1);
  }
}

// A model rewrite that did not compile is said on the round's verdict when another stands for the round; a
// failed build that is itself the verdict says so in its reason already.
TEST_F(LoopTest, AModelRewriteThatDidNotCompileIsNotedOnTheRoundsVerdict) {
  // Only the first line of the compiler's message goes into the note, so "error: e0\nmore" is cut
  // to "error: e0". When the rule is rejected too, the model's failed build is the later attempt
  // and becomes the verdict itself, which leaves the note empty.
  struct Case {
    const char* name;
    std::string floor_to;  // what the rule writes; empty: no rule
    std::string draw;
    std::string note;
  };
  const Case cases[] = {
      {"the rule wins", "x /*g=5*/;", "return x /*nobuild:error: e0\nmore*/;",
       "the model's rewrite did not compile: error: e0"},
      {"the rule is rejected", "x /*slow*/;", "return x /*nobuild:error: e1*/;", ""},
      {"the model's build failure is the verdict", "", "return x /*nobuild:error: e2*/;", ""},
      {"the model's rewrite built", "x /*g=5*/;", "return x /*slow*/;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->model = words::model::FRONTIER;
    config->candidates = 1;
    // With repair switched off the failed draw stays failed, so the note depends on this draw
    // alone.
    config->repair_rounds = 0;
    sensor = std::make_shared<FileSensor>();
    sensor->order = {"f1"};
    // A null floor means that no rule opens the pool, and the model's draw is then the only
    // candidate of the round.
    floor = c.floor_to.empty() ? nullptr
                               : std::make_shared<ScriptedProposer>(std::vector<std::optional<Candidate>>{
                                     rule("reserve", "x + 1;", c.floor_to)});
    proposer = std::make_shared<ScriptedProposer>(std::vector<std::optional<Candidate>>{llm("f1", c.draw)});
    auto out = run(Apply::no, {}, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].model_note, c.note);
  }
}

// Variants are compared by the text they produce, not by the transform behind them. The second
// draw repeats the first and the third repeats the floor's, so four candidates lead to two
// evaluations and two episodes.
TEST_F(LoopTest, DuplicateVariantsAreDroppedWithoutTrace) {
  config->model = words::model::LOCAL;
  config->candidates = 3;
  sensor->order = {"f1"};
  floor = std::make_shared<ScriptedProposer>(
      std::vector<std::optional<Candidate>>{rule("reserve", "x + 1;", "x + 1; /*slow*/")});
  auto main = std::make_shared<ScriptedRepairingProposer>(std::vector<std::optional<Candidate>>{
      llm("f1", "return x /*nobuild:error: a*/;"), llm("f1", "return x /*nobuild:error: a*/;"),
      llm("f1", "return x + 1; /*slow*/")});  // the same text as the floor's
  proposer = main;
  auto out = run(Apply::no);
  // A dropped duplicate still uses up its draw: three are allowed and three are made, with no
  // extra one to replace the repeats.
  EXPECT_EQ(main->propose_calls(), 3);
  EXPECT_EQ(ledger->episodes().size(), 2u);
  EXPECT_EQ(main->repair_requests.size(), 1u);  // the duplicate is not offered to repair
  EXPECT_EQ(correctness->calls, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::BUILD_FAILED);  // the last attempt, not the dropped duplicates
}

TEST_F(LoopTest, CandidatesThatNeverReachTheGate) {
  config->model = words::model::LOCAL;
  config->candidates = 2;
  sensor->order = {"f1"};
  // The first transform has a new text ready but fails its precondition. The second passes its
  // precondition but returns no text when asked to rewrite. They stop at two different steps, both
  // before anything is built.
  auto unmet = std::make_shared<FakeTransform>("reserve", "changed", false);
  auto stuck = std::make_shared<FakeTransform>(std::string(words::transform::MODEL_REWRITE), std::nullopt,
                                               true, "int f1() {}");
  floor = std::make_shared<ScriptedProposer>(std::vector<std::optional<Candidate>>{make_candidate(unmet)});
  auto main = std::make_shared<ScriptedRepairingProposer>(
      std::vector<std::optional<Candidate>>{make_candidate(stuck)});
  proposer = main;
  auto out = run(Apply::no);
  auto eps = ledger->episodes();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].verdict.reason, reason::PRECONDITION_FAILED);
  EXPECT_EQ(eps[1].verdict.reason, reason::MUTATION_FAILED);
  // This transform gives no words for its refusal, so the detail stays empty.
  EXPECT_EQ(eps[0].verdict.detail, "");
  EXPECT_NE(eps[1].verdict.detail.find("could not rewrite"), std::string::npos);  // the mutator's words
  for (const auto& ep : eps) {
    EXPECT_FALSE(ep.verdict.correctness.has_value());
    EXPECT_FALSE(ep.verdict.performance.has_value());
    EXPECT_TRUE(ep.verdict.diff.empty() && ep.verdict.udiff.empty());
  }
  // A failed precondition ends the candidate before the mutator is called, so its rewrite never
  // runs and only the second transform shows up in the mutator's list.
  EXPECT_EQ(unmet->rewrite_calls, 0);
  EXPECT_EQ(mutator->applied, (std::vector<std::string>{std::string(words::transform::MODEL_REWRITE)}));
  EXPECT_EQ(correctness->calls, 0);
  EXPECT_TRUE(main->repair_requests.empty());  // a mutation failure is no build failure
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::MUTATION_FAILED);
}

// A transform that says why its precondition fails: the words become the verdict's detail and the ledger's.
TEST_F(LoopTest, APreconditionFailureCarriesTheTransformsWords) {
  // The base is built with a failing precondition, and the override only adds the sentence that
  // explains it. That sentence must come out unchanged in both the round's verdict and the
  // ledger's row.
  struct Explained final : FakeTransform {
    Explained() : FakeTransform("pass_by_const_ref", "changed", false) {}
    std::optional<std::string> precondition_refusal(const Evidence&) const override {
      return "the original reads the non-const global 'g_budget'";
    }
  };
  sensor->order = {"f1"};
  auto t = std::make_shared<Explained>();
  plan->plan["f1"] = {make_candidate(t)};
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::PRECONDITION_FAILED);
  EXPECT_EQ(out[0].detail, "the original reads the non-const global 'g_budget'");
  auto eps = ledger->episodes();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].verdict.detail, out[0].detail);
  EXPECT_EQ(t->rewrite_calls, 0);
}

// A transform that cannot rewrite gives a verdict of its own, but an unrelated error is not turned
// into one. It leaves the run, so that a fault such as a failing disk is not recorded as a poor
// candidate.
TEST_F(LoopTest, OtherMutatorFailuresPassThrough) {
  auto t = std::make_shared<Substitute>("reserve", "x + 1;", "x;");
  t->fault = [] { throw std::runtime_error("disk on fire"); };
  sensor->order = {"f1"};
  plan->plan["f1"] = {make_candidate(t)};
  EXPECT_THROW(run(Apply::no), std::runtime_error);
}

// A catalogue transform gives the same result whenever it is asked. A name that was already tried
// in the round therefore ends the pool, even though the replacement text differs here and the
// configuration still allows more draws.
TEST_F(LoopTest, ACatalogueTransformIsTriedOncePerRoundAndGetsOneDraw) {
  config->model = words::model::LOCAL;
  config->candidates = 3;
  sensor->order = {"f1"};
  floor = std::make_shared<ScriptedProposer>(
      std::vector<std::optional<Candidate>>{rule("reserve", "x + 1;", "x /*slow*/;")});
  auto main = std::make_shared<ScriptedProposer>(std::vector<std::optional<Candidate>>{
      rule("reserve", "x + 1;", "x /*other*/;"), llm("f1", "return x;")});
  proposer = main;
  run(Apply::no);
  EXPECT_EQ(main->calls, 1);  // the repeated name ends the pool unevaluated
  EXPECT_EQ(ledger->episodes().size(), 1u);

  // In the second half no floor has used a name yet, and "b" is a new one. It is still not drawn,
  // because the first answer of the proposer was a catalogue transform and not a model rewrite.
  ledger = std::make_shared<RecordingLedger>();
  floor = nullptr;
  main = std::make_shared<ScriptedProposer>(
      std::vector<std::optional<Candidate>>{rule("a", "x + 1;", "x /*slow*/;"), rule("b", "x + 1;", "x;")});
  proposer = main;
  run(Apply::no);
  EXPECT_EQ(main->calls, 1);  // a deterministic proposer would only repeat itself
}

// A rejected candidate that reached the gate keeps its diffs as well, so a reader can see what was
// turned down. Searching with rfind from position 0 and expecting 0 checks that the text begins
// with the header.
TEST_F(LoopTest, GatedVerdictsCarryBothDiffs) {
  sensor->order = {"f1"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].accepted);
  EXPECT_EQ(out[0].diff.rfind("--- a/hot.cpp\n", 0), 0u);  // the mutator's patch
  EXPECT_EQ(out[0].udiff.rfind("--- a/hot.cpp\n+++ b/hot.cpp\n@@ ", 0), 0u);
  EXPECT_TRUE(has(out[0].udiff, "+  return x /*slow*/;\n"));
}

// Outside a git work tree, a codebase run from its build folder names a file from the database's folder its
// target carries; a single file's target carries none, and the name is the absolute path.
TEST_F(LoopTest, AVerdictsDiffNamesTheFileFromTheTargetsDatabaseFolder) {
  // The working directory is the build folder, so the target's path starts with "..", which must
  // not show up in the diff. With the database folder "proj" the name becomes "src/hot.cpp".
  std::filesystem::create_directories(root_ / "proj" / "build");
  testutil::write_file(root_ / "proj" / "src" / "hot.cpp", functions(9));
  std::filesystem::current_path(root_ / "proj" / "build");
  target->file = "../src/hot.cpp";
  struct Case {
    std::string database_dir, name;
  };
  // In the second case substr(1) takes off the leading slash of the absolute path, since the "a/"
  // and "b/" prefixes already supply it.
  for (const Case& c : {Case{(root_ / "proj").string(), "src/hot.cpp"},
                        Case{"", (root_ / "proj/src/hot.cpp").string().substr(1)}}) {
    target->database_dir = c.database_dir;
    sensor->order = {"f1"};
    plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].udiff.rfind("--- a/" + c.name + "\n+++ b/" + c.name + "\n@@ ", 0), 0u) << out[0].udiff;
  }
}

// ---- compiler-error repair ----

TEST_F(LoopTest, RepairIsAskedOnlyForAModelRewriteThatFailedToBuild) {
  // Repair needs a model rewrite with new_code, an original that builds, a compiler message that
  // is not empty, a proposer able to repair and rounds left. The table takes these away one at a
  // time. Without a configuration one repair round is the default.
  struct Case {
    const char* name;
    std::string body;       // the draw
    bool repairing = true;  // the proposer can repair
    bool has_config = true;
    long long rounds = 3;
    bool with_code = true;  // the draw's transform carries new_code
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"build failure", "return x /*nobuild:error: e0*/;", true, true, 3, true, 3},
      {"rounds 0", "return x /*nobuild:error: e0*/;", true, true, 0, true, 0},
      {"rounds negative", "return x /*nobuild:error: e0*/;", true, true, -1, true, 0},
      {"no configuration", "return x /*nobuild:error: e0*/;", true, false, 3, true, 1},
      {"original did not build", "return x /*origbroken*/;", true, true, 3, true, 0},
      {"changed output", "return x /*differs*/;", true, true, 3, true, 0},
      {"slower", "return x /*slow*/;", true, true, 3, true, 0},
      {"empty compiler error", "return x /*nobuild:*/;", true, true, 3, true, 0},
      {"no repair capability", "return x /*nobuild:error: e0*/;", false, true, 3, true, 0},
      {"no new_code", "return x /*nobuild:error: e0*/;", true, true, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger = std::make_shared<RecordingLedger>();
    config->model = words::model::LOCAL;
    config->repair_rounds = c.rounds;
    sensor->order = {"f1"};
    Candidate draw = llm("f1", c.body);
    // This draw rewrites the whole file text and reports no new_code, so there is no failed code
    // to send along. The file already has "return " before "x + 1;", so substr(7) cuts that word
    // from the body and the 6 characters of "x + 1;" are replaced by the rest.
    if (!c.with_code) {
      std::string text = util::read_text("hot.cpp");
      draw = make_candidate(
          std::make_shared<FakeTransform>(std::string(words::transform::MODEL_REWRITE),
                                          text.replace(text.find("x + 1;"), 6, c.body.substr(7)), true));
    }
    std::vector<std::optional<Candidate>> fixes;
    // Four fixes are scripted for at most three rounds, so a chain of three ends at the configured
    // limit and not because the answers ran out. Each has its own error number, which keeps it
    // from being dropped as a duplicate.
    for (int i = 1; i <= 4; ++i)
      fixes.push_back(llm("f1", "return x /*nobuild:error: e" + std::to_string(i) + "*/;"));
    auto fixer =
        std::make_shared<ScriptedRepairingProposer>(std::vector<std::optional<Candidate>>{draw}, fixes);
    auto plain = std::make_shared<ScriptedProposer>(std::vector<std::optional<Candidate>>{draw});
    proposer = c.repairing ? std::shared_ptr<Proposer>(fixer) : std::shared_ptr<Proposer>(plain);
    std::shared_ptr<Config> keep = config;
    if (!c.has_config) config = nullptr;
    auto out = run(Apply::no);
    config = keep;
    EXPECT_EQ(fixer->repair_requests.size(), c.requests);
    // The draw and each repair are evaluated and recorded separately: three requests give four
    // episodes.
    EXPECT_EQ(ledger->episodes().size(), 1 + c.requests);
    if (c.requests == 3) {
      // Each request carries the latest failed code and its error.
      EXPECT_EQ(fixer->repair_requests[0].second, "error: e0");
      // The code sent along is the whole function, not only the changed line. After the first
      // repair it is the text with e1, since a request builds on the latest attempt and not on the
      // first draw.
      EXPECT_EQ(fixer->repair_requests[1].first, "int f1(int x) {\n  return x /*nobuild:error: e1*/;\n}");
      EXPECT_EQ(fixer->repair_requests[1].second, "error: e1");
      EXPECT_EQ(fixer->repair_requests[2].second, "error: e2");
      EXPECT_TRUE(has(out.back().udiff, "e3"));  // the round's verdict is the last repair's
    }
  }
}

// Three ways out of the chain before its limit: the repair is accepted, it builds but fails for
// another reason, or it equals a text already tried. In the last case nothing new is evaluated, so
// the draw's failed build remains the verdict.
TEST_F(LoopTest, RepairChainsEndEarly) {
  struct Case {
    const char* name;
    Candidate fix;
    // Evaluated candidates, the draw included.
    std::size_t attempts;
    std::string_view verdict;
  };
  const std::string broken = "return x /*nobuild:error: e0*/;";
  const std::vector<Case> cases = {
      {"accepted repair", llm("f1", "return x /*g=30*/;"), 2, reason::ACCEPTED},
      {"repair changes output", llm("f1", "return x /*differs*/;"), 2, reason::CHANGED_OUTPUT},
      {"repair equals the draw", llm("f1", broken), 1, reason::BUILD_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger = std::make_shared<RecordingLedger>();
    config->model = words::model::LOCAL;
    config->candidates = 1;
    sensor->order = {"f1"};
    // The fix is scripted twice, so a second request would get an answer. A single request
    // therefore means that the loop chose to stop.
    auto fixer =
        std::make_shared<ScriptedRepairingProposer>(std::vector<std::optional<Candidate>>{llm("f1", broken)},
                                                    std::vector<std::optional<Candidate>>{c.fix, c.fix});
    proposer = fixer;
    auto out = run(Apply::no);
    EXPECT_EQ(fixer->repair_requests.size(), 1u);
    EXPECT_EQ(ledger->episodes().size(), c.attempts);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, c.verdict);
  }
}

TEST_F(LoopTest, AFailingRepairRequestIsSwallowedButAnInterruptIsNot) {
  class Raising : public RepairingProposer {
   public:
    explicit Raising(std::function<void()> raise) : raise_(std::move(raise)) {}
    // The number in the error makes the text of each draw different. With equal texts the second
    // would be dropped as a duplicate and no repair would be asked for it.
    std::optional<Candidate> propose(const Evidence&, const Priors&) override {
      ++calls;
      return llm("f1", "return x /*nobuild:error: e" + std::to_string(calls) + "*/;");
    }
    std::optional<Candidate> repair(const Evidence&, const Priors&, const std::string&,
                                    const std::string&) override {
      ++repairs;
      raise_();
      return std::nullopt;
    }
    int calls = 0;
    int repairs = 0;

   private:
    std::function<void()> raise_;
  };
  config->model = words::model::LOCAL;
  config->candidates = 2;
  sensor->order = {"f1"};
  // The floor hands out a model rewrite that does not build, which is just what a repair is asked
  // for when it comes from the main proposer. Two repairs for three failed builds show that the
  // source of the candidate matters as well.
  floor = std::make_shared<ScriptedProposer>(
      std::vector<std::optional<Candidate>>{llm("f1", "return x /*nobuild:error: floor*/;")});
  auto raising = std::make_shared<Raising>([] { throw std::runtime_error("model server gone"); });
  proposer = raising;
  auto out = run(Apply::no);
  EXPECT_EQ(raising->calls, 2);    // the round went on with the next draw
  EXPECT_EQ(raising->repairs, 2);  // the floor's candidate is never repaired
  // The floor's candidate and the two draws each leave an episode, while the failed repair
  // requests leave none.
  EXPECT_EQ(ledger->episodes().size(), 3u);

  // The same call site now throws an interrupt. The handler that swallows a failed request must
  // let this one through, or a stop during a model call would be lost.
  proposer = std::make_shared<Raising>([] { throw Interrupted(); });
  EXPECT_THROW(run(Apply::no), Interrupted);
}
