// The invariant gate's decision table with fake oracles, and that its work directory never outlives a
// decision.
#include "engine/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/gate_internal.hpp"
#include "engine/words.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using namespace quorvane::fakes;
namespace fs = std::filesystem;
namespace reason = quorvane::engine::words::reason;
namespace sanitizer = quorvane::engine::words::sanitizer;

namespace {

// The tests use it by address: HarnessOutcomes checks that the pointer given to decide is the one
// the correctness oracle receives, so it needs no content of its own.
struct Inputs : HeldOutInputs {};

// A correctness oracle that notes whether the work directory existed while it ran, or throws.
class ProbingCorrectness : public FakeCorrectnessOracle {
 public:
  using FakeCorrectnessOracle::FakeCorrectnessOracle;
  CorrectnessVerdict equivalent(const Target& orig, const Variant& var, const HeldOutInputs* inputs,
                                VerifyCtx* ctx) override {
    // Noted before the possible throw below, so the interrupted case can still show that the
    // directory was there. The null check has to come first, because the path is read through ctx.
    dir_existed = ctx != nullptr && fs::is_directory(ctx->workdir);
    if (ctx) ctx->cache["orig"] = std::string("built");  // the oracles share the decision's cache
    // Thrown before the call to the base class, so an interrupted run yields no verdict for the
    // gate to act on.
    if (throw_interrupt) throw Interrupted();
    return FakeCorrectnessOracle::equivalent(orig, var, inputs, ctx);
  }
  bool dir_existed = false;
  bool throw_interrupt = false;
};

class ProbingPerformance : public FakePerformanceOracle {
 public:
  using FakePerformanceOracle::FakePerformanceOracle;
  PerfVerdict compare(const Target& orig, const Variant& var, VerifyCtx* ctx) override {
    dir_existed = ctx != nullptr && fs::is_directory(ctx->workdir);
    // The key is put there by ProbingCorrectness, so this is true when the correctness oracle ran
    // first and the gate handed both oracles the same cache. A fresh cache for each oracle would
    // leave it false.
    saw_cache = ctx != nullptr && ctx->cache.count("orig") == 1;
    if (throw_error) throw std::runtime_error("benchmark runner broke");
    return FakePerformanceOracle::compare(orig, var, ctx);
  }
  bool dir_existed = false;
  bool saw_cache = false;
  bool throw_error = false;
};

// Every test runs with TMPDIR pointing at a fresh directory, so leftovers of a decision are visible.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the bar at 3, passed(3) just meets it and passed(1) is refused as UNSAFE. Tests that
    // need another policy change the shared Config afterwards.
    config_->min_rung = 3;
    target_ = Target{.file = (fs::path(tmp_) / "hot.cpp").string(), .symbol = "hot", .language = "cpp"};
    // The original must exist on disk because the metamorphic check reads its text from there,
    // while the rewrite's text travels in var_.source_after.
    testutil::write_file(target_.file, "int hot() { return 1; }\n");
    var_ = Variant{.target = nullptr, .patch = "p", .source_after = "int hot() { return 2; }\n"};
  }

  // Names in the temporary directory that a decision left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      std::string name = e.path().filename().string();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It is needed because hot.cpp and other files of the tests live in the same directory and
      // are no leftovers.
      if (name.rfind("quorvane-verify-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // The gate takes the oracles that the members hold at the time of the call, so a test that
  // replaces correctness_ or performance_ must do so before it calls this. A null reuse or meta
  // stands for a gate without that oracle.
  InvariantGate gate(std::shared_ptr<TestReuse> reuse = nullptr,
                     std::shared_ptr<Metamorphic> meta = nullptr) {
    return InvariantGate(correctness_, performance_, config_, std::move(reuse), std::move(meta));
  }

  // The order of these members matters. dir_ must exist before tmp_ takes its path, and tmp_
  // before tmpdir_ takes a pointer into it. Destruction runs the other way, so the guard on TMPDIR
  // goes while the string and the directory are still there.
  testutil::TempDir dir_{"quorvane-gate-test-"};
  std::string tmp_ = dir_.str();
  testutil::EnvGuard tmpdir_{"TMPDIR", tmp_.c_str()};
  std::shared_ptr<Config> config_ = std::make_shared<Config>();
  // Made without scripted verdicts, both oracles answer with their fallbacks, which pass at a
  // min_rung of 3. A test that changes nothing therefore ends in an accept, as
  // VerifyModeIsComparedExactly relies on.
  std::shared_ptr<ProbingCorrectness> correctness_ = std::make_shared<ProbingCorrectness>();
  std::shared_ptr<ProbingPerformance> performance_ = std::make_shared<ProbingPerformance>();
  Target target_;
  Variant var_;
  Inputs inputs_;
  Candidate cand_ = make_candidate(std::make_shared<FakeTransform>("reserve_before_pushback"));
};

CorrectnessVerdict passed(int rung) { return CorrectnessVerdict{.rung = rung, .passed = true}; }
// The gate picks its reason from both values, and build_ok alone does not settle it: false with
// VAR_BUILD_FAILED gives BUILD_FAILED, while false with BUILD_TIMED_OUT gives
// SKIPPED_UNVERIFIABLE.
CorrectnessVerdict failed(bool build_ok, std::string_view sanitizer) {
  return CorrectnessVerdict{.rung = 0,
                            .passed = false,
                            .witness = Witness{.build_ok = build_ok, .sanitizer = std::string(sanitizer)}};
}

}  // namespace

