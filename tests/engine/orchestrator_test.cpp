// The optimization loop with fake adapters over a real file: round rules and stops, the candidate pool,
// compiler-error repair and the rewrite-cache replay.
#include "engine/orchestrator.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/apply_txn.hpp"
#include "engine/baselines.hpp"
#include "engine/cache.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/interrupt.hpp"
#include "util/newlines.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using namespace quorvane::fakes;
namespace fs = std::filesystem;
namespace reason = quorvane::engine::words::reason;
namespace sanitizer = quorvane::engine::words::sanitizer;

namespace {

bool has(const std::string& text, const std::string& marker) {
  return text.find(marker) != std::string::npos;
}

// The text after `marker` up to the next "*/".
std::string marker_arg(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find("*/", at) - at);
}

// Reads the target's file and picks, in order, the first listed function present and not excluded.
class FileSensor : public Sensor {
 public:
  Evidence collect(const std::shared_ptr<Target>& target, const std::set<std::string>& exclude) override {
    excludes.push_back(exclude);
    Evidence ev{.target = target, .source = util::read_text(target->file)};
    if (calls < skips.size()) ev.skips = skips[calls];
    ++calls;
    for (const std::string& fn : order) {
      if (exclude.count(fn)) continue;
      auto span = fake_func_span(ev.source, fn);
      if (!span) continue;
      target->symbol = fn;
      auto mode = verify_modes.find(fn);
      target->verify_mode = mode == verify_modes.end() ? std::string(words::via::HARNESS) : mode->second;
      // As the real sensor: no cache key for a function handed to the project's tests.
      if (target->verify_mode != words::via::TESTS)
        ev.func_source = ev.source.substr(span->first, span->second - span->first);
      sources.push_back(ev.source);
      if (after_collect) after_collect();
      return ev;
    }
    sources.push_back(ev.source);
    if (after_collect) after_collect();
    return ev;
  }

  std::vector<std::string> order;
  std::map<std::string, std::string> verify_modes;
  std::vector<std::vector<Skip>> skips;  // per call
  std::vector<std::set<std::string>> excludes;
  std::vector<std::string> sources;
  std::size_t calls = 0;
  std::function<void()> after_collect;
};

// Hands out candidates per function, then none.
class PlanProposer : public Proposer {
 public:
  std::optional<Candidate> propose(const Evidence& ev, const Priors&) override {
    ++calls;
    auto& q = plan[ev.target->symbol];
    if (q.empty()) return std::nullopt;
    auto c = q.front();
    q.pop_front();
    return c;
  }
  std::map<std::string, std::deque<std::optional<Candidate>>> plan;
  int calls = 0;
};

// A catalogue-like transform that replaces the first `from` with `to`; throws `fault` when set.
class Substitute : public Transform {
 public:
  Substitute(std::string name, std::string from, std::string to)
      : Transform(std::move(name)), from_(std::move(from)), to_(std::move(to)) {}
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& source) const override {
    if (fault) fault();
    std::size_t at = source.find(from_);
    if (at == std::string::npos) return std::nullopt;
    std::string out = source;
    out.replace(at, from_.size(), to_);
    return std::make_pair(out, std::string("substituted"));
  }
  std::function<void()> fault;

 private:
  std::string from_, to_;
};

Candidate rule(const std::string& name, const std::string& from, const std::string& to) {
  return make_candidate(std::make_shared<Substitute>(name, from, to));
}

// A model draw: the whole function `func` rewritten to return `body`.
Candidate llm(const std::string& func, const std::string& body) {
  return make_candidate(
      std::make_shared<FakeVerbatimRewrite>(func, "int " + func + "(int x) {\n  " + body + "\n}"));
}

// Decides by markers in the rewritten text: "/*nobuild:E*/", "/*origbroken*/", "/*differs*/", "/*rung1*/".
class MarkerCorrectness : public CorrectnessOracle {
 public:
  CorrectnessVerdict equivalent(const Target& orig, const Variant& var, const HeldOutInputs*,
                                VerifyCtx*) override {
    ++calls;
    if (hook) hook(orig, var);
    const std::string& s = var.source_after;
    if (has(s, "/*nobuild:"))
      return {.rung = 0,
              .passed = false,
              .witness = {.build_ok = false,
                          .build_error = marker_arg(s, "/*nobuild:"),
                          .sanitizer = std::string(sanitizer::VAR_BUILD_FAILED)}};
    if (has(s, "/*origbroken*/"))
      return {.rung = 0,
              .passed = false,
              .witness = {.build_ok = false,
                          .build_error = "error: orig",
                          .sanitizer = std::string(sanitizer::ORIG_BUILD_FAILED)}};
    if (has(s, "/*differs*/")) return {.rung = 0, .passed = false, .witness = {.first_divergence = "n=3"}};
    if (has(s, "/*rung1*/")) return {.rung = 1, .passed = true};
    return {.rung = 3, .passed = true};
  }
  std::function<void(const Target&, const Variant&)> hook;
  int calls = 0;
};

