// The invariant gate: the one place that decides a rewrite is accepted.
#pragma once

#include <memory>
#include <string>

#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "engine/records.hpp"

namespace quorvane::engine {

// Runs the oracles in a fixed order (cheap checks first) and returns one verdict. Keeps no state between
// decisions; a rejection is a verdict, never an error, and the gate catches nothing.
class InvariantGate {
 public:
  InvariantGate(std::shared_ptr<CorrectnessOracle> correctness,
                std::shared_ptr<PerformanceOracle> performance, std::shared_ptr<const Config> policy,
                std::shared_ptr<TestReuse> reuse = nullptr, std::shared_ptr<Metamorphic> meta = nullptr);

  // One decision on `var`, a rewrite of `orig`. `candidate` only travels into the verdict; `inputs` goes to
  // the correctness oracle unchanged. The harness path's work directory ("quorvane-verify-...", under the
  // system temporary directory) is gone when this returns or throws.
  Verdict decide(const Target& orig, const Variant& var, const Candidate& candidate,
                 const HeldOutInputs* inputs) const;

 private:
  Verdict decide_via_tests(const Target& orig, const Variant& var, const Candidate& candidate) const;

  std::shared_ptr<CorrectnessOracle> correctness_;
  std::shared_ptr<PerformanceOracle> performance_;
  std::shared_ptr<const Config> policy_;
  std::shared_ptr<TestReuse> reuse_;
  std::shared_ptr<Metamorphic> meta_;
};

}  // namespace quorvane::engine
