#include "adapters/language/cpp/transforms/reserve.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::transforms {
namespace {

constexpr std::string_view LOOP_INVARIANT = "loop trip count is loop-invariant (computable before the loop)";

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool cast_keyword(const Token& t) {
  return t.kind == TokKind::ident &&
         one_of(t.text, {"static_cast", "const_cast", "reinterpret_cast", "dynamic_cast"});
}

// Type names a functional cast `T(x)` may use.
bool scalar_type(std::string_view w) {
  return one_of(w, {"int",     "long",    "short",    "unsigned",  "signed",   "char",     "bool",
                    "float",   "double",  "size_t",   "ptrdiff_t", "int8_t",   "int16_t",  "int32_t",
                    "int64_t", "uint8_t", "uint16_t", "uint32_t",  "uint64_t", "intptr_t", "uintptr_t"});
}

// A bound spelled as one integer literal is known here: it needs no guard against a negative count.
bool literal_bound(std::string_view bound) {
  const std::vector<Token> toks = lex(bound);
  return toks.size() == 1 && toks[0].kind == TokKind::number &&
         toks[0].text.find_first_of(".eEpP") == std::string_view::npos;
}

// Words of a type whose values are never negative.
bool unsigned_type_word(std::string_view w) {
  return one_of(w, {"unsigned", "size_t", "size_type", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
                    "uintptr_t", "uintmax_t"});
}

// A bound that cannot be negative: a literal, a container's size or length, sizeof, or a name whose last
// declaration before `at` gives it an unsigned type. Anything else may be negative, and reserve() would take
// a negative count as a huge one.
bool never_negative(const std::string& source, std::size_t at, std::string_view bound) {
  if (literal_bound(bound)) return true;
  const std::vector<Token> toks = lex(bound);
  if (toks.empty()) return false;
  // `x.size()`, `x->length()`, `sizeof(...)`
  if (toks.size() >= 4 && is_punct(toks[toks.size() - 1], ")") && is_punct(toks[toks.size() - 2], "(") &&
      (is_ident(toks[toks.size() - 3], "size") || is_ident(toks[toks.size() - 3], "length")) &&
      (is_punct(toks[toks.size() - 4], ".") || is_punct(toks[toks.size() - 4], "->")))
    return true;
  if (is_ident(toks[0], "sizeof") && is_punct(toks.back(), ")")) return true;
  if (toks.size() != 1 || toks[0].kind != TokKind::ident) return false;
  const std::vector<Token> before = lex(std::string_view(source).substr(0, std::min(at, source.size())));
  for (std::size_t i = before.size(); i-- > 1;) {
    if (!is_ident(before[i], toks[0].text)) continue;
    // A declaration spells a type word right before the name (after `const` or `std::` at most).
    const Token& prev = before[i - 1];
    if (prev.kind != TokKind::ident || one_of(prev.text, {"return", "case", "goto"})) continue;
    return unsigned_type_word(prev.text) || (i >= 2 && unsigned_type_word(before[i - 2].text));
  }
  return false;
}

// Whether `bound` must be parenthesized before "> 0": it holds an operator that binds no tighter than `>`.
bool needs_parens(std::string_view bound) {
  int depth = 0;
  for (const Token& t : lex(bound)) {
    if (t.kind != TokKind::punct) continue;
    if (t.text == "(" || t.text == "[") ++depth;
    if (t.text == ")" || t.text == "]") --depth;
    if (depth == 0 && one_of(t.text, {"<", ">", "<=", ">=", "==", "!=", "<=>", "&", "^", "|", "&&", "||", "?",
                                      ":", ",", ">>", "<<"}))
      return true;
    if (depth == 0 && is_assignment(t)) return true;
  }
  return false;
}

std::string reservation(const std::string& source, const GrowthSite& site) {
  const std::string bound(util::strip(*site.bound));
  const std::string plain = site.var + ".reserve(" + bound + ");";
  if (never_negative(source, site.insert_at, bound)) return plain;
  return "if (" + (needs_parens(bound) ? "(" + bound + ")" : bound) + " > 0) " + plain;
}

// Only white space, or white space and one comment closed on the line, with no line continuation.
bool blank_or_comment(std::string_view rest) {
  if (!rest.empty() && rest.back() == '\\') return false;
  rest = util::lstrip(rest);
  if (rest.empty() || rest.substr(0, 2) == "//") return true;
  if (rest.substr(0, 2) != "/*") return false;
  auto close = rest.find("*/", 2);
  return close != std::string_view::npos && util::strip(rest.substr(close + 2)).empty();
}

// The start of the line that holds `at`.
std::size_t line_start_of(const std::string& source, std::size_t at) {
  if (at == 0) return 0;
  const std::size_t lf = source.rfind('\n', at - 1);
  return lf == std::string::npos ? 0 : lf + 1;
}

// The reservation as its own line after the declaration's whole line (any trailing comment stays where it
// is), indented like the line the declaration starts on (one spread over lines indents its continuation
// deeper); just after the ';' when more code follows on the line.
Insertion statement_insertion(const std::string& source, std::size_t at, const std::string& stmt) {
  std::size_t line_end = source.find('\n', at);
  if (line_end == std::string::npos) line_end = source.size();
  if (!blank_or_comment(std::string_view(source).substr(at, line_end - at))) return {at, " " + stmt};
  // The statement begins after the previous statement's end or the block's opening.
  std::size_t begin = at >= 2 ? source.find_last_of(";{}", at - 2) : std::string::npos;
  begin = begin == std::string::npos ? 0 : begin + 1;
  begin = source.find_first_not_of(" \t\r\n", begin);
  if (begin == std::string::npos || begin >= at) begin = at > 0 ? at - 1 : 0;
  const std::size_t line_start = line_start_of(source, begin);
  std::size_t indent_end = source.find_first_not_of(" \t", line_start);
  if (indent_end == std::string::npos || indent_end > line_end) indent_end = line_end;
  std::string indent = source.substr(line_start, indent_end - line_start);
  return {line_end, "\n" + indent + stmt};
}

}  // namespace