// "/*slow*/" fails the Pareto rule; "/*g=N*/" sets the gain (default 10).
class MarkerPerformance : public PerformanceOracle {
 public:
  PerfVerdict compare(const Target&, const Variant& var, VerifyCtx*) override {
    ++calls;
    if (hook) hook();
    const std::string& s = var.source_after;
    if (has(s, "/*slow*/"))
      return {.vector = {{"p50", 2.2}, {"p50_before", 2.0}, {"p50_delta_pct", -10.0}}, .pareto_pass = false};
    double gain = has(s, "/*g=") ? std::stod(marker_arg(s, "/*g=")) : 10.0;
    return {.vector = {{"p50", 1.0}, {"p50_before", 2.0}, {"p50_delta_pct", gain}},
            .pareto_pass = true,
            .samples = 5};
  }
  std::function<void()> hook;
  int calls = 0;
};

std::string functions(int n) {
  std::string out = "#include <vector>\n";
  for (int i = 1; i <= n; ++i)
    out += "int f" + std::to_string(i) + "(int x) {\n  return x + " + std::to_string(i) + ";\n}\n";
  return out;
}

// Members are public so that table rows can adjust them through a fixture reference.
class LoopTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = tmp_.path();
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    write(functions(9));
    config->model = words::model::RULES;
    config->min_rung = 3;
    proposer = plan;
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  static void write(const std::string& text) { testutil::write_file("hot.cpp", text); }
  static std::string file_text() { return util::read_text("hot.cpp"); }
  static std::string span_of(const std::string& source, const std::string& func) {
    auto s = fake_func_span(source, func);
    return s ? source.substr(s->first, s->second - s->first) : std::string();
  }

  AdapterSet adapters() {
    return AdapterSet{.sensor = sensor,
                      .proposer = proposer,
                      .mutator = mutator,
                      .gate = std::make_shared<InvariantGate>(
                          correctness, performance, config ? config : std::make_shared<Config>(), reuse),
                      .inputs = nullptr,
                      .budget = budget,
                      .floor_proposer = floor,
                      .func_span = func_span,
                      .verbatim_rewrite = verbatim};
  }
  std::vector<Verdict> run(Apply apply, LoopOptions opts = {}, int max_rounds = 8) {
    Orchestrator o(adapters(), *ledger, max_rounds, config, cache.get(), baselines.get());
    auto out = o.run(target, apply, opts);
    last_skips = o.last_skips;
    return out;
  }
  void use_cache() { cache = std::make_unique<RewriteCache>((root_ / "cache" / "rewrites.jsonl").string()); }

  testutil::TempDir tmp_{"quorvane-loop-test-"};
  fs::path root_, old_cwd_;
  std::shared_ptr<Target> target =
      std::make_shared<Target>(Target{.file = "hot.cpp", .symbol = "hot", .language = "cpp"});
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<FileSensor> sensor = std::make_shared<FileSensor>();
  std::shared_ptr<PlanProposer> plan = std::make_shared<PlanProposer>();
  std::shared_ptr<Proposer> proposer;
  std::shared_ptr<Proposer> floor;
  std::shared_ptr<FakeMutator> mutator = std::make_shared<FakeMutator>();
  std::shared_ptr<MarkerCorrectness> correctness = std::make_shared<MarkerCorrectness>();
  std::shared_ptr<MarkerPerformance> performance = std::make_shared<MarkerPerformance>();
  std::shared_ptr<FakeTestReuse> reuse;
  std::shared_ptr<FakeBudget> budget;
  VerbatimRewriteFactory verbatim = fake_verbatim_rewrite;
  FuncSpanFinder func_span = fake_func_span;
  std::shared_ptr<RecordingLedger> ledger = std::make_shared<RecordingLedger>();
  std::unique_ptr<RewriteCache> cache;
  std::unique_ptr<Baselines> baselines;
  std::vector<Skip> last_skips;
};

}  // namespace

// ---- rounds and stops ----

