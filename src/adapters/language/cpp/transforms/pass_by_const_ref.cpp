#include "adapters/language/cpp/transforms/pass_by_const_ref.hpp"

#include <algorithm>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"

namespace quorvane::adapters::cpp::transforms {
namespace {

// Another parameter can write through to the caller's objects; an analysis that fails counts as "yes".
bool writes_through_params(const std::string& source, const std::string& func) {
  try {
    std::shared_ptr<analysis::Facade> f = analysis::facade();
    if (!f->written_params(source, func).empty()) return true;
    std::optional<analysis::Signature> sig = f->signature(source, func);
    if (!sig) return true;
    return std::any_of(sig->params.begin(), sig->params.end(), [](const std::string& t) {
      return t.find('*') != std::string::npos && t.rfind("const", 0) != 0;
    });
  } catch (const std::exception&) {
    return true;
  }
}

std::string param_name(const ByValSite& site) {
  std::size_t at = site.new_text.rfind("& ");
  return at == std::string::npos ? std::string() : site.new_text.substr(at + 2);
}

bool moving_call(const Token& t) {
  static constexpr std::string_view WORDS[] = {"move", "forward", "swap", "exchange", "iter_swap", "const_cast"};
  return t.kind == TokKind::ident && std::find(std::begin(WORDS), std::end(WORDS), t.text) != std::end(WORDS);
}

// The body writes `name`, moves from it or hands it to a swap.
bool modified(const std::vector<Token>& toks, const std::string& name) {
  for (std::size_t i : plain_uses(toks, name)) {
    if (i > 0 && (is_punct(toks[i - 1], "++") || is_punct(toks[i - 1], "--"))) return true;
    // Follow the postfix chain (`p.x`, `p->y`, `p[i]`, `p.f()`) to what is done with its value.
    std::size_t j = i + 1;
    while (j < toks.size()) {
      if ((is_punct(toks[j], ".") || is_punct(toks[j], "->")) && j + 1 < toks.size()) {
        j += 2;
      } else if (is_punct(toks[j], "[") || is_punct(toks[j], "(")) {
        j = matching_close(toks, j) + 1;
      } else {
        break;
      }
    }
    if (j < toks.size() && (is_assignment(toks[j]) || is_punct(toks[j], "++") || is_punct(toks[j], "--")))
      return true;
  }
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (!moving_call(toks[i])) continue;
    std::size_t open = i + 1;
    if (is_punct(toks[open], "<")) {  // std::forward<T>(p), const_cast<T&>(p)
      while (open < toks.size() && !is_punct(toks[open], "(")) ++open;
    }
    if (open >= toks.size() || !is_punct(toks[open], "(")) continue;
    std::size_t close = matching_close(toks, open);
    for (std::size_t k = open + 1; k < close && k < toks.size(); ++k)
      if (is_ident(toks[k], name)) return true;
  }
  return false;
}

}  // namespace

bool safe_as_const_ref(const std::string& source, const ByValSite& site) {
  std::string name = param_name(site);
  if (name.empty()) return false;
  std::optional<Span> span = detect_func_span(source, site.func);
  if (!span || site.start < span->first || site.end > span->second) return false;
  if (modified(lex(source, site.end, span->second), name)) return false;
  if (detect_side_effect_reason(source, site.func)) return false;
  return !writes_through_params(source, site.func);
}

engine::Contract PassByConstRef::contract() const {
  return engine::Contract{.precondition = {"the parameter is not modified in the function body",
                                           "the argument is not aliased and re-read after a mutation through it"},
                          .postcondition = "output-equivalent"};
}

std::optional<ByValSite> PassByConstRef::site(const std::string& source) const {
  // The first parameter, in the scoped function or in the file, that can safely become a reference.
  std::optional<std::string> f = scope();
  for (const ByValSite& s : detect_byval_params(source))
    if ((!f || s.func == *f) && safe_as_const_ref(source, s)) return s;
  return std::nullopt;
}

std::vector<std::string> PassByConstRef::candidates(const std::string& source) const {
  std::vector<std::string> out;
  for (const ByValSite& s : detect_byval_params(source))
    if (safe_as_const_ref(source, s)) out.push_back(s.func);
  return out;
}

bool PassByConstRef::matches(const std::string& source) const { return site(source).has_value(); }

RewriteResult PassByConstRef::rewrite(const std::string& source) const {
  std::optional<ByValSite> s = site(source);
  if (!s) return std::nullopt;
  return std::make_pair(splice(source, s->start, s->end, s->new_text),
                        patch_header(s->func) + "-    " + s->old_text + "\n+    " + s->new_text + "\n");
}

}  // namespace quorvane::adapters::cpp::transforms
