/*
 * Gives the rules their defaults: scoping by copy, the legality question and the wording of
 * refusals. Both precondition methods ask `matches` about the evidence's source, so the yes-or-no
 * answer and its reason stay in step. A rule that leaves `candidates` or `refusals` alone reports
 * an empty list there.
 */
#include "adapters/language/cpp/transforms/base.hpp"

#include "engine/words.hpp"

namespace quorvane::adapters::cpp::transforms {

std::shared_ptr<Transform> Transform::bind(std::optional<std::string> func,
                                           analysis::ParseFlags flags) const {
  // The clone keeps the concrete class, so calls on the copy still reach the rule's own overrides.
  // Both fields are replaced: binding without flags drops those the object had.
  std::shared_ptr<Transform> copy = clone();
  copy->target_func_ = std::move(func);
  copy->parse_flags_ = std::move(flags);
  return copy;
}

std::vector<std::string> Transform::candidates(const std::string& /*source*/) const { return {}; }

bool Transform::check_precondition(const engine::Evidence& ev) const { return matches(ev.source); }

std::optional<std::string> Transform::precondition_refusal(const engine::Evidence& ev) const {
  if (matches(ev.source)) return std::nullopt;
  return mismatch(ev.source);
}

std::string Transform::mismatch(const std::string& /*source*/) const { return no_site(); }

std::string Transform::no_site() const {
  std::optional<std::string> f = scope();
  return "no site of " + name().value_or("?") + (f ? " in '" + *f + "'" : std::string(" in the file"));
}

std::vector<engine::Skip> Transform::refusals(const std::string& /*source*/) const { return {}; }

std::optional<std::string> Transform::scope() const {
  // An empty name becomes none, so that `first_site` searches the whole file instead of a function
  // with no name.
  if (target_func_ && !target_func_->empty()) return target_func_;
  return std::nullopt;
}

engine::Skip alias_refusal(std::string func, std::string_view container) {
  return engine::Skip{.func = std::move(func),
                      .reason = std::string(container) +
                                " is named through an alias or typedef; a rule rewrite changes only a type "
                                "written in the declaration itself",
                      .stage = std::string(engine::words::stage::PARSE)};
}

std::string patch_header(const std::optional<std::string>& func) {
  return "@@ " + func.value_or("?") + "() @@\n";
}

}  // namespace quorvane::adapters::cpp::transforms