TEST_F(LoopTest, ZeroRoundsSensesNothing) {
  EXPECT_TRUE(run(Apply::no, {}, 0).empty());
  EXPECT_EQ(sensor->calls, 0u);
  EXPECT_TRUE(last_skips.empty());
}

TEST_F(LoopTest, FirstRoundWithoutAFunctionRunsOnTheProvisionalSymbol) {
  EXPECT_TRUE(run(Apply::no).empty());
  EXPECT_EQ(sensor->calls, 1u);
  EXPECT_EQ(plan->calls, 1);  // asked about "hot", had nothing
  EXPECT_EQ(target->symbol, "hot");
}

TEST_F(LoopTest, StopsWhenTheSensorNamesAVisitedFunction) {
  sensor->order = {"f1"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x + 1; /*slow*/")};
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::SLOWER);
  EXPECT_EQ(sensor->calls, 2u);
  EXPECT_EQ(sensor->excludes[1], (std::set<std::string>{"f1"}));
}

TEST_F(LoopTest, DryRunIsNeverStoppedByRejections) {
  for (int i = 1; i <= 9; ++i) {
    std::string f = "f" + std::to_string(i);
    sensor->order.push_back(f);
    plan->plan[f] = {rule("reserve", "x + " + std::to_string(i) + ";", "x /*slow*/;")};
  }
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 8u);
  for (const auto& v : out) EXPECT_EQ(v.reason, reason::SLOWER);
  EXPECT_EQ(sensor->calls, 8u);
  EXPECT_EQ(file_text(), functions(9));
}

TEST_F(LoopTest, ApplyingStopsAfterTwoRejectionsInARowAndAnAcceptResets) {
  config->min_rung = 1;
  ApplyTransaction txn;
  sensor->order = {"f1", "f2", "f3", "f4", "f5"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*rung1*/;")};  // accepted, not sound: not written
  plan->plan["f3"] = {rule("reserve", "x + 3;", "x /*slow*/;")};
  plan->plan["f4"] = {rule("reserve", "x + 4;", "x /*slow*/;")};
  plan->plan["f5"] = {rule("reserve", "x + 5;", "x /*g=5*/;")};
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].reason, reason::ACCEPTED);
  EXPECT_FALSE(out[1].applied);
  EXPECT_EQ(sensor->calls, 4u);
  EXPECT_EQ(file_text(), functions(9));
}

TEST_F(LoopTest, OnlySoundOrForcedAcceptsAreWritten) {
  baselines = std::make_unique<Baselines>(root_ / "baselines");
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
    write(functions(2));
    fs::remove_all(root_ / "baselines");
    ApplyTransaction txn;
    plan->plan["f1"] = {rule("reserve", "x + 1;", "x " + c.marker + ";")};
    auto out = run(Apply::yes, {.force = c.force, .txn = &txn});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].accepted);
    EXPECT_EQ(out[0].applied, c.written);
    EXPECT_EQ(has(file_text(), c.marker), c.written);
    auto floor_entry = baselines->lookup(key);
    ASSERT_TRUE(floor_entry.has_value());
    EXPECT_EQ((*floor_entry)["applied"].get<bool>(), c.written);
  }
}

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
  EXPECT_EQ(sensor->excludes, (std::vector<std::set<std::string>>{{}, {"f1"}, {"f1", "f2"}}));
  EXPECT_TRUE(has(sensor->sources[1], "/*one*/"));
  EXPECT_TRUE(has(file_text(), "/*one*/") && has(file_text(), "/*two*/"));
  // Diffs are incremental: the second is made against the text the first round wrote.
  EXPECT_TRUE(has(out[1].udiff, "-  return x + 2;\n+  return x /*two*/;\n"));
  EXPECT_FALSE(has(out[1].udiff, "-  return x + 1;"));
  EXPECT_EQ(ledger->episodes().size(), 2u);
}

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
  EXPECT_FALSE(baselines->lookup(Target{.file = "hot.cpp", .symbol = "f1", .language = "cpp"}).has_value());
}