// The harness path, one row per outcome in the order the checks run.
TEST_F(GateTest, HarnessOutcomes) {
  struct Row {
    const char* name;
    CorrectnessVerdict cv;
    std::optional<PerfVerdict> pv;      // none: the oracle's passing fallback
    std::optional<MetaVerdict> meta;    // none: no metamorphic oracle
    std::optional<ReuseVerdict> reuse;  // none: no test-reuse oracle
    // Counts only when reuse is set. The row "accepted tests disabled" pairs false with a failing
    // suite and still expects an accept, since tests that are switched off are not asked.
    bool reuse_enabled;
    // Also settles the expected accepted flag: the checks below derive it by comparing this with
    // ACCEPTED, so the two cannot disagree within a row.
    std::string_view reason;
    bool compared;  // the performance oracle ran
    bool tests_confirmed;
    std::string metamorphic;
  };
  // With an empty reason the gate has to supply its own word, SLOWER. slower_named below brings
  // words, and these become the verdict's reason unchanged.
  const PerfVerdict slower_quiet{.vector = {{"p50", 3.0}}, .pareto_pass = false, .samples = 5, .reason = ""};
  const PerfVerdict slower_named{.pareto_pass = false, .reason = "peak_memory regressed 30%"};
  const MetaVerdict holds{.applicable = true, .passed = true, .prop = "permutation-invariance"};
  const MetaVerdict broken{.applicable = true, .passed = false, .prop = "permutation-invariance"};
  // The property name is filled in on purpose: an oracle that does not apply must leave
  // Verdict::metamorphic empty, so "ignored" must not turn up in the result.
  const MetaVerdict not_applicable{.applicable = false, .prop = "ignored"};
  // Has applicable = false just like not_applicable, and differs in what counts by timed_out. That
  // flag turns an accept into SKIPPED_UNVERIFIABLE, so the gate must look at it before it treats
  // the property as not applying.
  const MetaVerdict unknown{.applicable = false,
                            .detail = "the metamorphic build of the rewrite used its 120 s of compiler CPU",
                            .timed_out = true};
  const ReuseVerdict pass{.available = true, .passed = true};
  const ReuseVerdict fail{.available = true, .passed = false, .detail = "project tests FAIL on the variant"};
  // A suite that fails on the original says nothing of the rewrite, so the accept stands but stays
  // unconfirmed. The text then appears in tests_detail, to tell why there was no confirmation.
  const ReuseVerdict unusable{
      .available = false, .passed = false, .detail = "project tests fail on the ORIGINAL"};
  // Like fail in available and passed, so the gate must check timed_out first. Going by passed
  // alone would report TESTS_FAILED for a suite that never gave its answer.
  const ReuseVerdict slow_tests{.available = true,
                                .passed = false,
                                .detail = "project tests ran out of time on the variant (their 600 s)",
                                .timed_out = true};
  // An empty pair of braces in the third to fifth place is an empty optional, that is, the default
  // oracle or none. The row "property broken" also carries passing tests that are switched on: a
  // gate that asked the tests before it looked at the property would be caught by the count of
  // confirm_calls below.
  const std::vector<Row> rows = {
      {"outputs differ",
       failed(true, sanitizer::CLEAN),
       {},
       {},
       {},
       false,
       reason::CHANGED_OUTPUT,
       false,
       false,
       ""},
      {"original did not build",
       failed(false, sanitizer::ORIG_BUILD_FAILED),
       {},
       {},
       {},
       false,
       reason::SKIPPED_UNVERIFIABLE,
       false,
       false,
       ""},
      {"original's check run failed",
       failed(true, sanitizer::ORIG_RUN_FAILED),
       {},
       {},
       {},
       false,
       reason::SKIPPED_UNVERIFIABLE,
       false,
       false,
       ""},
      {"variant did not build",
       failed(false, sanitizer::VAR_BUILD_FAILED),
       {},
       {},
       {},
       false,
       reason::BUILD_FAILED,
       false,
       false,
       ""},
      // Out of time proves nothing of the rewrite: it is not refused as one that does not build.
      {"a build ran out of time",
       failed(false, sanitizer::BUILD_TIMED_OUT),
       {},
       {},
       {},
       false,
       reason::SKIPPED_UNVERIFIABLE,
       false,
       false,
       ""},
      {"a run met its wall ceiling",
       failed(true, sanitizer::RUN_TIMED_OUT),
       {},
       {},
       {},
       false,
       reason::SKIPPED_UNVERIFIABLE,
       false,
       false,
       ""},
      // Inputs that never run the rewrite's new code prove nothing of it either way.
      {"the inputs leave new code unrun",
       failed(true, sanitizer::UNCOVERED),
       {},
       {},
       {},
       false,
       reason::SKIPPED_UNVERIFIABLE,
       false,
       false,
       ""},
      {"variant reaches a new library symbol",
       failed(true, sanitizer::NEW_SYMBOL),
       {},
       {},
       {},
       false,
       reason::MUTATION_FAILED,
       false,
       false,
       ""},
      {"rung below min_rung", passed(1), {}, {}, {}, false, reason::UNSAFE, false, false, ""},
      {"pareto failed quietly", passed(3), slower_quiet, {}, {}, false, reason::SLOWER, true, false, ""},
      {"pareto failed with reason",
       passed(3),
       slower_named,
       {},
       {},
       false,
       "peak_memory regressed 30%",
       true,
       false,
       ""},
      {"property broken", passed(3), {}, broken, pass, true, reason::METAMORPHIC_FAILED, true, false, ""},
      // Neither held nor broken: a slow build proves nothing, and is no broken property either.
      {"property unknown: its build ran out of time",
       passed(3),
       {},
       unknown,
       {},
       false,
       reason::SKIPPED_UNVERIFIABLE,
       true,
       false,
       ""},
      {"tests fail on variant", passed(3), {}, holds, fail, true, reason::TESTS_FAILED, true, false, ""},
      // A suite that met its time-out neither failed nor passed: no failure, and no accept either.
      {"tests ran out of time on the variant",
       passed(3),
       {},
       holds,
       slow_tests,
       true,
       reason::SKIPPED_UNVERIFIABLE,
       true,
       false,
       ""},
      {"accepted bare", passed(3), {}, {}, {}, false, reason::ACCEPTED, true, false, ""},
      {"accepted property holds",
       passed(3),
       {},
       holds,
       {},
       false,
       reason::ACCEPTED,
       true,
       false,
       "permutation-invariance"},
      {"accepted property n/a", passed(3), {}, not_applicable, {}, false, reason::ACCEPTED, true, false, ""},
      {"accepted tests disabled", passed(3), {}, {}, fail, false, reason::ACCEPTED, true, false, ""},
      {"accepted tests unusable", passed(3), {}, {}, unusable, true, reason::ACCEPTED, true, false, ""},
      {"accepted tests confirm",
       passed(3),
       {},
       holds,
       pass,
       true,
       reason::ACCEPTED,
       true,
       true,
       "permutation-invariance"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New oracles for each row, so that the call counts start at zero and the single scripted
    // verdict answers the single expected call.
    correctness_ = std::make_shared<ProbingCorrectness>(std::vector<CorrectnessVerdict>{row.cv});
    performance_ = row.pv ? std::make_shared<ProbingPerformance>(std::vector<PerfVerdict>{*row.pv})
                          : std::make_shared<ProbingPerformance>();
    // Stays null when the row has no such verdict. The same pointer goes to the gate and guards
    // the checks after the decision, so the two agree on whether the oracle was there.
    std::shared_ptr<FakeMetamorphic> meta;
    if (row.meta) {
      meta = std::make_shared<FakeMetamorphic>();
      meta->result = *row.meta;
    }
    std::shared_ptr<FakeTestReuse> reuse;
    if (row.reuse) {
      reuse = std::make_shared<FakeTestReuse>();
      reuse->tests_enabled = row.reuse_enabled;
      reuse->confirm_result = *row.reuse;
    }

    Verdict v = gate(reuse, meta).decide(target_, var_, cand_, &inputs_);

    EXPECT_EQ(v.reason, row.reason);
    EXPECT_EQ(v.accepted, row.reason == reason::ACCEPTED);
    ASSERT_TRUE(v.correctness.has_value());
    // Compared with the rung the oracle gave, also for the refused rows, so the gate may judge a
    // rung but not rewrite it.
    EXPECT_EQ(v.correctness->rung, row.cv.rung);  // never raised by a holding property
    EXPECT_EQ(v.performance.has_value(), row.compared);
    EXPECT_EQ(performance_->calls.size(), row.compared ? 1u : 0u);
    EXPECT_EQ(v.tests_confirmed, row.tests_confirmed);
    EXPECT_EQ(v.metamorphic, row.metamorphic);
    EXPECT_EQ(v.via, words::via::HARNESS);
    // The gate only decides. Even an accept leaves applied, cached, the diffs and the baseline at
    // their empty values.
    EXPECT_FALSE(v.applied);
    EXPECT_FALSE(v.cached);
    EXPECT_TRUE(v.diff.empty() && v.udiff.empty() && v.baseline.empty());
    ASSERT_TRUE(v.candidate.has_value());
    // Compares pointers, so the verdict must carry the very transform object of the candidate and
    // not an equal one.
    EXPECT_EQ(v.candidate->transform, cand_.transform);
    if (reuse) {
      // The short condition is enough because the rows with a test-reuse oracle all pass
      // correctness and the measurement, which leaves a broken property as the one thing that can
      // end the decision before the tests. A new row with tests and an earlier refusal needs a
      // further condition here.
      const bool asked = row.reuse_enabled && row.reason != reason::METAMORPHIC_FAILED;
      EXPECT_EQ(reuse->confirm_calls, asked ? 1 : 0);
    }
    if (meta) {
      // One call even where the property turns out not to apply: that is the oracle's own answer,
      // which the gate can't know without asking.
      EXPECT_EQ(meta->calls.size(), 1u);
    }
    // A refusal that is no verdict on the rewrite says why.
    EXPECT_EQ(v.detail, row.meta && row.meta->timed_out              ? row.meta->detail
                        : row.reuse && row.reuse->timed_out && reuse ? row.reuse->detail
                                                                     : "");

    // Project tests asked that did not confirm the accept, or refused it, say why.
    const bool tests_said = reuse && reuse->confirm_calls == 1 && !row.reuse->timed_out && !v.tests_confirmed;
    EXPECT_EQ(v.tests_detail, tests_said ? row.reuse->detail : "");

    // One work directory, present while both oracles ran, shared by them, gone afterwards.
    ASSERT_EQ(correctness_->calls.size(), 1u);
    EXPECT_TRUE(correctness_->dir_existed);
    EXPECT_EQ(correctness_->calls[0].inputs, &inputs_);
    const std::string wd = *correctness_->calls[0].ctx_workdir;
    // The directory is gone by now, so its recorded path is checked instead. It must lie right
    // under tmp_ and carry the prefix that leftovers() looks for; otherwise leftovers() would be
    // empty just because it searched in the wrong place or for the wrong name.
    EXPECT_EQ(fs::path(wd).parent_path(), fs::path(tmp_));
    EXPECT_EQ(fs::path(wd).filename().string().rfind("quorvane-verify-", 0), 0u);
    if (row.compared) {
      EXPECT_TRUE(performance_->dir_existed);
      EXPECT_TRUE(performance_->saw_cache);
      EXPECT_EQ(performance_->calls[0].ctx, correctness_->calls[0].ctx);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(GateTest, ANewSymbolRefusalNamesItInTheDetail) {
  CorrectnessVerdict cv = failed(true, sanitizer::NEW_SYMBOL);
  // The text travels in build_error although build_ok is true here: for NEW_SYMBOL this field
  // holds the explanation, and the gate copies it into the verdict's detail.
  cv.witness.build_error = "the rewrite calls 'connect', which the original does not";
  correctness_ = std::make_shared<ProbingCorrectness>(std::vector<CorrectnessVerdict>{cv});
  Verdict v = gate().decide(target_, var_, cand_, &inputs_);
  EXPECT_EQ(v.reason, reason::MUTATION_FAILED);
  EXPECT_EQ(v.detail, "the rewrite calls 'connect', which the original does not");
  // Any other refusal says all in its reason.
  correctness_ = std::make_shared<ProbingCorrectness>(std::vector<CorrectnessVerdict>{failed(true, "clean")});
  EXPECT_EQ(gate().decide(target_, var_, cand_, &inputs_).detail, "");
}

// The measurement compares the results at its size too: another result there is a changed output, its words
// the detail; any other refusal of the measurement stays its reason.
TEST_F(GateTest, ABenchmarkResultThatDiffersIsAChangedOutput) {
  const std::string words =
      "the rewrite gives another result than the original at the benchmark's size 2000000";
  // The measurement's reason is the word for a changed output, then a colon and a space, then the
  // explanation. The gate has to split it there: the front becomes the reason and the rest,
  // without the separator, the detail.
  performance_ = std::make_shared<ProbingPerformance>(std::vector<PerfVerdict>{
      PerfVerdict{.pareto_pass = false, .reason = std::string(reason::CHANGED_OUTPUT) + ": " + words}});
  Verdict v = gate().decide(target_, var_, cand_, &inputs_);
  EXPECT_EQ(v.reason, reason::CHANGED_OUTPUT);
  EXPECT_EQ(v.detail, words);
  EXPECT_FALSE(v.accepted);
  // Speaks of differing results too, but doesn't begin with the word for a changed output. The
  // gate goes by that prefix and not by the sense, so the whole text stays the reason and detail
  // is empty.
  performance_ = std::make_shared<ProbingPerformance>(std::vector<PerfVerdict>{PerfVerdict{
      .pareto_pass = false, .reason = "the rewrite's result holds 64 MB where the original's holds 4 KB"}});
  v = gate().decide(target_, var_, cand_, &inputs_);
  EXPECT_EQ(v.reason, "the rewrite's result holds 64 MB where the original's holds 4 KB");
  EXPECT_EQ(v.detail, "");
}

TEST_F(GateTest, RungPolicyIsReadAtEveryDecision) {
  // Set as the fallback and not as a scripted verdict, because three decisions in a row draw on
  // it.
  correctness_->fallback = passed(1);
  // One gate serves all three decisions on purpose. If it copied min_rung when it was built, the
  // second decision would still refuse rung 1 against the old bar of 3.
  InvariantGate g = gate();
  EXPECT_EQ(g.decide(target_, var_, cand_, &inputs_).reason, reason::UNSAFE);
  config_->min_rung = 1;  // an equal rung passes
  EXPECT_EQ(g.decide(target_, var_, cand_, &inputs_).reason, reason::ACCEPTED);
  config_->min_rung = 2;  // no passing result has rung 2
  EXPECT_EQ(g.decide(target_, var_, cand_, &inputs_).reason, reason::UNSAFE);
  // Rung 1 falls short of 3 and of 2, and both of those decisions end before the measurement. Only
  // the middle one, with the bar at 1, reaches the performance oracle.
  EXPECT_EQ(performance_->calls.size(), 1u);
}

TEST_F(GateTest, ContextCarriesTheTargetsBuildSettings) {
  struct FlagOracle : CorrectnessOracle {
    VerifyCtx seen;
    CorrectnessVerdict equivalent(const Target&, const Variant&, const HeldOutInputs*,
                                  VerifyCtx* ctx) override {
      // Copies the whole context while the decision is still running, since the checks read it
      // after decide has returned. Each decision overwrites the copy, so nothing from the first
      // one can linger in the second.
      seen = *ctx;
      // A refusal ends the decision here, as the settings in the context are all this test needs.
      return CorrectnessVerdict{.rung = 0, .passed = false};
    }
  };
  auto flags = std::make_shared<FlagOracle>();
  // Each setting is a list, cxx included, whose one entry reaches the context as a plain string.
  target_.build = {{"parse_flags", {"-std=c++20"}},
                   {"compile_flags", {"-I/inc", "-DX"}},
                   {"link_inputs", {"lib.a"}},
                   {"opt_flags", {"-O2"}},
                   {"cxx", {"g++-12"}}};
  InvariantGate(flags, performance_, config_).decide(target_, var_, cand_, &inputs_);
  EXPECT_EQ(flags->seen.extra_cflags,
            (std::vector<std::string>{"-I/inc", "-DX"}));  // parse flags stay behind
  EXPECT_EQ(flags->seen.link_inputs, (std::vector<std::string>{"lib.a"}));
  EXPECT_EQ(flags->seen.opt_flags, (std::vector<std::string>{"-O2"}));
  EXPECT_EQ(flags->seen.cxx, "g++-12");
  // The correctness oracle is the first to run, so it must find the cache empty: nothing may be
  // carried in from elsewhere.
  EXPECT_TRUE(flags->seen.cache.empty());

  target_.build = {{"parse_flags", {"-std=c++20"}}};
  InvariantGate(flags, performance_, config_).decide(target_, var_, cand_, &inputs_);
  EXPECT_TRUE(flags->seen.extra_cflags.empty());
  EXPECT_TRUE(flags->seen.link_inputs.empty());
  EXPECT_TRUE(flags->seen.opt_flags.empty());
  EXPECT_EQ(flags->seen.cxx, "");  // the build subsystem's default
}

TEST_F(GateTest, OracleErrorsPassThroughAndTheDirectoryGoes) {
  correctness_->throw_interrupt = true;
  EXPECT_THROW(gate().decide(target_, var_, cand_, &inputs_), Interrupted);
  EXPECT_TRUE(correctness_->dir_existed);
  EXPECT_TRUE(leftovers().empty());

  // Correctness has to pass again, or the decision would end before the measurement and the second
  // throw would not happen. The two halves thus cover a failure in the first oracle and one in the
  // second.
  correctness_->throw_interrupt = false;
  performance_->throw_error = true;
  EXPECT_THROW(gate().decide(target_, var_, cand_, &inputs_), std::runtime_error);
  EXPECT_TRUE(performance_->dir_existed);
  EXPECT_TRUE(leftovers().empty());
}

// The correctness oracle may let the measurement start once both sides are built; it counts only when
// correctness passes, and is stopped otherwise.
TEST_F(GateTest, AMeasurementStartedEarlyCountsOnlyWhenCorrectnessPasses) {
  // Acts as an oracle whose builds are ready: it calls the hook and then waits for the measurement
  // to begin. A gate that started compare only after equivalent had returned would let the wait
  // run out, after 5000 steps of 1 ms or some 5 s, and overlapped would stay false.
  struct Agreeing : CorrectnessOracle {
    CorrectnessVerdict result;
    bool throws = false;
    // Points at the call counter of Measuring and must be set before decide, because equivalent
    // reads through it without a null check.
    const std::atomic<int>* measuring = nullptr;
    bool overlapped = false;
    std::atomic<bool> done{false};
    CorrectnessVerdict equivalent(const Target&, const Variant&, const HeldOutInputs*,
                                  VerifyCtx* ctx) override {
      ctx->ready_to_measure();
      ctx->ready_to_measure();  // a second call starts nothing more
      // The check runs would go on here, while the measurement runs.
      for (int i = 0; i < 5000 && *measuring == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      overlapped = *measuring == 1;
      // Set after overlapped has been taken and before the throw or the return. The accepted row's
      // measurement waits for this flag, so it can't end before correctness has finished waiting
      // for it.
      done = true;
      if (throws) throw Interrupted();
      return result;
    }
  };
  // Runs while equivalent is still waiting, hence on another thread, which is why the values both
  // sides use are atomic. Its loop ends after at most 10000 steps of 1 ms, so a gate that forgot
  // to stop it would fail the test and not hang it.
  struct Measuring : PerformanceOracle {
    Agreeing* correctness = nullptr;
    bool finish_on_its_own = false;
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false}, hook_cleared{false};
    PerfVerdict compare(const Target&, const Variant&, VerifyCtx* ctx) override {
      // The context given to the measurement must have no hook left, so that a measurement can't
      // start another one. Noted before calls goes up, which is what Agreeing waits for.
      hook_cleared = !ctx->ready_to_measure;
      ++calls;
      // Rounds until the gate stops it, or on its own once correctness has answered; bounded.
      for (int i = 0; i < 10000; ++i) {
        if (ctx->stop.stop_requested()) {
          stopped = true;
          break;
        }
        // Used by the accepted row alone. The other rows keep going until the gate asks them to
        // stop, so stopped shows that the request really arrived.
        if (finish_on_its_own && correctness->done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The 7 is a mark: finding it in the verdict shows that the result of the early measurement
      // is the one that counts.
      return PerfVerdict{.vector = {{"p50", 1.0}}, .pareto_pass = true, .samples = 7};
    }
  };
  struct Row {
    const char* name;
    CorrectnessVerdict cv;
    bool throws;
    std::string_view reason;  // empty: the decision throws
  };
  const std::vector<Row> rows = {
      {"passes", passed(3), false, reason::ACCEPTED},
      {"rung too low", passed(1), false, reason::UNSAFE},
      {"outputs differ or a sanitizer trips", failed(true, "heap-buffer-overflow"), false,
       reason::CHANGED_OUTPUT},
      {"interrupted", passed(3), true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto agreeing = std::make_shared<Agreeing>();
    agreeing->result = row.cv;
    agreeing->throws = row.throws;
    auto measuring = std::make_shared<Measuring>();
    // Plain pointers in both directions, as shared ones would form a cycle and keep the pair
    // alive. Both objects live until the end of the loop body, longer than the decision.
    measuring->correctness = agreeing.get();
    agreeing->measuring = &measuring->calls;
    measuring->finish_on_its_own = row.reason == reason::ACCEPTED;
    InvariantGate g(agreeing, measuring, config_);
    if (row.reason.empty()) {
      EXPECT_THROW(g.decide(target_, var_, cand_, &inputs_), Interrupted);
    } else {
      const Verdict v = g.decide(target_, var_, cand_, &inputs_);
      EXPECT_EQ(v.reason, row.reason);
      EXPECT_EQ(v.performance.has_value(), row.reason == reason::ACCEPTED);
      if (v.performance) {
        EXPECT_EQ(v.performance->samples, 7);
      }
    }
    // The hook was called twice and correctness may have passed as well, yet there is one
    // measurement: an accept takes the early one and does not measure again.
    EXPECT_EQ(measuring->calls, 1);
    EXPECT_TRUE(agreeing->overlapped);
    EXPECT_TRUE(measuring->hook_cleared);
    // Read straight after the decision, so the gate must have waited for compare to end before it
    // returned or threw. The rung that is too low counts as a refusal here too, although its
    // verdict has passed = true.
    EXPECT_EQ(measuring->stopped, row.reason != reason::ACCEPTED);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(GateTest, MetamorphicCheckReadsTheFileAtDecisionTime) {
  auto meta = std::make_shared<FakeMetamorphic>();
  // Overwrites the text that SetUp wrote, so finding "return 7" in the call shows that the file
  // was read during the decision.
  testutil::write_file(target_.file, "int hot() { return 7; }\n");
  gate(nullptr, meta).decide(target_, var_, cand_, &inputs_);
  ASSERT_EQ(meta->calls.size(), 1u);
  // The order of the arguments is the original's text, the rewrite's text, then the symbol.
  EXPECT_EQ(meta->calls[0],
            (std::vector<std::string>{"int hot() { return 7; }\n", var_.source_after, "hot"}));

  // An unreadable original reaches the checker as the empty text and the decision goes on.
  target_.file = (fs::path(tmp_) / "missing.cpp").string();
  meta->result = MetaVerdict{.applicable = false, .detail = "function is not vector<int>→int, property N/A"};
  Verdict v = gate(nullptr, meta).decide(target_, var_, cand_, &inputs_);
  EXPECT_EQ(meta->calls.back()[0], "");
  EXPECT_EQ(v.reason, reason::ACCEPTED);
}

TEST_F(GateTest, ReadOrEmptySwallowsOrdinaryErrors) {
  const std::string bad = (fs::path(tmp_) / "latin1.cpp").string();
  // The byte 0xe9 opens a longer UTF-8 sequence, but a line break follows, so the text is not
  // valid UTF-8. The result is then empty as a whole; the good bytes before it are not kept.
  testutil::write_file(bad, "caf\xe9\n");
  const std::string crlf = (fs::path(tmp_) / "crlf.cpp").string();
  testutil::write_file(crlf, "a\r\nb\n");
  EXPECT_EQ(detail::read_or_empty((fs::path(tmp_) / "missing.cpp").string()), "");
  EXPECT_EQ(detail::read_or_empty(tmp_), "");
  EXPECT_EQ(detail::read_or_empty(bad), "");
  // Line ends of CR LF come back as a plain LF, so the result can differ from the bytes on disk.
  EXPECT_EQ(detail::read_or_empty(crlf), "a\nb\n");
}

// The project-tests path: no work directory, no harness oracles, rung 1 whatever min_rung says.
TEST_F(GateTest, ProjectTestOutcomes) {
  target_.verify_mode = words::via::TESTS;
  // Switched on, and each gate below gets a metamorphic oracle, so an empty list of calls shows
  // that this path skips the check and not that it was off.
  config_->metamorphic = true;
  struct Row {
    const char* name;
    bool has_oracle;
    bool tests_enabled;
    ReuseVerdict rv;
    bool bench_enabled;
    BenchVerdict bv;
    std::string_view reason;
    // A correctness verdict exists once the tests could be judged on the variant, passed or not. A
    // suite that fails on the original gives none.
    bool has_cv;
    bool has_pv;
    int benches;
  };
  const ReuseVerdict pass{.available = true, .passed = true};
  // The change is relative to the time before: (2.0 - 1.0) / 2.0 is +50 %, and for slow below (1.0
  // - 1.5) / 1.0 is -50 %, so a positive value means faster. fast has no vector, which makes the
  // gate build one from these numbers.
  const BenchVerdict fast{.available = true,
                          .faster = true,
                          .before = 2.0,
                          .after = 1.0,
                          .delta_pct = 50.0,
                          .runs = 5,
                          .detail = "+50.0% p50 (project bench, Pareto ✓)"};
  // No measurement is not the same as a slow one: the reason becomes PERF_UNPROVEN and not SLOWER.
  // The verdict still carries a performance part, whose reason is this detail.
  const BenchVerdict missing{
      .available = false, .faster = false, .detail = "project bench failed to build/run"};
  const BenchVerdict slow{.available = true,
                          .faster = false,
                          .before = 1.0,
                          .after = 1.5,
                          .delta_pct = -50.0,
                          .runs = 3,
                          .detail = "p50 regressed",
                          .vector = {{"p50", 1.5}, {"p50_before", 1.0}, {"p50_delta_pct", -50.0}}};
  // Rows that must end before the benchmark still carry the fast result, so a gate that ran it
  // anyway would be caught by the count of bench calls and could not hide behind a bad
  // measurement.
  const std::vector<Row> rows = {
      {"no oracle", false, true, pass, true, fast, reason::SKIPPED_UNVERIFIABLE, false, false, 0},
      {"not enabled", true, false, pass, true, fast, reason::SKIPPED_UNVERIFIABLE, false, false, 0},
      {"fails on original",
       true,
       true,
       {.available = false, .passed = false},
       true,
       fast,
       reason::SKIPPED_UNVERIFIABLE,
       false,
       false,
       0},
      {"fails on variant",
       true,
       true,
       {.available = true, .passed = false},
       true,
       fast,
       reason::TESTS_FAILED,
       true,
       false,
       0},
      {"variant's run out of time",
       true,
       true,
       {.available = true,
        .passed = false,
        .detail = "project tests ran out of time on the variant (their 600 s)",
        .timed_out = true},
       true,
       fast,
       reason::SKIPPED_UNVERIFIABLE,
       true,
       false,
       0},
      {"no bench", true, true, pass, false, fast, reason::PERF_UNPROVEN, true, false, 0},
      {"bench no measurement", true, true, pass, true, missing, reason::PERF_UNPROVEN, true, true, 1},
      {"bench slower", true, true, pass, true, slow, reason::SLOWER, true, true, 1},
      {"accepted", true, true, pass, true, fast, reason::ACCEPTED, true, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<FakeTestReuse> reuse;
    if (row.has_oracle) {
      reuse = std::make_shared<FakeTestReuse>();
      reuse->tests_enabled = row.tests_enabled;
      reuse->benchmark_enabled = row.bench_enabled;
      reuse->confirm_result = row.rv;
      reuse->bench_result = row.bv;
    }
    auto meta = std::make_shared<FakeMetamorphic>();
    Verdict v = gate(reuse, meta).decide(target_, var_, cand_, &inputs_);
    EXPECT_EQ(v.reason, row.reason);
    EXPECT_EQ(v.accepted, row.reason == reason::ACCEPTED);
    // An accept on this path names the tests as its source, while a refusal keeps HARNESS although
    // no harness oracle ran.
    EXPECT_EQ(v.via, v.accepted ? words::via::TESTS : words::via::HARNESS);
    EXPECT_EQ(v.tests_confirmed, v.accepted);
    EXPECT_EQ(v.metamorphic, "");
    EXPECT_EQ(v.detail, row.rv.timed_out ? row.rv.detail : "");
    EXPECT_EQ(v.correctness.has_value(), row.has_cv);
    if (v.correctness) {
      // The rung is 1 even where the tests failed or ran out of time; passed tells these apart
      // from a success.
      EXPECT_EQ(v.correctness->rung, 1);
      EXPECT_EQ(v.correctness->passed, row.rv.passed);
      EXPECT_TRUE(v.correctness->witness.build_ok);
      EXPECT_EQ(v.correctness->witness.sanitizer, sanitizer::PROJECT_TESTS);
    }
    EXPECT_EQ(v.performance.has_value(), row.has_pv);
    if (v.performance) {
      EXPECT_EQ(v.performance->pareto_pass, row.bv.faster);
      EXPECT_EQ(v.performance->samples, row.bv.runs);
      // A good benchmark has a detail too, "+50.0% p50 ...", but a performance verdict that passes
      // must leave its reason empty.
      EXPECT_EQ(v.performance->reason, row.bv.faster ? "" : row.bv.detail);
      if (row.bv.vector.empty())
        EXPECT_EQ(v.performance->vector, (Objectives{{"p50", row.bv.after},
                                                     {"p50_before", row.bv.before},
                                                     {"p50_delta_pct", row.bv.delta_pct}}));
      else
        EXPECT_EQ(v.performance->vector, row.bv.vector);
    }
    if (reuse) {
      EXPECT_EQ(reuse->bench_calls, row.benches);
    }
    // These two oracles belong to the fixture and are not renewed for each row, so one stray call
    // would show up in all the rows after it.
    EXPECT_TRUE(correctness_->calls.empty());
    EXPECT_TRUE(performance_->calls.empty());
    EXPECT_TRUE(meta->calls.empty());
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(GateTest, VerifyModeIsComparedExactly) {
  // A spelling that differs in case is not the tests mode and takes the harness path, which the
  // one call of the correctness oracle confirms.
  target_.verify_mode = "Tests";
  EXPECT_EQ(gate().decide(target_, var_, cand_, &inputs_).reason, reason::ACCEPTED);
  EXPECT_EQ(correctness_->calls.size(), 1u);
}

// Model code reaches the project's commands only when they run isolated: otherwise the tests path cannot
// verify it and the harness path leaves the accept unconfirmed.
TEST_F(GateTest, ModelCodeNeedsIsolatedProjectCommands) {
  const Candidate model = make_candidate(
      std::make_shared<FakeTransform>(std::string(words::transform::MODEL_REWRITE), std::nullopt, true,
                                      std::string("int hot() { return 2; }")));
  for (bool isolated : {false, true}) {
    SCOPED_TRACE(isolated);
    auto reuse = std::make_shared<FakeTestReuse>();
    reuse->commands_isolated = isolated;
    Verdict v = gate(reuse).decide(target_, var_, model, &inputs_);
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(v.tests_confirmed, isolated);
    // Checked before the second decision below, which goes through the same fake and may add a
    // call of its own.
    EXPECT_EQ(reuse->confirm_calls, isolated ? 1 : 0);
    // An accept the tests never saw says so.
    EXPECT_EQ(v.tests_detail.empty(), isolated);

    // A copy, so that target_ keeps its harness mode for the next round of the loop.
    Target via_tests = target_;
    via_tests.verify_mode = words::via::TESTS;
    v = gate(reuse).decide(via_tests, var_, model, &inputs_);
    EXPECT_EQ(v.reason, isolated ? words::reason::ACCEPTED : words::reason::SKIPPED_UNVERIFIABLE);
  }
}
