/*
 * Turns the engine's records into JSON values and implements the small lookups on a target's build
 * map and on `Objectives`. A record that holds others is converted by calling their `to_json`
 * overloads, so an episode is built from its evidence, candidate and verdict down to single facts.
 * An absent optional or null target becomes JSON null and keeps its key, whereas several
 * later-placed keys are left out when they have nothing to say. Conversion only reads the records.
 */
#include "engine/records.hpp"

#include <algorithm>

#include "engine/ports.hpp"

namespace quorvane::engine {

namespace {

// Starting from an explicit array makes an empty list come out as an empty array, not as null.
util::Json list_json(const std::vector<std::string>& items) {
  util::Json j = util::Json::array();
  for (const auto& s : items) j.push_back(s);
  return j;
}

template <class T>
util::Json records_json(const std::vector<T>& items) {
  util::Json j = util::Json::array();
  for (const auto& r : items) j.push_back(to_json(r));
  return j;
}

// Both branches are wrapped as `util::Json` because the conditional needs one common type, which a
// bare `nullptr` would not give.
template <class T>
util::Json optional_json(const std::optional<T>& v) {
  return v ? util::Json(to_json(*v)) : util::Json(nullptr);
}

// The target is written out in full wherever it is referred to, so records sharing one target each
// carry their own copy.
util::Json target_ref_json(const std::shared_ptr<Target>& t) { return t ? to_json(*t) : util::Json(nullptr); }

// A cache value the oracles stored, written when its type is one JSON can carry.
util::Json any_json(const std::any& v) {
  // The pointer form of `any_cast` gives null on a mismatch instead of throwing, and it matches
  // the exact type without conversions: an `int` 3 is written as 3, but a `std::size_t` 3 falls
  // through to null.
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* j = std::any_cast<util::Json>(&v)) return *j;
  if (const auto* b = std::any_cast<bool>(&v)) return *b;
  if (const auto* i = std::any_cast<int>(&v)) return *i;
  if (const auto* l = std::any_cast<long long>(&v)) return *l;
  if (const auto* d = std::any_cast<double>(&v)) return *d;
  return nullptr;
}

}  // namespace

// A missing key and an empty list look alike to the caller. The static empty vector makes the
// returned reference valid for a missing key; otherwise it refers into `target.build` and lives
// only as long as that entry.
const std::vector<std::string>& build_list(const Target& target, const std::string& key) {
  static const std::vector<std::string> empty;
  auto it = target.build.find(key);
  return it == target.build.end() ? empty : it->second;
}

// Going through `operator[]` keeps keys unique: {a:1, b:2, a:3} gives a=3, b=2, with the first
// position and the last value.
Objectives::Objectives(std::initializer_list<value_type> items) {
  for (const auto& [k, v] : items) (*this)[k] = v;
}

// A missing key is appended with 0.0, so even reading through this operator changes the object;
// `get` looks without inserting.
double& Objectives::operator[](std::string_view key) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == key; });
  if (it != items_.end()) return it->second;
  return items_.emplace_back(std::string(key), 0.0).second;
}

std::optional<double> Objectives::get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return std::nullopt;
}

// The fallback stands in only for an absent key: a stored 0.0 is returned as 0.0 even when the
// fallback is 5.
double Objectives::get_or(std::string_view key, double fallback) const { return get(key).value_or(fallback); }

util::Json to_json(const Target& r) {
  util::Json build = util::Json::object();
  for (const auto& [k, v] : r.build) build[k] = list_json(v);
  return {{"file", r.file},         {"symbol", r.symbol}, {"line", r.line},
          {"language", r.language}, {"build", build},     {"verify_mode", r.verify_mode}};
}

util::Json to_json(const Fact& r) { return {{"kind", r.kind}, {"detail", r.detail}}; }

util::Json to_json(const Profile& r) {
  return {{"self_pct", r.self_pct}, {"calls", r.calls}, {"extra", r.extra}};
}

util::Json to_json(const Skip& r) {
  util::Json j = {{"func", r.func}, {"reason", r.reason}, {"stage", r.stage}};
  // An unset line drops the key here, unlike in a verdict, where it is written as null.
  if (r.line > 0) j["line"] = r.line;
  return j;
}

util::Json to_json(const Evidence& r) {
  return {{"target", target_ref_json(r.target)}, {"source", r.source},
          {"facts", records_json(r.facts)},      {"profile", optional_json(r.profile)},
          {"hotspot_rank", r.hotspot_rank},      {"skips", records_json(r.skips)},
          {"func_source", r.func_source}};
}