bool side_effect_free_bound(std::string_view bound) {
  std::vector<Token> toks = lex(bound);
  if (toks.empty()) return false;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    const Token* next = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
    const Token* prev = i > 0 ? &toks[i - 1] : nullptr;
    if (t.kind == TokKind::ident) {
      if (one_of(t.text, {"new", "delete", "throw", "co_await", "co_yield", "operator", "asm"})) return false;
      if (next && is_punct(*next, "(")) {
        bool member_count = one_of(t.text, {"size", "length"}) && prev &&
                            (is_punct(*prev, ".") || is_punct(*prev, "->")) && i + 2 < toks.size() &&
                            is_punct(toks[i + 2], ")");
        bool functional_cast = scalar_type(t.text) || one_of(t.text, {"sizeof", "alignof"});
        if (!member_count && !functional_cast) return false;
      }
      continue;
    }
    if (t.kind != TokKind::punct) continue;
    if (one_of(t.text,
               {"++", "--", "&&", "||", "?", ",", "[", "]", "<:", ":>", "{", "}", ";", "->*", ".*"}) ||
        is_assignment(t))
      return false;
    if (t.text == "(" && prev) {
      if (is_punct(*prev, ")") || is_punct(*prev, "]")) return false;  // a call of a call's result
      if (is_punct(*prev, ">")) {
        // `f<T>(x)` is a call; only the four casts may put a template argument list before a parenthesis.
        int depth = 0;
        std::size_t j = i - 1;
        for (;; --j) {
          if (is_punct(toks[j], ">")) ++depth;
          if (is_punct(toks[j], ">>")) depth += 2;
          if (is_punct(toks[j], "<") && --depth == 0) break;
          if (j == 0) return false;
        }
        if (j == 0 || !cast_keyword(toks[j - 1])) return false;
      }
    }
  }
  return true;
}

