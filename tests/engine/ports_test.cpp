// The ports as the engine sees them, driven through the fakes that the loop and gate tests reuse.
#include "engine/ports.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "engine/words.hpp"
#include "support/fakes.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using namespace quorvane::fakes;

namespace {

// A transform that offers nothing beyond the one required operation.
class BareTransform : public Transform {
 public:
  // Only the rewritten text is filled in; the second string stays empty.
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& s) const override {
    return std::make_pair(s + "// bare\n", std::string());
  }
};

// The oracles receive this through the base type, and the test compares only its address to see
// that the object was handed on.
struct Inputs : HeldOutInputs {
  int sizes = 3;
};

}  // namespace

// A transform that implements nothing but rewrite has no name, accepts any evidence and carries no
// new_code. Callers must therefore be ready for a missing name until set_name has been called.
TEST(Ports, TransformCapabilitiesFallBack) {
  BareTransform bare;
  EXPECT_FALSE(bare.name().has_value());
  EXPECT_TRUE(bare.check_precondition(Evidence{}));
  EXPECT_FALSE(bare.new_code().has_value());
  EXPECT_EQ(bare.type_name(), "Transform");
  bare.set_name("llm_rewrite");
  EXPECT_EQ(bare.name(), "llm_rewrite");

  // Whether a proposer can repair is found out from the object itself: repairing gives back the
  // same object under its wider type, or null if it has no repair.
  ScriptedProposer plain;
  ScriptedRepairingProposer fixing;
  EXPECT_EQ(repairing(&plain), nullptr);
  EXPECT_EQ(repairing(&fixing), &fixing);
}

// The calls follow the order of a real round: sense, recall, propose, rewrite, check correctness,
// compare speed, record. One target object is shared by them, so the symbol chosen by the sensor
// is seen by the later steps.
TEST(Ports, OneRoundThroughTheFakes) {
  auto target = std::make_shared<Target>(Target{"hot.cpp", "hot", 0, "cpp"});
  auto tf = std::make_shared<FakeTransform>("reserve_before_pushback", "int f() { return 2; }\n");
  ScriptedSensor sensor_impl({{.evidence = {.source = "int f() { return 1; }\n", .hotspot_rank = 1},
                               .symbol = "f",
                               .verify_mode = std::string(words::via::TESTS)}});
  ScriptedProposer proposer_impl({make_candidate(tf)});
  FakeMutator mutator_impl("int f() { return 1; }\n");
  FakeCorrectnessOracle correct_impl;
  FakePerformanceOracle perf_impl;
  RecordingLedger ledger_impl;

  // The calls below go through the port types. Arguments left out, such as the exclude set and the
  // context, thus take the defaults declared on the ports and not those of a fake.
  Sensor& sensor = sensor_impl;
  Proposer& proposer = proposer_impl;
  Mutator& mutator = mutator_impl;
  CorrectnessOracle& correctness = correct_impl;
  PerformanceOracle& performance = perf_impl;
  Ledger& ledger = ledger_impl;

  // Collect does more than return evidence: it writes the chosen symbol and the verify mode into
  // the target that was passed in, and the evidence points to that same target.
  Evidence ev = sensor.collect(target);  // no exclude: the empty set
  EXPECT_EQ(ev.target, target);
  EXPECT_EQ(target->symbol, "f");
  EXPECT_EQ(target->verify_mode, words::via::TESTS);
  ASSERT_EQ(sensor_impl.excludes.size(), 1u);
  EXPECT_TRUE(sensor_impl.excludes[0].empty());

  Priors priors = ledger.recall(ev);
  auto cand = proposer.propose(ev, priors);
  ASSERT_TRUE(cand.has_value());
  EXPECT_TRUE(cand->transform->check_precondition(ev));
  Variant var = mutator.apply(ev.target, *cand->transform);
  EXPECT_EQ(var.target, target);
  EXPECT_EQ(var.source_after, "int f() { return 2; }\n");

  Inputs inputs;
  VerifyCtx ctx{.workdir = "/tmp/quorvane-verify-x"};
  CorrectnessVerdict cv = correctness.equivalent(*target, var, &inputs, &ctx);
  PerfVerdict pv = performance.compare(*target, var, &ctx);
  EXPECT_EQ(cv.rung, 3);
  EXPECT_TRUE(pv.pareto_pass);
  // Comparing addresses shows that both oracles were given the very context of this round.
  EXPECT_EQ(correct_impl.calls.at(0).ctx, &ctx);
  EXPECT_EQ(perf_impl.calls.at(0).ctx, &ctx);
  EXPECT_EQ(perf_impl.calls.at(0).ctx_workdir, "/tmp/quorvane-verify-x");
  EXPECT_EQ(correct_impl.calls.at(0).inputs, &inputs);
  EXPECT_EQ(correct_impl.calls.at(0).orig.symbol, "f");

  // Without a context both still answer, and the fakes record that none was given.
  performance.compare(*target, var);
  EXPECT_EQ(perf_impl.calls.at(1).ctx, nullptr);
  EXPECT_FALSE(perf_impl.calls.at(1).ctx_workdir.has_value());

  ledger.record(Episode{ev, cand, Verdict{true, cand, cv, pv, "accepted"}});
  // A round without a candidate can be recorded too. Recall then lists it among the rejected
  // transforms under an empty name.
  ledger.record(Episode{ev, std::nullopt, Verdict{false, std::nullopt, std::nullopt, std::nullopt, "x"}});
  Priors after = ledger.recall(ev);
  EXPECT_EQ(after.accepted_transforms, (std::vector<std::string>{"reserve_before_pushback"}));
  EXPECT_EQ(after.rejected_transforms, (std::vector<std::string>{""}));

  // Out of rounds, the sensor chose nothing and leaves the symbol alone.
  Evidence none = sensor.collect(target, {"f"});
  // The script held a single step, so this collect has nothing to choose. A hotspot rank of 0
  // marks that, while the symbol still names the previous function, so the symbol alone does not
  // tell whether a function was chosen.
  EXPECT_EQ(none.hotspot_rank, 0);
  EXPECT_FALSE(none.profile.has_value());
  EXPECT_EQ(target->symbol, "f");
  EXPECT_EQ(sensor_impl.excludes.at(1), (std::set<std::string>{"f"}));
  EXPECT_FALSE(proposer.propose(ev, priors).has_value());
}

