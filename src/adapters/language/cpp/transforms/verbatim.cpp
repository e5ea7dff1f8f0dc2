#include "adapters/language/cpp/transforms/verbatim.hpp"

#include <algorithm>

#include "adapters/language/cpp/analysis/reply_subset.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/pass_by_const_ref.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp::transforms {

namespace {

// A backslash that ends a line, white space between them included (the compilers splice those too), or the
// text; and the nine trigraphs. Either makes the compiler read other tokens than a reader of the text sees.
std::optional<std::string> splice_or_trigraph(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\\') {
      std::size_t j = code.find_first_not_of(" \t\v\f\r", i + 1);
      if (j == std::string_view::npos || code[j] == '\n')
        return "the rewrite contains a line splice (backslash-newline)";
    } else if (code[i] == '?' && i + 2 < code.size() && code[i + 1] == '?' &&
               std::string_view("=/'()!<>-").find(code[i + 2]) != std::string_view::npos) {
      return "the rewrite contains a trigraph ('" + std::string(code.substr(i, 3)) + "')";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> forbidden_construct(std::string_view code) {
  if (auto why = splice_or_trigraph(code)) return why;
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

VerbatimRewrite::Attempt VerbatimRewrite::attempt(const std::string& source) const {
  std::optional<std::string> f = scope();
  if (!f) return {std::nullopt, "splice failed: no function named"};
  std::optional<Span> span = detect_func_span(source, *f, parse_flags());
  if (!span) return {std::nullopt, "splice failed: no definition of '" + *f + "'"};
  if (new_.empty()) return {std::nullopt, "splice failed: empty code"};
  std::string text = splice(source, span->first, span->second, new_);
  if (text == source) return {std::nullopt, "splice failed: the code changes nothing"};
  if (auto construct = forbidden_construct(new_)) return {std::nullopt, *construct};
  // Exactly one definition of the function, standing where the code was put, and nothing else new.
  std::optional<Span> after = detect_func_span(text, *f, parse_flags());
  if (!after || after->first != span->first || after->second != span->first + new_.size())
    return {std::nullopt, "splice failed: the code is not one definition of '" + *f + "'"};
  const std::vector<std::string> before_funcs = detect_all_functions(source, parse_flags());
  const std::vector<std::string> after_funcs = detect_all_functions(text, parse_flags());
  if (after_funcs != before_funcs) {
    for (const auto& g : after_funcs)
      if (std::find(before_funcs.begin(), before_funcs.end(), g) == before_funcs.end())
        return {std::nullopt, "a new function '" + g + "'"};
    return {std::nullopt, "a new function"};
  }
  // The subset is read from libclang's parse of both texts; when it cannot be read, nothing is proven. A
  // replayed rewrite of the rule that takes a parameter by const reference changes the signature on
  // purpose, under that rule's own check of the other declarations.
  const bool by_ref_replay = name() == std::string(PassByConstRef::NAME);
  if (by_ref_replay)
    if (auto why = declared_elsewhere(source, *f, parse_flags())) return {std::nullopt, *why};
  try {
    if (auto why = analysis::reply_subset_refusal(
            source, text, *f, parse_flags(),
            by_ref_replay ? analysis::SignatureChange::allowed : analysis::SignatureChange::refused))
      return {std::nullopt, *why};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("the rewrite could not be checked: ") + e.what()};
  }
  if (!detect_side_effect_reason(source, *f, parse_flags())) {
    if (auto effect = detect_side_effect_reason(text, *f, parse_flags()))
      return {std::nullopt, "side effect: " + *effect};
  }
  std::string patch = patch_header(*f) + "- <original function>\n+ <model rewrite (" +
                      std::to_string(util::char_count(new_)) + " chars)>\n";
  return {std::make_pair(std::move(text), std::move(patch)), {}};
}

RewriteResult VerbatimRewrite::rewrite(const std::string& source) const { return attempt(source).result; }

std::optional<std::string> VerbatimRewrite::refusal(const std::string& source) const {
  Attempt a = attempt(source);
  if (a.result) return std::nullopt;
  return std::move(a.refusal);
}

}  // namespace quorvane::adapters::cpp::transforms