bool bound_visible_at(const std::string& source, std::size_t at, std::string_view bound) {
  std::set<std::string> spelled;
  for (const Token& t : lex(std::string_view(source).substr(0, std::min(at, source.size()))))
    if (t.kind == TokKind::ident) spelled.insert(std::string(t.text));
  const std::vector<Token> toks = lex(bound);
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind != TokKind::ident) continue;
    // A member is named through what precedes it; keywords and type names need no declaration.
    if (i > 0 && (is_punct(toks[i - 1], ".") || is_punct(toks[i - 1], "->") || is_punct(toks[i - 1], "::")))
      continue;
    if (cast_keyword(t) || scalar_type(t.text) ||
        one_of(t.text, {"sizeof", "alignof", "std", "true", "false"}))
      continue;
    if (spelled.count(std::string(t.text)) == 0) return false;
  }
  return true;
}

bool ReserveBase::legal(const std::string& source, const GrowthSite& site) const {
  // The reservation goes right after the declaration: a bound whose names are declared later (between the
  // container and its loop) could not be seen there.
  return site.bound && !site.bound->empty() && side_effect_free_bound(*site.bound) &&
         bound_visible_at(source, site.insert_at, *site.bound);
}

std::string ReserveBase::illegal_because(const std::string& source, const GrowthSite& site) const {
  if (!site.bound || site.bound->empty()) return "the growth loop in " + where() + " has no bound to reserve";
  if (!side_effect_free_bound(*site.bound))
    return "the loop bound '" + *site.bound + "' in " + where() + " may have side effects";
  if (!bound_visible_at(source, site.insert_at, *site.bound))
    return "the loop bound '" + *site.bound + "' is not in scope where the reservation would go";
  return "the reservation in " + where() + " is not safe";
}

RewriteResult ReserveBase::rewrite(const std::string& source) const {
  std::optional<GrowthSite> s = site(source);
  if (!s || s->insert_at > source.size()) return std::nullopt;
  const Insertion added = statement_insertion(source, s->insert_at, reservation(source, *s));
  return std::make_pair(splice(source, added.at, added.at, added.text), patch(source, *s));
}

std::string ReserveBase::patch(const std::string& source, const GrowthSite& site) const {
  return patch_header(site.func) + "+    " + reservation(source, site) + "\n";
}

engine::Contract ReserveBeforePushback::contract() const {
  return engine::Contract{
      .precondition = {std::string(LOOP_INVARIANT),
                       "the vector is not aliased or observed elsewhere during the loop",
                       "no exception between reserve() and the loop is observed differently"},
      .postcondition = "output-equivalent"};
}

std::vector<GrowthSite> ReserveBeforePushback::all_sites(const std::string& source) const {
  return detect_all_growth(source, parse_flags());
}

std::optional<GrowthSite> ReserveBeforePushback::site_in(const std::string& source,
                                                         const std::string& func) const {
  return detect_growth_in(source, func, parse_flags());
}

engine::Contract ReserveString::contract() const {
  return engine::Contract{.precondition = {std::string(LOOP_INVARIANT),
                                           "the string is not aliased or observed elsewhere during the loop"},
                          .postcondition = "output-equivalent"};
}

std::vector<GrowthSite> ReserveString::all_sites(const std::string& source) const {
  return detect_all_string_growth(source, parse_flags());
}

engine::Contract ReserveUnorderedMap::contract() const {
  return engine::Contract{.precondition = {std::string(LOOP_INVARIANT),
                                           "the map is not aliased or observed elsewhere during the loop"},
                          .postcondition = "output-equivalent"};
}

std::vector<GrowthSite> ReserveUnorderedMap::all_sites(const std::string& source) const {
  return detect_all_umap_growth(source, parse_flags());
}

}  // namespace quorvane::adapters::cpp::transforms
