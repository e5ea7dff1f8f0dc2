#include "adapters/language/cpp/transforms/verbatim.hpp"

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp::transforms {

std::optional<std::string> forbidden_construct(std::string_view code) {
  for (const Token& t : lex(code)) {
    bool hash = is_punct(t, "#") || is_punct(t, "%:") || is_punct(t, "%:%:") || is_punct(t, "##");
    if (hash && t.line_start) return "preprocessor directive";
    if (is_ident(t, "asm") || is_ident(t, "__asm") || is_ident(t, "__asm__")) return "inline assembly";
    if (is_ident(t, "_Pragma") || is_ident(t, "__pragma")) return "_Pragma";
  }
  return std::nullopt;
}

VerbatimRewrite::VerbatimRewrite(std::string func, std::string_view new_code, analysis::ParseFlags flags)
    : TransformOf(NAME), new_(util::strip(new_code)) {
  set_target_func(std::move(func));
  use_parse_flags(std::move(flags));
}

engine::Contract VerbatimRewrite::contract() const {
  return engine::Contract{.precondition = {"a model rewrite — its legality is proven by the gate"},
                          .postcondition = "output-equivalent"};
}

std::vector<std::string> VerbatimRewrite::candidates(const std::string& /*source*/) const {
  if (auto f = scope()) return {*f};
  return {};
}

bool VerbatimRewrite::matches(const std::string& source) const {
  std::optional<std::string> f = scope();
  return f && detect_func_span(source, *f, parse_flags()).has_value();
}

RewriteResult VerbatimRewrite::rewrite(const std::string& source) const {
  std::optional<std::string> f = scope();
  if (!f) return std::nullopt;
  std::optional<Span> span = detect_func_span(source, *f, parse_flags());
  if (!span || new_.empty()) return std::nullopt;
  std::string text = splice(source, span->first, span->second, new_);
  if (text == source) return std::nullopt;
  if (forbidden_construct(new_)) return std::nullopt;
  // Exactly one definition of the function, standing where the code was put, and nothing else new.
  std::optional<Span> after = detect_func_span(text, *f, parse_flags());
  if (!after || after->first != span->first || after->second != span->first + new_.size())
    return std::nullopt;
  if (detect_all_functions(text, parse_flags()) != detect_all_functions(source, parse_flags()))
    return std::nullopt;
  if (!detect_side_effect_reason(source, *f, parse_flags()) &&
      detect_side_effect_reason(text, *f, parse_flags()))
    return std::nullopt;
  std::string patch = patch_header(*f) + "- <original function>\n+ <model rewrite (" +
                      std::to_string(util::char_count(new_)) + " chars)>\n";
  return std::make_pair(std::move(text), std::move(patch));
}

}  // namespace quorvane::adapters::cpp::transforms
