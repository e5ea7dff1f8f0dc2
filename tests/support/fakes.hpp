// Fakes of the six ports and of a transform, for tests of the loop and the gate. Each one returns what the
// test scripted and records what it was asked, behaving as the real adapter does where the engine relies on
// it (the sensor writes into the target it is given, the mutator fails with the real ValueError text).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/orchestrator.hpp"
#include "engine/ports.hpp"
#include "engine/records.hpp"
#include "engine/words.hpp"

namespace quorvane::fakes {

// A transform whose name, rewrite result and precondition answer are set by the test.
class FakeTransform : public engine::Transform {
 public:
  // `new_text` is the whole rewritten source; none, or the unchanged source, makes `rewrite` fail (and so
  // the mutator), as with the real transforms.
  explicit FakeTransform(std::optional<std::string> name, std::optional<std::string> new_text = std::nullopt,
                         bool precondition = true, std::optional<std::string> code = std::nullopt);

  bool check_precondition(const engine::Evidence& ev) const override;
  std::optional<std::string> new_code() const override { return code_; }
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& source) const override;
  std::string type_name() const override { return "FakeTransform"; }

  std::optional<std::string> new_text;  // what `rewrite` returns
  bool precondition;                    // what `check_precondition` answers
  mutable int precondition_calls = 0;   // how often the precondition was asked
  mutable int rewrite_calls = 0;        // how often `rewrite` ran

 private:
  std::optional<std::string> code_;
};

// A candidate for `transform` with a default contract; the rationale names the transform.
engine::Candidate make_candidate(std::shared_ptr<engine::Transform> transform);

// One round of a ScriptedSensor: the evidence to hand back and the choice to write into the target.
struct SensorRound {
  engine::Evidence evidence;                 // its `target` is replaced by the target given to `collect`
  std::optional<std::string> symbol;         // written into the target's `symbol`; none leaves it as it was
  std::optional<std::string> verify_mode{};  // written into the target's `verify_mode` when set
};

// A sensor that plays back its rounds in order; once they run out it reports that it chose nothing.
class ScriptedSensor : public engine::Sensor {
 public:
  explicit ScriptedSensor(std::vector<SensorRound> rounds) : rounds_(rounds.begin(), rounds.end()) {}
  engine::Evidence collect(const std::shared_ptr<engine::Target>& target,
                           const std::set<std::string>& exclude = {}) override;

  std::vector<std::set<std::string>> excludes;  // the exclude set of every call, in order

 private:
  std::deque<SensorRound> rounds_;
  std::string last_source_;
};

// A proposer that hands out its candidates in order (a none entry is a draw with no proposal), then none.
class ScriptedProposer : public engine::Proposer {
 public:
  explicit ScriptedProposer(std::vector<std::optional<engine::Candidate>> script = {})
      : script_(script.begin(), script.end()) {}
  std::optional<engine::Candidate> propose(const engine::Evidence& ev, const engine::Priors& priors) override;

  int calls = 0;                       // propose calls so far
  std::vector<engine::Priors> priors;  // the priors of every call

 private:
  std::deque<std::optional<engine::Candidate>> script_;
};

// A scripted proposer that can also repair: repairs come from their own queue, then none.
class ScriptedRepairingProposer : public engine::RepairingProposer {
 public:
  explicit ScriptedRepairingProposer(std::vector<std::optional<engine::Candidate>> script = {},
                                     std::vector<std::optional<engine::Candidate>> repairs = {})
      : proposals_(std::move(script)), repairs_(repairs.begin(), repairs.end()) {}
  std::optional<engine::Candidate> propose(const engine::Evidence& ev,
                                           const engine::Priors& priors) override {
    return proposals_.propose(ev, priors);
  }
  std::optional<engine::Candidate> repair(const engine::Evidence& ev, const engine::Priors& priors,
                                          const std::string& code, const std::string& error) override;

  int propose_calls() const { return proposals_.calls; }
  std::vector<std::pair<std::string, std::string>> repair_requests;  // (code, error) of every repair call

 private:
  ScriptedProposer proposals_;
  std::deque<std::optional<engine::Candidate>> repairs_;
};

// A mutator that asks the transform for its rewrite of `source`, or of the target's file when `source` is
// none, as the real one reads it; fails with "mutator: NAME could not rewrite FILE" like the real one.
class FakeMutator : public engine::Mutator {
 public:
  explicit FakeMutator(std::optional<std::string> source = std::nullopt) : source(std::move(source)) {}
  engine::Variant apply(const std::shared_ptr<engine::Target>& target,
                        const engine::Transform& transform) override;

  std::optional<std::string> source;  // the text the file reads as; none reads the target's file
  std::vector<std::string> applied;   // the name ("?" without one) of every transform asked, in order
};

// What an oracle fake saw in one call.
struct OracleCall {
  engine::Target orig;                            // a copy of the original target at call time
  engine::Variant var;                            // the variant
  const engine::HeldOutInputs* inputs = nullptr;  // the inputs passed (correctness oracle only)
  engine::VerifyCtx* ctx = nullptr;               // the context passed; compare by identity only
  std::optional<std::string> ctx_workdir{};       // its workdir at call time, none without a context
};

