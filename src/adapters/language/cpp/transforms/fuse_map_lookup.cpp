/*
 * Replaces a count-then-access pair by one find whose iterator the `if` itself declares. The
 * detector supplies byte spans; `legal` hands each site to `fusable`, which lexes the enclosing
 * function again and walks the tokens of the then-branch; `rewrite` splices only a site that
 * passed. The checks see tokens, not types, so several harmless forms are refused along with the
 * harmful ones they look like.
 */
#include "adapters/language/cpp/transforms/fuse_map_lookup.hpp"

#include <algorithm>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"

namespace quorvane::adapters::cpp::transforms {
namespace {

// The condition `count(k)` is followed by nothing, or by a comparison that means "present".
bool presence_test(const std::vector<Token>& cond) {
  // The first ')' is taken as the end of the count call. `m.count(k) > 0` leaves two tokens after
  // it and goes on to the comparison; `m.count(f(x))` leaves one, the outer ')', and is refused.
  std::size_t close = 0;
  while (close < cond.size() && !is_punct(cond[close], ")")) ++close;
  std::size_t rest = cond.size() - std::min(cond.size(), close + 1);
  if (rest == 0) return true;
  if (rest != 2) return false;
  std::string_view op = cond[close + 1].text, lit = cond[close + 2].text;
  // With unique keys a count is 0 or 1, so these four comparisons all ask whether the key is
  // present.
  return ((op == ">" || op == "!=") && lit == "0") || ((op == ">=" || op == "==") && lit == "1");
}

bool inside(const std::vector<Span>& spans, std::size_t at) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return at >= s.first && at < s.second; });
}

// Keywords whose parenthesis is not a call.
bool non_call_keyword(const Token& t) {
  static constexpr std::string_view WORDS[] = {"if", "while", "for", "switch", "return", "sizeof", "catch"};
  return t.kind == TokKind::ident && std::find(std::begin(WORDS), std::end(WORDS), t.text) != std::end(WORDS);
}

}  // namespace

