// The six ports, the whole contract between the engine and its adapters, with the optional oracles the gate
// consults, the spend meter the loop drives and the transform interface the records refer to. Ports hold no
// state. Optional capabilities are virtuals with a safe default (on Transform) or a second interface found
// with dynamic_cast (RepairingProposer).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/records.hpp"
#include "util/errors.hpp"

namespace quorvane::engine {

// A rewrite the mutator understands. The engine asks it for `name`, `check_precondition` and `new_code`;
// language adapters derive their own catalogue base from it.
class Transform {
 public:
  virtual ~Transform() = default;

  // The lower snake-case identifier used in the pool, the ledger, the cache and the floors; none when the
  // transform carries no name (the loop then uses "?", the ledger `type_name()`, the floors "").
  virtual std::optional<std::string> name() const { return name_; }
  // Callers may rename a transform (a replayed rewrite takes the name it was cached under).
  void set_name(std::string name) { name_ = std::move(name); }

  // Whether the transform may be applied to this evidence; checked before the mutator runs.
  virtual bool check_precondition(const Evidence& /*ev*/) const { return true; }
  // Why the precondition fails for this evidence, in words ("" when the transform cannot say); none when it
  // holds. The loop records it as the refusal's detail.
  virtual std::optional<std::string> precondition_refusal(const Evidence& ev) const {
    if (check_precondition(ev)) return std::nullopt;
    return std::string();
  }

  // The model's function code that a verbatim rewrite carries; none for every other transform.
  virtual std::optional<std::string> new_code() const { return std::nullopt; }
  // The function the transform rewrites, when it names one; shown in the codebase report.
  virtual std::optional<std::string> target_func() const { return std::nullopt; }

  // The rewritten whole source and a short note, or none when the transform cannot rewrite `source`.
  virtual std::optional<std::pair<std::string, std::string>> rewrite(const std::string& source) const = 0;
  // Why `rewrite(source)` gives none, in words ("inline assembly"); none when it cannot say.
  virtual std::optional<std::string> refusal(const std::string& /*source*/) const { return std::nullopt; }

  // The name of the transform's own type, recorded by the ledger for a transform without a name.
  virtual std::string type_name() const { return "Transform"; }

  // The text form written in place of the name where a transform has none.
  virtual std::string text_form() const { return "<" + type_name() + ">"; }

 protected:
  Transform() = default;
  explicit Transform(std::optional<std::string> name) : name_(std::move(name)) {}
  Transform(const Transform&) = default;
  Transform& operator=(const Transform&) = default;

 private:
  std::optional<std::string> name_;
};

// The held-out inputs of a file's adapter set. The engine only passes them through; the correctness oracle
// that made them finds its own type with dynamic_cast.
class HeldOutInputs {
 public:
  virtual ~HeldOutInputs() = default;
};

// Turns a target into evidence for one round; writes the chosen `symbol` and `verify_mode` into `target`.
class Sensor {
 public:
  virtual ~Sensor() = default;
  // Without `exclude`: as with the empty set (the default binds through the port, the engine's only view).
  virtual Evidence collect(const std::shared_ptr<Target>& target,
                           const std::set<std::string>& exclude = {}) = 0;
};

// Proposes one candidate for the evidence's hot function, or none.
class Proposer {
 public:
  virtual ~Proposer() = default;
  virtual std::optional<Candidate> propose(const Evidence& ev, const Priors& priors) = 0;
};

// A proposer that can also repair a rewrite that did not compile; probed with dynamic_cast.
class RepairingProposer : public Proposer {
 public:
  // A new candidate from the failed rewrite's `code` and the one-line compiler `error`, or none.
  virtual std::optional<Candidate> repair(const Evidence& ev, const Priors& priors, const std::string& code,
                                          const std::string& error) = 0;
};

// The repair capability of `proposer`, or nullptr when it has none.
inline RepairingProposer* repairing(Proposer* proposer) noexcept {
  return dynamic_cast<RepairingProposer*>(proposer);
}

// The mutator could not make a variant; `detail` names the check that refused it (the verdict's detail).
class MutationRefused : public ValueError {
 public:
  MutationRefused(const std::string& message, std::string detail)
      : ValueError(message), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Applies a transform to the target's source. A ValueError means the transform cannot rewrite this source
// (the loop's "mutation_failed", with the detail of a MutationRefused); any other error is not the loop's to
// catch.
class Mutator {
 public:
  virtual ~Mutator() = default;
  virtual Variant apply(const std::shared_ptr<Target>& target, const Transform& transform) = 0;
};

// Climbs the correctness ladder for the variant against the original. `ctx` is the decision's shared work
// area, or nullptr: the oracle then works in a directory of its own.
class CorrectnessOracle {
 public:
  virtual ~CorrectnessOracle() = default;
  virtual CorrectnessVerdict equivalent(const Target& orig, const Variant& var, const HeldOutInputs* inputs,
                                        VerifyCtx* ctx = nullptr) = 0;
};

// Measures the original and the variant and applies the Pareto rule; `ctx` as for the correctness oracle.
class PerformanceOracle {
 public:
  virtual ~PerformanceOracle() = default;
  virtual PerfVerdict compare(const Target& orig, const Variant& var, VerifyCtx* ctx = nullptr) = 0;
};

// The memory of every decision. One ledger serves every worker of a codebase run: implementations must be
// safe under concurrent `record` and `recall`.
class Ledger {
 public:
  virtual ~Ledger() = default;
  virtual void record(const Episode& ep) = 0;
  virtual Priors recall(const Evidence& ev) = 0;
};

// The project's own tests and benchmark as a verification oracle; the registry supplies the real one.
class TestReuse {
 public:
  virtual ~TestReuse() = default;
  // A test command is configured.
  virtual bool enabled() = 0;
  // A benchmark command or executable is configured.
  virtual bool bench_enabled() = 0;
  // Project commands run without network, the host read-only: only then may model code reach them.
  virtual bool isolated() { return false; }
  virtual ReuseVerdict confirm(const Target& orig, const Variant& var) = 0;
  virtual BenchVerdict bench(const Target& orig, const Variant& var) = 0;
};

// A metamorphic property of the function, checked on the original and on the variant.
class Metamorphic {
 public:
  virtual ~Metamorphic() = default;
  virtual MetaVerdict check(const std::string& orig_source, const std::string& var_source,
                            const std::string& func) = 0;
};

// The part of the model spend meter the loop drives: every candidate pool opens a fresh per-function
// allowance.
class HotspotBudget {
 public:
  virtual ~HotspotBudget() = default;
  virtual void start_hotspot() = 0;
};

}  // namespace quorvane::engine