TEST_F(LoopTest, AnInterruptEscapesAndTheWritesRollBack) {
  ApplyTransaction txn;
  sensor->order = {"f1", "f2"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*one*/;")};
  plan->plan["f2"] = {rule("reserve", "x + 2;", "x /*two*/;")};
  performance->hook = [this] {
    if (performance->calls == 2) throw Interrupted();
  };
  EXPECT_THROW(run(Apply::yes, {.txn = &txn}), Interrupted);
  EXPECT_TRUE(has(file_text(), "/*one*/"));
  txn.rollback();  // what the engine does with anything that escapes
  EXPECT_EQ(file_text(), functions(9));

  // Not mistaken for a transform that cannot rewrite either.
  auto t = std::make_shared<Substitute>("reserve", "x + 1;", "x;");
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
  performance->hook = [this] {
    if (performance->calls == 2) request_interrupt();
  };
  EXPECT_THROW(run(Apply::yes, {.txn = &txn}), Interrupted);
  clear_interrupt();
  EXPECT_TRUE(has(file_text(), "/*one*/"));
  EXPECT_FALSE(has(file_text(), "/*two*/"));
  txn.rollback();
  EXPECT_EQ(file_text(), functions(9));

  // A dry run of cache hits waits for nothing, yet stops at the next round.
  use_cache();
  cache->put(span_of(functions(9), "f1"), "rules", 3,
             util::Json{{"new_code", "int f1(int x) {\n  return x;\n}"}});
  cache->put(span_of(functions(9), "f2"), "rules", 3,
             util::Json{{"new_code", "int f2(int x) {\n  return x;\n}"}});
  sensor = std::make_shared<FileSensor>();
  sensor->order = {"f1", "f2"};
  sensor->after_collect = [] { request_interrupt(); };
  EXPECT_THROW(run(Apply::no), Interrupted);
  clear_interrupt();
  EXPECT_EQ(sensor->calls, 1u);
}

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

TEST_F(LoopTest, VerdictsCarryTheFloorsRegressionNote) {
  baselines = std::make_unique<Baselines>(root_ / "baselines");
  Verdict earlier{
      .accepted = true,
      .correctness = CorrectnessVerdict{.rung = 3, .passed = true},
      .performance = PerfVerdict{.vector = {{"p50", 1.0}, {"p50_before", 2.0}}, .pareto_pass = true},
      .reason = std::string(reason::ACCEPTED)};
  ASSERT_TRUE(
      baselines->record(Target{.file = "hot.cpp", .symbol = "f1", .language = "cpp"}, earlier, Applied::yes));
  sensor->order = {"f1", "f2"};
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;")};
  plan->plan["f2"] = {
      Candidate{.transform = std::make_shared<FakeTransform>("reserve", std::nullopt, false)}};
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].baseline.empty());  // p50_before 2.0 against an applied floor of 1.0
  EXPECT_TRUE(out[1].baseline.empty());   // no performance verdict, no note
}

// ---- the candidate pool ----

TEST_F(LoopTest, DrawsPerPool) {
  struct Case {
    std::optional<std::string> model;  // none: no configuration at all
    long long candidates;
    int draws;
  };
  for (const Case& c : {Case{"local", 3, 3}, Case{"frontier", 0, 1}, Case{"local", -2, 1},
                        Case{"rules", 3, 1}, Case{"hosted", 4, 1}, Case{std::nullopt, 5, 1}}) {
    SCOPED_TRACE(c.model.value_or("no config") + " " + std::to_string(c.candidates));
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
    std::shared_ptr<Config> keep = config;
    if (!c.model) config = nullptr;
    auto out = run(Apply::no);
    config = keep;
    EXPECT_EQ(p->calls, c.draws);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, reason::SLOWER);
  }
}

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
    auto main = std::make_shared<ScriptedProposer>(
        std::vector<std::optional<Candidate>>{llm("f1", "return x /*g=" + c.gains[1] + "*/ + 0;"),
                                              llm("f1", "return x /*g=" + c.gains[2] + "*/ - 0;")});
    proposer = main;
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u);
    auto eps = ledger->episodes();
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[0].candidate->transform->name(), "reserve");
    EXPECT_EQ(out[0].candidate->transform, eps[c.best].candidate->transform);
    EXPECT_EQ(budget->starts, 1);
  }
}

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
  EXPECT_EQ(eps[0].verdict.detail, "");
  EXPECT_NE(eps[1].verdict.detail.find("could not rewrite"), std::string::npos);  // the mutator's words
  for (const auto& ep : eps) {
    EXPECT_FALSE(ep.verdict.correctness.has_value());
    EXPECT_FALSE(ep.verdict.performance.has_value());
    EXPECT_TRUE(ep.verdict.diff.empty() && ep.verdict.udiff.empty());
  }
  EXPECT_EQ(unmet->rewrite_calls, 0);
  EXPECT_EQ(mutator->applied, (std::vector<std::string>{std::string(words::transform::MODEL_REWRITE)}));
  EXPECT_EQ(correctness->calls, 0);
  EXPECT_TRUE(main->repair_requests.empty());  // a mutation failure is no build failure
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::MUTATION_FAILED);
}

