/*
 * Plays back answers set by a test behind the engine's ports and records what each port was asked.
 * Scripts are queues consumed from the front: when one runs out, an oracle repeats its fallback
 * verdict, a proposer gives none and the sensor gives bare evidence. The mutator obtains its text
 * by calling the transform's rewrite, so a transform that declines shows up there as a ValueError.
 * The span finder supplies the range that the verbatim rewrite replaces.
 */
#include "fakes.hpp"  // same directory: the support library itself only sees its own folder

#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/strings.hpp"

namespace quorvane::fakes {

namespace {

std::string name_or(const engine::Transform& t, const std::string& fallback) {
  return t.name().value_or(fallback);
}

OracleCall oracle_call(const engine::Target& orig, const engine::Variant& var,
                       const engine::HeldOutInputs* inputs, engine::VerifyCtx* ctx) {
  // The workdir is copied out now because the context may be gone when the test reads the record;
  // the stored pointer must not be followed then.
  return OracleCall{.orig = orig,
                    .var = var,
                    .inputs = inputs,
                    .ctx = ctx,
                    .ctx_workdir = ctx ? std::optional<std::string>(ctx->workdir) : std::nullopt};
}

// The next scripted verdict, or `fallback` once the script is used up.
template <class Verdict>
Verdict next_or(std::deque<Verdict>& script, const Verdict& fallback) {
  // The fallback is copied, not consumed, so it answers every later call, and a test may change it
  // between calls.
  if (script.empty()) return fallback;
  Verdict v = std::move(script.front());
  script.pop_front();
  return v;
}

}  // namespace

// The code is reported by new_code alone; rewrite works from new_text and never consults it, so a
// test must keep the two in step itself.
FakeTransform::FakeTransform(std::optional<std::string> name, std::optional<std::string> new_text,
                             bool precondition, std::optional<std::string> code)
    : Transform(std::move(name)),
      new_text(std::move(new_text)),
      precondition(precondition),
      code_(std::move(code)) {}

bool FakeTransform::check_precondition(const engine::Evidence& /*ev*/) const {
  ++precondition_calls;
  return precondition;
}

std::optional<std::pair<std::string, std::string>> FakeTransform::rewrite(const std::string& source) const {
  // Counted before the checks below, so declined rewrites are included.
  ++rewrite_calls;
  // As the real transforms do, a rewrite that changes nothing is no rewrite.
  if (!new_text || *new_text == source) return std::nullopt;
  return std::make_pair(*new_text, std::string("fake rewrite"));
}

engine::Candidate make_candidate(std::shared_ptr<engine::Transform> transform) {
  // Built before the pointer is moved into the candidate, which leaves the parameter empty. A null
  // transform gives "fake ?".
  std::string why = "fake " + (transform ? name_or(*transform, "?") : std::string("?"));
  return engine::Candidate{.transform = std::move(transform), .contract = {}, .rationale = why};
}

engine::Evidence ScriptedSensor::collect(const std::shared_ptr<engine::Target>& target,
                                         const std::set<std::string>& exclude) {
  // Recorded even when no round is left, so the size of this list is the number of calls.
  excludes.push_back(exclude);
  if (rounds_.empty()) {
    // Nothing left to choose: no profile, rank 0, the target's symbol untouched.
    return engine::Evidence{.target = target, .source = last_source_};
  }
  SensorRound round = std::move(rounds_.front());
  rounds_.pop_front();
  // The target is shared with the caller, which sees the new symbol through its own pointer.
  if (round.symbol) target->symbol = *round.symbol;
  if (round.verify_mode) target->verify_mode = *round.verify_mode;
  round.evidence.target = target;
  // Copied before the evidence is moved out below; once the rounds are spent, later calls hand
  // back this same source.
  last_source_ = round.evidence.source;
  return std::move(round.evidence);
}

std::optional<engine::Candidate> ScriptedProposer::propose(const engine::Evidence& /*ev*/,
                                                           const engine::Priors& p) {
  ++calls;
  priors.push_back(p);
  // A scripted none and a spent script look alike to the caller; both are counted above.
  if (script_.empty()) return std::nullopt;
  auto c = std::move(script_.front());
  script_.pop_front();
  return c;
}

std::optional<engine::Candidate> ScriptedRepairingProposer::repair(const engine::Evidence& /*ev*/,
                                                                   const engine::Priors& /*priors*/,
                                                                   const std::string& code,
                                                                   const std::string& error) {
  // Logged before the queue is checked, so requests that get no repair are visible too. The
  // proposal script and its call count stay untouched.
  repair_requests.emplace_back(code, error);
  if (repairs_.empty()) return std::nullopt;
  auto c = std::move(repairs_.front());
  repairs_.pop_front();
  return c;
}

engine::Variant FakeMutator::apply(const std::shared_ptr<engine::Target>& target,
                                   const engine::Transform& transform) {
  std::string name = name_or(transform, "?");
  // Noted before the rewrite is tried, so a transform that then fails is still listed.
  applied.push_back(name);
  std::string before = source ? *source : util::read_text(target->file);
  auto out = transform.rewrite(before);
  if (!out) throw ValueError("mutator: " + name + " could not rewrite " + target->file);
  // The patch holds only file headers and the transform's name, with no hunks; the changed text
  // travels in source_after.
  return engine::Variant{.target = target,
                         .patch = "--- a/" + target->file + "\n+++ b/" + target->file + "\n# " + name + "\n",
                         .source_after = std::move(out->first)};
}

engine::CorrectnessVerdict FakeCorrectnessOracle::equivalent(const engine::Target& orig,
                                                             const engine::Variant& var,
                                                             const engine::HeldOutInputs* inputs,
                                                             engine::VerifyCtx* ctx) {
  calls.push_back(oracle_call(orig, var, inputs, ctx));
  return next_or(script_, fallback);
}

engine::PerfVerdict FakePerformanceOracle::compare(const engine::Target& orig, const engine::Variant& var,
                                                   engine::VerifyCtx* ctx) {
  // A comparison takes no held-out inputs, so its record has a null there.
  calls.push_back(oracle_call(orig, var, nullptr, ctx));
  return next_or(script_, fallback);
}

void RecordingLedger::record(const engine::Episode& ep) {
  std::lock_guard<std::mutex> lock(mu_);
  episodes_.push_back(ep);
}

engine::Priors RecordingLedger::recall(const engine::Evidence& /*ev*/) {
  std::lock_guard<std::mutex> lock(mu_);
  ++recalls_;
  // Rebuilt from all episodes at each call, in recording order. Names are not merged: one accepted
  // twice and rejected once appears twice in the first list and once in the second.
  engine::Priors p;
  for (const auto& ep : episodes_) {
    // Named as the real ledger names rows: "" without a candidate, the type name without a name.
    std::string name;
    if (ep.candidate && ep.candidate->transform)
      name = ep.candidate->transform->name().value_or(ep.candidate->transform->type_name());
    (ep.verdict.accepted ? p.accepted_transforms : p.rejected_transforms).push_back(name);
  }
  return p;
}

std::vector<engine::Episode> RecordingLedger::episodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The returned copy is made before the lock is released, so a caller can walk it while other
  // threads record.
  return episodes_;
}

