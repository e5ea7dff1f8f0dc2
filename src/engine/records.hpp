// The plain records that flow through the optimization loop (sense, propose, apply, gate) and out to every
// surface. Fields stand in declaration order, which is also the member order of their JSON form; required
// fields come first and carry a zero-like initializer only so that no field is ever indeterminate. Every
// default list, map or nested record is a fresh value per record.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/words.hpp"
#include "util/json_text.hpp"

namespace quorvane::engine {

class Transform;  // the rewrite a candidate carries; declared with the ports

// The code under optimization. One Target is shared by reference through a whole run (the sensor writes
// `symbol` and `verify_mode` into it), so every stage holds it as a std::shared_ptr<Target>.
struct Target {
  std::string file{};
  std::string symbol{};
  int line = 0;
  std::string language{};
  // Per-language build settings: "parse_flags", "compile_flags", "opt_flags", "link_inputs".
  std::map<std::string, std::vector<std::string>> build{};
  std::string verify_mode{words::via::HARNESS};
  // A codebase run's database folder, which its diffs name files from (database_dir_of); empty for a file.
  std::string database_dir{};
};

// The list stored under `key` in `target.build`; a missing key reads as an empty list.
const std::vector<std::string>& build_list(const Target& target, const std::string& key);

// One structured observation from the language parser; opaque to the engine.
struct Fact {
  std::string kind{};
  util::Json detail = util::Json::object();
};

// The measurement behind the sensor's choice of hot function.
struct Profile {
  double self_pct = 0.0;
  int calls = 0;
  util::Json extra = util::Json::object();
};

// A site that was seen but not optimized, and why.
struct Skip {
  std::string func{};
  std::string reason{};
  std::string stage{words::stage::HARNESS};
  int line = 0;  // of the function's definition in its file; 0 when it has none (the unit as a whole)
};

// What the sensor returns for a target: the proposers' reasoning input.
struct Evidence {
  std::shared_ptr<Target> target{};  // the very Target the sensor was given
  std::string source{};
  std::vector<Fact> facts{};
  std::optional<Profile> profile{};
  int hotspot_rank = 0;
  std::vector<Skip> skips{};
  std::string func_source{};
  // Every function the sensor could have chosen in this round (the chosen one included), in its order.
  std::vector<std::string> choices{};
};

// A transform's legality (informational) and equivalence claim.
struct Contract {
  std::vector<std::string> precondition{};
  std::string postcondition = "output-equivalent";
};

// A proposal; untrusted until the gate has verified it.
struct Candidate {
  std::shared_ptr<Transform> transform{};
  Contract contract{};
  std::string rationale{};
};

// What the mutator returns: a rewritten copy of the whole source.
struct Variant {
  std::shared_ptr<Target> target{};  // the very Target the mutator was given
  std::string patch{};
  std::string source_after{};
};

// What a correctness check saw.
struct Witness {
  bool build_ok = true;
  int inputs_run = 0;
  std::optional<std::string> first_divergence{};
  std::string build_error{};
  std::string sanitizer{words::sanitizer::CLEAN};
  // Inputs left out of the comparison because the original itself fails on them (crash, time-out, a
  // sanitizer report), and what the original did, in words; the JSON form has both only when there is any.
  int inputs_dropped = 0;
  std::string note{};
};

// The correctness oracle's result: rung 0 (failed), 1 (differential test passed) or 3 (sanitizers clean too).
struct CorrectnessVerdict {
  int rung = 0;
  bool passed = false;
  Witness witness{};
};

// Objective name to value, kept in the order the producer wrote them so that the JSON report keeps it too.
// Assigning an existing name replaces its value in place.
class Objectives {
 public:
  using value_type = std::pair<std::string, double>;
  using const_iterator = std::vector<value_type>::const_iterator;

  Objectives() = default;
  Objectives(std::initializer_list<value_type> items);