// A correctness oracle that returns its scripted verdicts in order, then `fallback` (rung 3, passed).
class FakeCorrectnessOracle : public engine::CorrectnessOracle {
 public:
  explicit FakeCorrectnessOracle(std::vector<engine::CorrectnessVerdict> script = {})
      : script_(script.begin(), script.end()) {}
  engine::CorrectnessVerdict equivalent(const engine::Target& orig, const engine::Variant& var,
                                        const engine::HeldOutInputs* inputs,
                                        engine::VerifyCtx* ctx = nullptr) override;

  engine::CorrectnessVerdict fallback{.rung = 3, .passed = true};
  std::vector<OracleCall> calls;

 private:
  std::deque<engine::CorrectnessVerdict> script_;
};

// A performance oracle that returns its scripted verdicts in order, then `fallback` (a 50% p50 gain).
class FakePerformanceOracle : public engine::PerformanceOracle {
 public:
  explicit FakePerformanceOracle(std::vector<engine::PerfVerdict> script = {})
      : script_(script.begin(), script.end()) {}
  engine::PerfVerdict compare(const engine::Target& orig, const engine::Variant& var,
                              engine::VerifyCtx* ctx = nullptr) override;

  engine::PerfVerdict fallback{.vector = {{"p50", 1.0}, {"p50_before", 2.0}, {"p50_delta_pct", 50.0}},
                               .pareto_pass = true,
                               .samples = 5};
  std::vector<OracleCall> calls;

 private:
  std::deque<engine::PerfVerdict> script_;
};

// An in-memory ledger that keeps every episode; `recall` sorts their transform names into accepted and
// rejected as the real ledger does (the evidence is not consulted). Safe to share between threads.
class RecordingLedger : public engine::Ledger {
 public:
  void record(const engine::Episode& ep) override;
  engine::Priors recall(const engine::Evidence& ev) override;

  // Copies, taken under the lock.
  std::vector<engine::Episode> episodes() const;
  int recall_calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<engine::Episode> episodes_;
  int recalls_ = 0;
};

// The project's tests and benchmark as scripted answers; counts every call.
class FakeTestReuse : public engine::TestReuse {
 public:
  bool enabled() override {
    ++enabled_calls;
    return tests_enabled;
  }
  bool bench_enabled() override {
    ++bench_enabled_calls;
    return benchmark_enabled;
  }
  bool isolated() override { return commands_isolated; }
  engine::ReuseVerdict confirm(const engine::Target& orig, const engine::Variant& var) override;
  engine::BenchVerdict bench(const engine::Target& orig, const engine::Variant& var) override;

  bool tests_enabled = true;
  bool benchmark_enabled = true;
  bool commands_isolated = false;
  engine::ReuseVerdict confirm_result{.available = true, .passed = true, .detail = "project tests pass"};
  engine::BenchVerdict bench_result{.available = true,
                                    .faster = true,
                                    .before = 2.0,
                                    .after = 1.0,
                                    .delta_pct = 50.0,
                                    .runs = 5,
                                    .detail = "+50.0% p50 (project bench)"};
  int enabled_calls = 0, bench_enabled_calls = 0, confirm_calls = 0, bench_calls = 0;
};

// A metamorphic checker with one scripted answer; records what it was given.
class FakeMetamorphic : public engine::Metamorphic {
 public:
  engine::MetaVerdict check(const std::string& orig_source, const std::string& var_source,
                            const std::string& func) override;

  engine::MetaVerdict result{
      .applicable = true, .passed = true, .prop = "permutation-invariance", .detail = "preserved"};
  std::vector<std::vector<std::string>> calls;  // (orig_source, var_source, func) of every call
};

// A budget that counts how often a per-function allowance was opened.
class FakeBudget : public engine::HotspotBudget {
 public:
  void start_hotspot() override { ++starts; }
  int starts = 0;
};

// A toy function-span finder for test sources: the definition starts at the line holding " FUNC(" and ends
// after the next "}" that opens a line.
std::optional<engine::FuncSpan> fake_func_span(const std::string& source, const std::string& func,
                                               const std::vector<std::string>& parse_flags = {});

// A verbatim whole-function rewrite over fake_func_span, as the language adapter's: named MODEL_REWRITE, code
// stripped at both ends, none when the function is missing, the code empty or nothing would change.
class FakeVerbatimRewrite : public engine::Transform {
 public:
  FakeVerbatimRewrite(std::string func, std::string code);
  std::optional<std::string> new_code() const override { return code_; }
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& source) const override;
  std::string type_name() const override { return "FakeVerbatimRewrite"; }

 private:
  std::string func_;
  std::string code_;
};

// The factory the loop's rewrite-cache replay uses, building FakeVerbatimRewrite with its contract.
engine::ReplayRewrite fake_verbatim_rewrite(const std::string& func, const std::string& code,
                                            const std::vector<std::string>& parse_flags = {});

}  // namespace quorvane::fakes