bool fusable(const std::string& source, const FuseSite& site, const analysis::ParseFlags& flags) {
  if (!site.func || site.func->empty() || site.accesses.empty()) return false;
  std::optional<Span> span = detect_func_span(source, *site.func, flags);
  // The span is looked up by name, so a site in another function that shares the name falls
  // outside it and is refused.
  if (!span || site.if_start < span->first || site.cond_end > span->second) return false;
  std::vector<Token> fn = lex(source, span->first, span->second);
  // The whole function is searched, not just the branch, so the new iterator cannot hide a name in
  // use there. As a rewrite brings this name in, a second fusion in the same function is refused
  // too.
  if (std::any_of(fn.begin(), fn.end(), [](const Token& t) { return is_ident(t, FUSED_ITERATOR); }))
    return false;

  std::vector<Token> cond = lex(source, site.cond_start, site.cond_end);
  if (!presence_test(cond)) return false;

  // The then-branch: a braced block, or one plain statement up to its ';'.
  std::size_t close_paren = token_at(fn, site.cond_end);
  if (close_paren >= fn.size() || !is_punct(fn[close_paren], ")")) return false;
  std::size_t first = close_paren + 1, last = fn.size();
  if (first >= fn.size()) return false;
  if (is_punct(fn[first], "{")) {
    last = matching_close(fn, first);
  } else {
    // These statements may run on past their first ';', as `if (a) b(); else c();` does, so the
    // scan below could not find their end.
    static constexpr std::string_view NESTED[] = {"if", "for", "while", "do", "switch", "try", "else"};
    if (fn[first].kind == TokKind::ident &&
        std::find(std::begin(NESTED), std::end(NESTED), fn[first].text) != std::end(NESTED))
      return false;
    // Brackets of all three kinds are counted so that an inner ';' does not end the statement: in
    // `f([&] { g(); });` the one after `g()` is at depth 2, the last one at depth 0.
    int depth = 0;
    for (std::size_t i = first; i < fn.size(); ++i) {
      const Token& t = fn[i];
      if (is_punct(t, "(") || is_punct(t, "[") || is_punct(t, "{")) ++depth;
      if (is_punct(t, ")") || is_punct(t, "]") || is_punct(t, "}")) --depth;
      if (depth == 0 && is_punct(t, ";")) {
        last = i;
        break;
      }
    }
  }
  // `last` is still `fn.size()` when no end was found. Accesses rise, so testing the last one
  // shows that none runs past the branch, where the iterator would be out of scope.
  if (last >= fn.size() || fn[last].end < site.accesses.back().second) return false;
  std::size_t last_access = site.accesses.back().first;

  // Calls open around each token: the stack holds, for each open parenthesis, whether it is a call's.
  std::vector<bool> calls;
  // False for a key such as `7`, which has no name to follow; the checks on the key are then
  // skipped.
  bool key_is_name = !cond.empty() && std::any_of(cond.begin(), cond.end(), [&](const Token& t) {
    return t.kind == TokKind::ident && t.text == site.key;
  });
  // `first` comes after the `if`'s ')', so `fn[i - 1]` exists on every pass.
  for (std::size_t i = first; i <= last; ++i) {
    const Token& t = fn[i];
    bool in_access = inside(site.accesses, t.start);
    if (is_punct(t, "(")) {
      const Token& p = fn[i - 1];
      // Counts `f(`, `f<int>(`, `g()(` and `h[0](` as calls, but not `if (` or a grouping
      // parenthesis after an operator.
      bool call = (p.kind == TokKind::ident && !non_call_keyword(p)) || is_punct(p, ">") ||
                  is_punct(p, ")") || is_punct(p, "]");
      calls.push_back(call && !in_access);
    } else if (is_punct(t, ")") && !calls.empty()) {
      calls.pop_back();
    }
    if (in_access) continue;
    bool plain = !(is_punct(fn[i - 1], ".") || is_punct(fn[i - 1], "->") || is_punct(fn[i - 1], "::"));
    // Outside the accesses any plain mention of the map refuses the site, even after the last
    // access, since it could insert or erase. `other.m` is a different object's member and does
    // not count.
    if (is_ident(t, site.var) && plain) return false;
    if (!key_is_name || !is_ident(t, site.key) || !plain || t.start >= last_access) continue;
    const Token& prev = fn[i - 1];
    const Token* next = i + 1 < fn.size() ? &fn[i + 1] : nullptr;
    // Only the token is seen, so `a & k` is refused together with `&k`.
    if (is_punct(prev, "++") || is_punct(prev, "--") || is_punct(prev, "&")) return false;
    if (next && (is_assignment(*next) || is_punct(*next, "++") || is_punct(*next, "--") ||
                 is_punct(*next, ".") || is_punct(*next, "->") || is_punct(*next, "[")))
      return false;
    // A declaration names a type (or a declarator piece) right before the name.
    if (prev.kind == TokKind::ident && prev.text != "return" && prev.text != "case") return false;
    // Catches declarations such as `T<int> k`, `T* k` and `T&& k`; the expressions `a > k` and `a
    // * k` look the same and are refused with them.
    if (is_punct(prev, ">") || is_punct(prev, "*") || is_punct(prev, "&&")) return false;
    // A call could take the key by reference. Every open level is searched, because in `f((k))`
    // the inner parenthesis is no call but the outer one is.
    if (std::find(calls.begin(), calls.end(), true) != calls.end()) return false;
  }
  return true;
}

engine::Contract FuseMapLookup::contract() const {
  return engine::Contract{
      .precondition = {"the map is not mutated between the count() and the at()/[] on the same key"},
      .postcondition = "output-equivalent"};
}

std::vector<FuseSite> FuseMapLookup::all_sites(const std::string& source) const {
  return detect_all_fuse(source, parse_flags());
}

bool FuseMapLookup::legal(const std::string& source, const FuseSite& site) const {
  return fusable(source, site, parse_flags());
}

std::string FuseMapLookup::illegal_because(const std::string& /*source*/, const FuseSite& site) const {
  return "the map '" + site.var + "' or the key '" + site.key + "' may change between the count() and the " +
         "look-up in " + where();
}

RewriteResult FuseMapLookup::rewrite(const std::string& source) const {
  std::optional<FuseSite> s = site(source);
  if (!s) return std::nullopt;
  const std::string it(FUSED_ITERATOR);
  std::string text = source;
  // Highest offsets first, so that the earlier offsets stay valid.
  for (auto a = s->accesses.rbegin(); a != s->accesses.rend(); ++a)
    text = splice(text, a->first, a->second, it + "->second");
  // The condition precedes the accesses, so it is spliced last with its offsets still valid. The
  // init-statement needs C++17.
  text = splice(text, s->cond_start, s->cond_end,
                "auto " + it + " = " + s->var + ".find(" + s->key + "); " + it + " != " + s->var + ".end()");
  // The patch shows `.count` and `.at` whatever the source wrote, `[]` or a comparison included.
  std::string patch = patch_header(s->func) + "-    if (" + s->var + ".count(" + s->key + ")) … " + s->var +
                      ".at(" + s->key + ")\n+    if (auto " + it + " = " + s->var + ".find(" + s->key +
                      "); " + it + " != " + s->var + ".end()) … " + it + "->second\n";
  return std::make_pair(std::move(text), std::move(patch));
}

}  // namespace quorvane::adapters::cpp::transforms