  // The value under `key`, appended as 0.0 when missing.
  double& operator[](std::string_view key);
  std::optional<double> get(std::string_view key) const;
  // Readers take a missing objective as `fallback` (0.0 for "p50" and "p50_delta_pct").
  double get_or(std::string_view key, double fallback = 0.0) const;
  bool contains(std::string_view key) const { return get(key).has_value(); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  bool operator==(const Objectives&) const = default;

 private:
  std::vector<value_type> items_;
};

// The performance oracle's result.
struct PerfVerdict {
  Objectives vector{};
  bool pareto_pass = false;
  int samples = 0;
  std::string reason{};
};

// What the project's own tests said about a variant.
struct ReuseVerdict {
  bool available = false;
  bool passed = false;
  std::string detail{};
  // The variant's run met the time-out: on a busy machine a sound rewrite can, so it proves nothing either
  // way; `detail` names the limit.
  bool timed_out = false;
};

// What the project's own benchmark said about a variant; times in wall-clock seconds.
struct BenchVerdict {
  bool available = false;
  bool faster = false;
  double before = 0.0;
  double after = 0.0;
  double delta_pct = 0.0;
  int runs = 0;
  std::string detail{};
  Objectives vector{};
};

// What a metamorphic property check said about a variant.
struct MetaVerdict {
  bool applicable = false;
  bool passed = false;
  std::string prop{};
  std::string detail{};
  // A build ran out of time: whether the property holds is unknown; `detail` names the build and the limit.
  bool timed_out = false;
};

// The outcome of one candidate, the payload every surface renders.
//
// Result lists hold verdicts by value (std::vector<Verdict>). A stage that marks a verdict after it joined
// a list (the loop's `applied` after the write) marks the element in the list, through the reference that
// emplace_back/push_back leaves at back(), never a copy taken earlier; so the caller sees the mark.
struct Verdict {
  bool accepted = false;
  std::optional<Candidate> candidate{};
  std::optional<CorrectnessVerdict> correctness{};
  std::optional<PerfVerdict> performance{};
  std::string reason{};
  std::string diff{};
  std::string udiff{};
  bool applied = false;
  bool tests_confirmed = false;
  std::string via{words::via::HARNESS};
  std::string metamorphic{};
  bool cached = false;
  std::string baseline{};
  // Which check refused the candidate, in words ("side effect 'getenv'"); empty when the reason says all. The
  // JSON form has the member only when it is not empty.
  std::string detail{};
  // Why the project's tests did not confirm an accept, or refused a candidate, when a test command is set
  // ("project tests fail on the ORIGINAL ..."); empty otherwise, and the JSON form then has no member.
  std::string tests_detail{};
  // When a model's rewrite in the round did not compile and another verdict stands for the round: that it did
  // not, with the compiler's first line; empty otherwise, and the JSON form then has no member.
  std::string model_note{};
  // Where the candidate's function stands in the source the run read: filled by the engine's door once the
  // loop has ended, so the ledger's rows keep their shape. Empty and 0 when nothing names a function.
  std::string file{};
  std::string function{};
  int line = 0;
};

// What the ledger stores for every evaluated candidate.
struct Episode {
  Evidence evidence{};
  std::optional<Candidate> candidate{};
  Verdict verdict{};
};

// Recalled from the ledger to sharpen the next proposal.
struct Priors {
  std::vector<std::string> accepted_transforms{};
  std::vector<std::string> rejected_transforms{};
  // Of the rejected, those the gate skipped (reason "skipped…"): nothing was said against the rewrite.
  std::vector<std::string> skipped_transforms{};
};

// One decision's work directory and build cache, shared by both oracles so each side is built once.
struct VerifyCtx {
  std::string workdir{};
  // Builds of this decision; keys and values belong to the oracles.
  std::map<std::string, std::any> cache{};
  std::vector<std::string> extra_cflags{};
  std::vector<std::string> link_inputs{};
  std::vector<std::string> opt_flags{};
  // The compiler driver the unit builds with; empty: the build subsystem's default.
  std::string cxx{};
  // Called by the correctness oracle, at most once, when both sides are built and the rewrite may run, only
  // check runs remaining: the gate may start measuring on a copy of the context then. The oracle touches the
  // context no more after the call.
  std::function<void()> ready_to_measure{};
  // Set when a measurement started early is no longer wanted; the performance oracle ends at its next round.
  std::stop_token stop{};
  // The input size both programs are timed at, chosen once per decision from the original's first call;
  // none until the correctness oracle has chosen it.
  std::optional<int> bench_n{};
};

// JSON forms: one object per record, members in declaration order, contained records nested as objects,
// absent optionals as null, the transform inside a Candidate as its name (its text form when it has none).
util::Json to_json(const Target& r);
util::Json to_json(const Fact& r);
util::Json to_json(const Profile& r);
util::Json to_json(const Skip& r);
util::Json to_json(const Evidence& r);
util::Json to_json(const Contract& r);
util::Json to_json(const Candidate& r);
util::Json to_json(const Variant& r);
util::Json to_json(const Witness& r);
util::Json to_json(const CorrectnessVerdict& r);
util::Json to_json(const Objectives& r);
util::Json to_json(const PerfVerdict& r);
util::Json to_json(const Verdict& r);
util::Json to_json(const Episode& r);
util::Json to_json(const Priors& r);
// Cache values that are texts, numbers, booleans or JSON are written as such; any other value as null.
util::Json to_json(const VerifyCtx& r);

}  // namespace quorvane::engine
