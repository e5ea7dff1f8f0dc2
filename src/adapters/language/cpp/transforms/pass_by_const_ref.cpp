/*
 * Decides whether a by-value parameter can become a const reference, and rewrites the signature
 * when it can. const_ref_refusal() is the centre: it runs a chain of checks, from a quick token
 * scan to parse-based analysis, and returns the first reason found, or none. legal(),
 * illegal_because() and safe_as_const_ref() all rest on that answer, so the verdict and its
 * message cannot drift apart. site() picks the first legal parameter, rewrite() then converts the
 * legal ones of that function together, and refusals() reports functions held back by another
 * declaration.
 */
#include "adapters/language/cpp/transforms/pass_by_const_ref.hpp"

#include <algorithm>
#include <set>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/redeclarations.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"
#include "engine/words.hpp"
#include "util/paths.hpp"

namespace quorvane::adapters::cpp::transforms {
namespace {

// Another parameter can write through to the caller's objects; an analysis that fails counts as "yes".
bool writes_through_params(const std::string& source, const std::string& func,
                           const analysis::ParseFlags& flags) {
  try {
    std::optional<analysis::FunctionFacts> facts = analysis::facade()->function_facts(source, func, flags);
    if (!facts) return true;
    if (!facts->written.empty()) return true;
    // A textual test on the parameter types: one with a `*` counts as writable unless it begins
    // with `const`. So `int*` says yes and `const int*` says no, while `int const*` also says yes,
    // which only costs a missed rewrite.
    const std::vector<std::string>& params = facts->signature.params;
    return std::any_of(params.begin(), params.end(), [](const std::string& t) {
      return t.find('*') != std::string::npos && t.rfind("const", 0) != 0;
    });
  } catch (const std::exception&) {
    return true;
  }
}

// How the body changes the parameter, read from the parse; a parse that fails says so.
std::optional<std::string> changed_in_parse(const std::string& source, const std::string& func,
                                            const std::string& name, const analysis::ParseFlags& flags) {
  try {
    return analysis::facade()->param_change_reason(source, func, name, flags);
  } catch (const std::exception& e) {
    // Phrased as a predicate because const_ref_refusal() puts the function's name in front of it.
    // A failed parse thus becomes a refusal, not a silent pass.
    return "may change '" + name + "' (the parse failed: " + std::string(e.what()) + ")";
  }
}

// Takes the name from the replacement text: `const Big& b` has its last `& ` at offset 9, so the
// name starts at 11 and is `b`. The search runs from the right because the type may hold an
// earlier `& `. The result is empty when the name is missing, which const_ref_refusal() turns into
// a refusal.
std::string param_name(const ByValSite& site) {
  std::size_t at = site.new_text.rfind("& ");
  return at == std::string::npos ? std::string() : site.new_text.substr(at + 2);
}

// Compares the bare identifier, so `std::move` and an unqualified `move` both match. Whether a
// call follows is checked in modified().
bool moving_call(const Token& t) {
  static constexpr std::string_view WORDS[] = {"move",     "forward",   "swap",
                                               "exchange", "iter_swap", "const_cast"};
  return t.kind == TokKind::ident && std::find(std::begin(WORDS), std::end(WORDS), t.text) != std::end(WORDS);
}

// The body writes `name`, moves from it or hands it to a swap.
bool modified(const std::vector<Token>& toks, const std::string& name) {
  // First pass, direct writes. For `p.items[0].n += 1` the walk steps over `.items`, `[0]` and
  // `.n`, stops at `+=` and reports a write. For `p.f();` it stops at `;` and reports nothing, so
  // a member call that changes the object is left to changed_in_parse().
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
  // Second pass, hand-offs. The name counts at any depth between the parentheses, so
  // `std::move(v[p.i])` is also taken as a change to `p`; the scan prefers a needless refusal to a
  // missed move.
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

std::optional<std::string> declared_elsewhere(const std::string& source, const std::string& func,
                                              const analysis::ParseFlags& flags) {
  // A failure to read the declarations is returned as a reason too: without knowing who else
  // declares the function, its signature must stay.
  try {
    if (std::optional<std::string> at = analysis::other_declaration(source, func, flags))
      return "'" + func + "' is also declared at " + *at +
             " with the old signature: a unit compiled against it would no longer link";
  } catch (const std::exception& e) {
    return "the declarations of '" + func + "' could not be read (" + std::string(e.what()) + ")";
  }
  return std::nullopt;
}

// The order of the checks matters beyond speed: refusals() compares the result with
// declared_elsewhere(), and a match there means the name, span, modification and side-effect
// checks before it found nothing.
std::optional<std::string> const_ref_refusal(const std::string& source, const ByValSite& site,
                                             const analysis::ParseFlags& flags) {
  std::string name = param_name(site);
  if (name.empty()) return "the parameter of '" + site.func + "' has no name";
  std::optional<Span> span = detect_func_span(source, site.func, flags);
  if (!span || site.start < span->first || site.end > span->second)
    return "the parameter lies outside the definition of '" + site.func + "'";
  // Lexing starts at the parameter's end, so its own declaration is not scanned, but the later
  // parameters and the body are.
  if (modified(lex(source, site.end, span->second), name))
    return "'" + site.func + "' writes or moves from '" + name + "'";
  if (std::optional<std::string> how = changed_in_parse(source, site.func, name, flags))
    return "'" + site.func + "' " + *how;
  if (std::optional<std::string> effect = detect_side_effect_reason(source, site.func, flags))
    return "the original " + *effect;
  if (std::optional<std::string> elsewhere = declared_elsewhere(source, site.func, flags)) return elsewhere;
  if (writes_through_params(source, site.func, flags))
    return "'" + site.func + "' has another parameter it can write through, which may alias '" + name + "'";
  return std::nullopt;
}

bool safe_as_const_ref(const std::string& source, const ByValSite& site, const analysis::ParseFlags& flags) {
  return !const_ref_refusal(source, site, flags);
}

engine::Contract PassByConstRef::contract() const {
  return engine::Contract{
      .precondition = {"the parameter is not modified in the function body",
                       "the argument is not aliased and re-read after a mutation through it"},
      .postcondition = "output-equivalent"};
}

std::vector<ByValSite> PassByConstRef::all_sites(const std::string& source) const {
  return detect_byval_params(source, parse_flags());
}

bool PassByConstRef::legal(const std::string& source, const ByValSite& site) const {
  return safe_as_const_ref(source, site, parse_flags());
}

std::string PassByConstRef::illegal_because(const std::string& source, const ByValSite& site) const {
  return const_ref_refusal(source, site, parse_flags())
      .value_or("the parameter may not become a const reference");
}

std::vector<engine::Skip> PassByConstRef::refusals(const std::string& source) const {
  std::vector<engine::Skip> out;
  const std::optional<std::string> f = scope();
  std::set<std::string> legal_funcs, said;
  const std::vector<ByValSite> sites = all_sites(source);
  // Collected before any reporting: a function with at least one legal parameter can still be
  // rewritten, so it gets no skip for its other parameters.
  for (const ByValSite& s : sites)
    if (legal(source, s)) legal_funcs.insert(s.func);
  for (const ByValSite& s : sites) {
    // `said` keeps the report to one skip per function, however many of its parameters are held
    // back.
    if ((f && s.func != *f) || legal_funcs.count(s.func) || said.count(s.func)) continue;
    // Only where the declaration is all that stands in the way.
    const std::optional<std::string> refusal = const_ref_refusal(source, s, parse_flags());
    const std::optional<std::string> elsewhere = declared_elsewhere(source, s.func, parse_flags());
    if (!refusal || refusal != elsewhere) continue;
    std::optional<std::string> at;
    try {
      at = analysis::other_declaration(source, s.func, parse_flags());
    } catch (const std::exception&) {
      continue;  // the declarations could not be read: the site stays refused as it was
    }
    if (!at) continue;
    // The location ends in `:line`, and splitting at the last colon keeps a path that itself
    // contains colons whole.
    std::string file = at->substr(0, at->rfind(':'));
    // Named from the current folder when it lies below it, as the user would type it.
    if (const std::string rel = util::relpath(file, util::current_dir());
        file.starts_with('/') && !rel.starts_with(".."))
      file = rel;
    said.insert(s.func);
    out.push_back(
        engine::Skip{.func = s.func,
                     .reason = file == analysis::IN_FILE
                                   ? "declared again at line " + at->substr(at->rfind(':') + 1) +
                                         " of the file; the signature change needs that declaration too"
                                   : "declared in " + file + "; the signature change needs the header too",
                     .stage = std::string(engine::words::stage::HARNESS)});
  }
  return out;
}

// Returns the first legal site in the order of all_sites(), limited to the scoped function when a
// scope is set.
std::optional<ByValSite> PassByConstRef::site(const std::string& source) const {
  std::optional<std::string> f = scope();
  for (ByValSite& s : all_sites(source))
    if ((!f || s.func == *f) && legal(source, s)) return std::move(s);
  return std::nullopt;
}

RewriteResult PassByConstRef::rewrite(const std::string& source) const {
  std::optional<ByValSite> first = site(source);
  if (!first) return std::nullopt;
  // Every parameter of that function that may become a const reference does, as a person would change
  // them: one at a time would leave the second copy for no reason.
  std::vector<ByValSite> taken;
  // Legality is judged against the unedited source for each parameter, before any splice, so the
  // stored offsets and the analysed text agree.
  for (ByValSite& s : all_sites(source))
    if (s.func == first->func && legal(source, s)) taken.push_back(std::move(s));
  std::sort(taken.begin(), taken.end(),
            [](const ByValSite& a, const ByValSite& b) { return a.start < b.start; });
  std::string text = source;
  std::string removed, added;
  // Spliced from the last parameter to the first: the replacement may differ in length from the
  // old text, and editing at offset 10 first would move a parameter recorded at offset 30. This
  // relies on the ascending sort above, which also puts the patch lines in signature order.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it)
    text = splice(text, it->start, it->end, it->new_text);
  for (const ByValSite& s : taken) {
    removed += "-    " + s.old_text + "\n";
    added += "+    " + s.new_text + "\n";
  }
  return std::make_pair(std::move(text), patch_header(first->func) + removed + added);
}

}  // namespace quorvane::adapters::cpp::transforms