util::Json to_json(const Contract& r) {
  return {{"precondition", list_json(r.precondition)}, {"postcondition", r.postcondition}};
}

util::Json to_json(const Candidate& r) {
  util::Json transform = nullptr;
  // A transform without a name is written in its text form, such as "<Transform>", and a candidate
  // without a transform as null. The transform's code is not included, so the candidate cannot be
  // rebuilt from this JSON.
  if (r.transform) {
    auto name = r.transform->name();
    transform = name ? *name : r.transform->text_form();
  }
  return {{"transform", transform}, {"contract", to_json(r.contract)}, {"rationale", r.rationale}};
}

util::Json to_json(const Variant& r) {
  return {{"target", target_ref_json(r.target)}, {"patch", r.patch}, {"source_after", r.source_after}};
}

util::Json to_json(const Witness& r) {
  util::Json j = {
      {"build_ok", r.build_ok},
      {"inputs_run", r.inputs_run},
      {"first_divergence", r.first_divergence ? util::Json(*r.first_divergence) : util::Json(nullptr)},
      {"build_error", r.build_error},
      {"sanitizer", r.sanitizer}};
  // Documents without dropped inputs keep their shape.
  if (r.inputs_dropped > 0 || !r.note.empty()) {
    // The two keys go together: a note with zero dropped inputs still writes `inputs_dropped` as
    // 0.
    j["inputs_dropped"] = r.inputs_dropped;
    j["note"] = r.note;
  }
  return j;
}

util::Json to_json(const CorrectnessVerdict& r) {
  return {{"rung", r.rung}, {"passed", r.passed}, {"witness", to_json(r.witness)}};
}

util::Json to_json(const Objectives& r) {
  util::Json j = util::Json::object();
  for (const auto& [k, v] : r) j[k] = v;
  return j;
}

util::Json to_json(const PerfVerdict& r) {
  return {{"vector", to_json(r.vector)},
          {"pareto_pass", r.pareto_pass},
          {"samples", r.samples},
          {"reason", r.reason}};
}

// Correctness and performance are null for a candidate the pool rejects before the gate, for
// instance on a failed precondition.
util::Json to_json(const Verdict& r) {
  util::Json j = {{"accepted", r.accepted},
                  {"candidate", optional_json(r.candidate)},
                  {"correctness", optional_json(r.correctness)},
                  {"performance", optional_json(r.performance)},
                  {"reason", r.reason},
                  {"diff", r.diff},
                  {"udiff", r.udiff},
                  {"applied", r.applied},
                  {"tests_confirmed", r.tests_confirmed},
                  {"via", r.via},
                  {"metamorphic", r.metamorphic},
                  {"cached", r.cached},
                  {"baseline", r.baseline}};
  // Only refusals carry it, so every other verdict keeps the shape readers know.
  if (!r.detail.empty()) j["detail"] = r.detail;
  if (!r.tests_detail.empty()) j["tests_detail"] = r.tests_detail;
  if (!r.model_note.empty()) j["model_note"] = r.model_note;
  // The function name decides for all three keys: without it, a file or line that is set is not
  // written either.
  if (!r.function.empty()) {
    j["file"] = r.file;
    j["function"] = r.function;
    j["line"] = r.line > 0 ? util::Json(r.line) : util::Json(nullptr);
  }
  return j;
}

// The candidate can appear twice, here and inside the verdict; the pool fills both with the same
// one.
util::Json to_json(const Episode& r) {
  return {{"evidence", to_json(r.evidence)},
          {"candidate", optional_json(r.candidate)},
          {"verdict", to_json(r.verdict)}};
}

util::Json to_json(const Priors& r) {
  return {{"accepted_transforms", list_json(r.accepted_transforms)},
          {"rejected_transforms", list_json(r.rejected_transforms)}};
}

util::Json to_json(const VerifyCtx& r) {
  util::Json cache = util::Json::object();
  // A cached value of an unsupported type keeps its key with null, so the entry stays visible
  // though its content does not.
  for (const auto& [k, v] : r.cache) cache[k] = any_json(v);
  return {{"workdir", r.workdir},
          {"cache", cache},
          {"extra_cflags", list_json(r.extra_cflags)},
          {"link_inputs", list_json(r.link_inputs)},
          {"opt_flags", list_json(r.opt_flags)}};
}

}  // namespace quorvane::engine
