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

std::string reservation(const GrowthSite& site) {
  const std::string plain = site.var + ".reserve(" + *site.bound + ");";
  if (literal_bound(util::strip(*site.bound))) return plain;
  return "if ((" + *site.bound + ") > 0) " + plain;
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

// The reservation as its own line after the declaration's whole line (any trailing comment stays where it
// is), indented like that line; just after the ';' when more code follows on the line.
Insertion statement_insertion(const std::string& source, std::size_t at, const std::string& stmt) {
  std::size_t line_start = at == 0 ? 0 : source.rfind('\n', at - 1);
  line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
  std::size_t line_end = source.find('\n', at);
  if (line_end == std::string::npos) line_end = source.size();
  if (!blank_or_comment(std::string_view(source).substr(at, line_end - at))) return {at, " " + stmt};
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
  const Insertion added = statement_insertion(source, s->insert_at, reservation(*s));
  std::string text = splice(source, added.at, added.at, added.text);
  return std::make_pair(extra_rewrite(*s, source, added, std::move(text)), patch(*s));
}

std::string ReserveBase::extra_rewrite(const GrowthSite& /*site*/, const std::string& /*source*/,
                                       const Insertion& /*added*/, std::string new_source) const {
  return new_source;
}

std::string ReserveBase::patch(const GrowthSite& site) const {
  return patch_header(site.func) + "+    " + reservation(site) + "\n";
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

std::string ReserveBeforePushback::extra_rewrite(const GrowthSite& site, const std::string& source,
                                                 const Insertion& added, std::string new_source) const {
  if (!site.func) return new_source;
  // The function's span in the new text is its old one grown by the insertion inside it: the old text's
  // parse serves, and only an insertion elsewhere asks for a parse of the new text.
  std::optional<Span> span = detect_func_span(source, *site.func, parse_flags());
  if (span && span->first < added.at && added.at < span->second)
    span->second += added.text.size();
  else
    span = detect_func_span(new_source, *site.func, parse_flags());
  if (!span) return new_source;
  std::vector<Token> toks = lex(new_source, span->first, span->second);
  std::vector<std::size_t> at;  // offsets of the `push_back` tokens to rename
  for (std::size_t i : plain_uses(toks, site.var)) {
    if (i + 3 >= toks.size()) continue;
    const Token &dot = toks[i + 1], &name = toks[i + 2], &paren = toks[i + 3];
    // Written together, as `v.push_back(`, and not with a braced argument, which emplace_back cannot take.
    if (!is_punct(dot, ".") || !is_ident(name, "push_back") || !is_punct(paren, "(")) continue;
    if (toks[i].end != dot.start || dot.end != name.start || name.end != paren.start) continue;
    if (i + 4 < toks.size() && is_punct(toks[i + 4], "{")) continue;
    at.push_back(name.start);
  }
  for (auto it = at.rbegin(); it != at.rend(); ++it)
    new_source.replace(*it, std::string_view("push_back").size(), "emplace_back");
  return new_source;
}

std::string ReserveBeforePushback::patch(const GrowthSite& site) const {
  return ReserveBase::patch(site) + "-    " + site.var + ".push_back(...)  ->  " + site.var +
         ".emplace_back(...)\n";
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