// A transform that says why its precondition fails: the words become the verdict's detail and the ledger's.
TEST_F(LoopTest, APreconditionFailureCarriesTheTransformsWords) {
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

TEST_F(LoopTest, OtherMutatorFailuresPassThrough) {
  auto t = std::make_shared<Substitute>("reserve", "x + 1;", "x;");
  t->fault = [] { throw std::runtime_error("disk on fire"); };
  sensor->order = {"f1"};
  plan->plan["f1"] = {make_candidate(t)};
  EXPECT_THROW(run(Apply::no), std::runtime_error);
}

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

  ledger = std::make_shared<RecordingLedger>();
  floor = nullptr;
  main = std::make_shared<ScriptedProposer>(
      std::vector<std::optional<Candidate>>{rule("a", "x + 1;", "x /*slow*/;"), rule("b", "x + 1;", "x;")});
  proposer = main;
  run(Apply::no);
  EXPECT_EQ(main->calls, 1);  // a deterministic proposer would only repeat itself
}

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

// ---- compiler-error repair ----

TEST_F(LoopTest, RepairIsAskedOnlyForAModelRewriteThatFailedToBuild) {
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
    if (!c.with_code) {
      std::string text = util::read_text("hot.cpp");
      draw = make_candidate(
          std::make_shared<FakeTransform>(std::string(words::transform::MODEL_REWRITE),
                                          text.replace(text.find("x + 1;"), 6, c.body.substr(7)), true));
    }
    std::vector<std::optional<Candidate>> fixes;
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
    EXPECT_EQ(ledger->episodes().size(), 1 + c.requests);
    if (c.requests == 3) {
      // Each request carries the latest failed code and its error.
      EXPECT_EQ(fixer->repair_requests[0].second, "error: e0");
      EXPECT_EQ(fixer->repair_requests[1].first, "int f1(int x) {\n  return x /*nobuild:error: e1*/;\n}");
      EXPECT_EQ(fixer->repair_requests[1].second, "error: e1");
      EXPECT_EQ(fixer->repair_requests[2].second, "error: e2");
      EXPECT_TRUE(has(out.back().udiff, "e3"));  // the round's verdict is the last repair's
    }
  }
}