// A rewrite fails both when it returns no text and when it returns the source unchanged, because
// neither leaves a change to judge. A transform without a name appears as "?" in the message.
TEST(Ports, FakeMutatorFailsLikeTheRealOne) {
  auto target = std::make_shared<Target>(Target{"src/a.cpp", "f", 0, "cpp"});
  FakeMutator mutator("same\n");
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> text;
    const char* message;
  } cases[] = {
      {"map_to_unordered", std::nullopt, "mutator: map_to_unordered could not rewrite src/a.cpp"},
      {"noop", "same\n", "mutator: noop could not rewrite src/a.cpp"},
      {std::nullopt, std::nullopt, "mutator: ? could not rewrite src/a.cpp"},
  };
  for (const auto& c : cases) {
    FakeTransform t(c.name, c.text);
    try {
      mutator.apply(target, t);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The list is filled before the outcome is known, so failed attempts are in it as well.
  EXPECT_EQ(mutator.applied, (std::vector<std::string>{"map_to_unordered", "noop", "?"}));
}

// The first constructor list feeds propose and the second feeds repair, and the two are used up
// separately. Here there are no draws and one repair, so the second repair and the only proposal
// both come back empty.
TEST(Ports, RepairingProposerQueuesRepairs) {
  auto fixed = std::make_shared<FakeTransform>("llm_rewrite", "x", true, "int f() { return 0; }");
  ScriptedRepairingProposer p({}, {make_candidate(fixed)});
  Proposer& base = p;
  RepairingProposer* r = repairing(&base);
  ASSERT_NE(r, nullptr);
  auto c = r->repair(Evidence{}, Priors{}, "int f( {", "expected ')'");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->transform->new_code(), "int f() { return 0; }");
  EXPECT_FALSE(r->repair(Evidence{}, Priors{}, "a", "b").has_value());
  EXPECT_EQ(p.repair_requests.at(0), (std::pair<std::string, std::string>{"int f( {", "expected ')'"}));
  EXPECT_FALSE(base.propose(Evidence{}, Priors{}).has_value());
  // A proposal that returns nothing is counted all the same.
  EXPECT_EQ(p.propose_calls(), 1);
}