int RecordingLedger::recall_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recalls_;
}

engine::ReuseVerdict FakeTestReuse::confirm(const engine::Target& /*orig*/, const engine::Variant& /*var*/) {
  // The enabled switches are not consulted here: a call made while tests are disabled is still
  // counted and answered.
  ++confirm_calls;
  return confirm_result;
}

engine::BenchVerdict FakeTestReuse::bench(const engine::Target& /*orig*/, const engine::Variant& /*var*/) {
  ++bench_calls;
  return bench_result;
}

engine::MetaVerdict FakeMetamorphic::check(const std::string& orig_source, const std::string& var_source,
                                           const std::string& func) {
  calls.push_back({orig_source, var_source, func});
  return result;
}

std::optional<engine::FuncSpan> fake_func_span(const std::string& source, const std::string& func,
                                               const std::vector<std::string>& /*parse_flags*/) {
  if (func.empty()) return std::nullopt;
  // The leading space keeps "f" from matching inside "gulf(". The first match wins, so a test
  // source must define the function before it mentions it in this form.
  std::size_t at = source.find(" " + func + "(");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = source.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t close = source.find("\n}", at);
  if (close == std::string::npos) return std::nullopt;
  // The end is exclusive and leaves the newline after the brace outside. For "int a;\nint f(int x)
  // {\n  return x;\n}\n" and "f", the match is at 10, the line starts at 7, the closing newline is
  // at 33, and the span is 7 to 35.
  return engine::FuncSpan{start, close + 2};
}

FakeVerbatimRewrite::FakeVerbatimRewrite(std::string func, std::string code)
    : Transform(std::string(engine::words::transform::MODEL_REWRITE)),
      func_(std::move(func)),
      code_(util::strip(code)) {}

std::optional<std::pair<std::string, std::string>> FakeVerbatimRewrite::rewrite(
    const std::string& source) const {
  auto span = fake_func_span(source, func_);
  if (!span || code_.empty()) return std::nullopt;
  // The finder matched both characters of the closing "\n}", so the span's end never exceeds the
  // source length and the second substr cannot throw.
  std::string out = source.substr(0, span->first) + code_ + source.substr(span->second);
  if (out == source) return std::nullopt;
  return std::make_pair(out, std::string("verbatim"));
}

engine::ReplayRewrite fake_verbatim_rewrite(const std::string& func, const std::string& code,
                                            const std::vector<std::string>& /*parse_flags*/) {
  // Nothing is checked at this point: a missing function or empty code only shows when rewrite
  // returns none.
  return engine::ReplayRewrite{
      .transform = std::make_shared<FakeVerbatimRewrite>(func, code),
      .contract =
          engine::Contract{.precondition = {"a model rewrite \u2014 its legality is proven by the gate"}}};
}

}  // namespace quorvane::fakes