TEST_F(LoopTest, RepairChainsEndEarly) {
  struct Case {
    const char* name;
    Candidate fix;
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
  floor = std::make_shared<ScriptedProposer>(
      std::vector<std::optional<Candidate>>{llm("f1", "return x /*nobuild:error: floor*/;")});
  auto raising = std::make_shared<Raising>([] { throw std::runtime_error("model server gone"); });
  proposer = raising;
  auto out = run(Apply::no);
  EXPECT_EQ(raising->calls, 2);    // the round went on with the next draw
  EXPECT_EQ(raising->repairs, 2);  // the floor's candidate is never repaired
  EXPECT_EQ(ledger->episodes().size(), 3u);

  proposer = std::make_shared<Raising>([] { throw Interrupted(); });
  EXPECT_THROW(run(Apply::no), Interrupted);
}

// ---- rewrite-cache replay and store ----

namespace {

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

const std::string CACHED = "int f1(int x) {\n  return x /*cached*/;\n}";

}  // namespace

TEST_F(LoopTest, DryRunReplayReportsTheStoredResult) {
  use_cache();
  budget = std::make_shared<FakeBudget>();
  sensor->order = {"f1"};
  const std::string fs1 = span_of(functions(9), "f1");
  cache->put(fs1, "rules", 3, entry_for(CACHED));
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  const Verdict& v = out[0];
  EXPECT_TRUE(v.accepted);
  EXPECT_EQ(v.reason, reason::CACHED);
  EXPECT_TRUE(v.cached);
  EXPECT_EQ(v.correctness->rung, 3);
  EXPECT_EQ(v.correctness->witness.sanitizer, sanitizer::CLEAN);
  EXPECT_EQ(v.performance->vector, (Objectives{{"p50", 0.5}, {"p50_delta_pct", 42.0}}));
  EXPECT_TRUE(v.performance->pareto_pass);
  EXPECT_EQ(v.performance->samples, 0);
  EXPECT_EQ(v.candidate->transform->name(), "reserve_before_pushback");
  EXPECT_EQ(v.candidate->rationale, "best-so-far cache (reserve_before_pushback)");
  EXPECT_EQ(v.candidate->contract.precondition.size(), 1u);
  EXPECT_TRUE(has(v.udiff, "+  return x /*cached*/;\n"));
  EXPECT_FALSE(v.diff.empty());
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
    fs::remove_all(root_ / "cache");
    use_cache();
    sensor->order = {"f1"};
    config->transforms = c.transforms;
    cache->put(span_of(functions(9), "f1"), "rules", 3, entry_for(CACHED));
    const auto out = run(Apply::no);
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
  EXPECT_EQ(out[0].candidate->transform->name(), std::string(words::transform::MODEL_REWRITE));
  EXPECT_EQ(out[0].candidate->rationale, "best-so-far cache (?)");
  EXPECT_EQ(out[0].correctness->rung, 0);
  EXPECT_EQ(out[0].performance->vector, (Objectives{{"p50", 0.0}, {"p50_delta_pct", 0.0}}));

  auto bad = entry_for(CACHED);
  bad["delta_pct"] = 99.0;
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
  EXPECT_EQ(out[0].reason, reason::ACCEPTED);
  EXPECT_TRUE(out[0].cached);
  EXPECT_TRUE(out[0].applied);
  EXPECT_EQ(correctness->calls, 1);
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
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=12*/;")};
  auto out = run(Apply::yes, {.txn = &txn});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(plan->calls, 1);
  EXPECT_EQ(out[0].reason, reason::ACCEPTED);
  EXPECT_FALSE(out[0].cached);
  EXPECT_TRUE(out[0].applied);
  auto eps = ledger->episodes();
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
  ASSERT_EQ(seen.size(), 3u);  // the replay, then both spans of the store
  for (const auto& flags : seen) EXPECT_EQ(flags, std::vector<std::string>{"-DUNIT"});
}

TEST_F(LoopTest, AReplayThatNoLongerAppliesLetsThePoolRun) {
  use_cache();
  sensor->order = {"f1"};
  const std::string fs1 = span_of(functions(9), "f1");
  plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*slow*/;"), rule("reserve", "x + 1;", "x /*slow*/;")};

  cache->put(fs1, "rules", 3, entry_for("  " + fs1 + "\n"));  // the same function once stripped
  auto out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::SLOWER);
  EXPECT_EQ(plan->calls, 1);

  // A replay whose rewrite fails in any ordinary way also gives way; an interrupt does not.
  std::function<void()> fault = [] { throw std::runtime_error("span detector failed"); };
  verbatim = [&fault](const std::string&, const std::string&, const std::vector<std::string>&) {
    auto t = std::make_shared<Substitute>(std::string(words::transform::MODEL_REWRITE), "x + 1;", "x;");
    t->fault = fault;
    return ReplayRewrite{.transform = t};
  };
  out = run(Apply::no);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, reason::SLOWER);
  EXPECT_EQ(plan->calls, 2);
  fault = [] { throw Interrupted(); };
  EXPECT_THROW(run(Apply::no), Interrupted);
}

TEST_F(LoopTest, WhatThePoolStoresInTheCache) {
  struct Case {
    const char* name;
    Candidate winner;
    bool stored;
  };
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
    plan->plan["f1"] = {c.winner};
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].accepted);
    auto stored = cache->get(fs1, "rules", 3);
    EXPECT_EQ(stored.has_value(), c.stored);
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
  const std::vector<Case> cases = {
      {"no configuration", [](LoopTest& t) { t.config = nullptr; }, false, false},
      {"use_cache off", [](LoopTest& t) { t.config->use_cache = false; }, false, false},
      {"refine", [](LoopTest& t) { t.config->refine = true; }, false, true},
      {"verified by the project tests",
       [](LoopTest& t) {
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
    config = std::make_shared<Config>();
    config->model = words::model::RULES;
    sensor = std::make_shared<FileSensor>();
    sensor->order = {"f1"};
    reuse = nullptr;
    c.setup(*this);
    cache->put(fs1, "rules", 3, entry_for(CACHED));
    plan->plan["f1"] = {rule("reserve", "x + 1;", "x /*g=50*/;")};
    const int before = plan->calls;
    auto out = run(Apply::no);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason == reason::CACHED, c.looked_up);
    EXPECT_EQ(plan->calls - before, c.looked_up ? 0 : 1);
    const std::string model = config ? config->model : "rules";
    auto stored = cache->get(fs1, model, 3);
    const bool pool_stored = stored && has((*stored)["new_code"].get<std::string>(), "/*g=50*/");
    EXPECT_EQ(pool_stored, c.stored);
  }
}
