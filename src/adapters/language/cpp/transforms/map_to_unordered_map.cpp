/*
 * Looks for a map variable whose element order cannot show in its function, and replaces the
 * container name in its declaration with the hashing one. Two tests decide: the declaration must
 * spell the container name itself, and order_unobserved() must accept the variable's uses, judged
 * from the tokens of the enclosing function. rewrite() takes one site from the inherited site()
 * and returns the edited source with a short patch, or nothing when there is no site;
 * illegal_because() words whichever test failed.
 */
#include "adapters/language/cpp/transforms/map_to_unordered_map.hpp"

#include <algorithm>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"

namespace quorvane::adapters::cpp::transforms {
namespace {

bool ordered_member(std::string_view m) {
  static constexpr std::string_view ORDERED[] = {"begin",       "cbegin",      "rbegin",     "crbegin",
                                                 "end",         "cend",        "rend",       "crend",
                                                 "lower_bound", "upper_bound", "equal_range"};
  return std::find(std::begin(ORDERED), std::end(ORDERED), m) != std::end(ORDERED);
}

}  // namespace

// Works by allow-list: after the declaration, a use passes only as `m[...]` or `m.member`, so
// passing `m` to a function, copying it or returning it gives false. The span is half-open, and a
// site that starts outside it is refused, since the uses found would not belong to that
// declaration.
bool order_unobserved(const std::string& source, const MapSite& site, const analysis::ParseFlags& flags) {
  if (!site.func || site.func->empty()) return false;
  std::optional<Span> span = detect_func_span(source, *site.func, flags);
  if (!span || site.type_start < span->first || site.type_start >= span->second) return false;
  std::vector<Token> toks = lex(source, span->first, span->second);
  bool declared = false;
  for (std::size_t i : plain_uses(toks, site.var)) {
    const Token* next = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
    if (!declared && toks[i].start > site.type_start) {
      declared = true;  // the declaration's own name
      continue;
    }
    if (toks[i].start < site.type_start) return false;  // an outer variable of the same name
    if (!next) return false;
    if (is_punct(*next, "[")) continue;
    if (!is_punct(*next, ".") || i + 2 >= toks.size() || toks[i + 2].kind != TokKind::ident) return false;
    // `m.end()` alone shows no order, but it pairs with begin-order walks; a `find(...) != end()` test is
    // the one use of it that stays legal.
    std::string_view member = toks[i + 2].text;
    if (member == "end" || member == "cend") {
      // Looks only at the token just before the map's name. In `m.find(k) != m.end()` the second
      // `m` follows `!=` and passes, while `m.end() != it` or `auto e = m.end()` is refused.
      bool compared = i >= 1 && (is_punct(toks[i - 1], "!=") || is_punct(toks[i - 1], "=="));
      if (compared) continue;
      return false;
    }
    if (ordered_member(member)) return false;
  }
  // A range-for names the map after ':' and is caught above (its next token is ')').
  return declared;
}

engine::Contract MapToUnorderedMap::contract() const {
  return engine::Contract{
      .precondition = {"iteration order of the map is never observed (no ordered traversal, "
                       "lower_bound/upper_bound, or begin()-order reliance)"},
      .postcondition = "output-equivalent (checked order-sensitively)"};
}

std::vector<MapSite> MapToUnorderedMap::all_sites(const std::string& source) const {
  return detect_all_map(source, parse_flags());
}

std::optional<MapSite> MapToUnorderedMap::site_in(const std::string& source, const std::string& func) const {
  return detect_map_in(source, func, parse_flags());
}

// The cheap spelling test runs first; illegal_because() tests in the same order, so an aliased map
// is reported as an alias even if its order is also observed.
bool MapToUnorderedMap::legal(const std::string& source, const MapSite& site) const {
  return written(site) && order_unobserved(source, site, parse_flags());
}

std::string MapToUnorderedMap::illegal_because(const std::string& /*source*/, const MapSite& site) const {
  if (!written(site)) return alias_refusal(site.func.value_or("?"), "std::map").reason;
  return "the order of the map '" + site.var + "' may be observed in " + where() +
         " (it is iterated or used other than by look-ups)";
}

std::vector<engine::Skip> MapToUnorderedMap::refusals(const std::string& source) const {
  return alias_refusals(all_sites(source), "std::map",
                        [&](const MapSite& s) { return order_unobserved(source, s, parse_flags()); });
}

RewriteResult MapToUnorderedMap::rewrite(const std::string& source) const {
  // The name is spliced before the include is added: the site's offsets refer to the unedited
  // source, and text inserted above them would shift them.
  std::optional<MapSite> s = site(source);
  if (!s) return std::nullopt;
  std::string text = with_include(splice(source, s->type_start, s->type_end, "std::unordered_map"),
                                  "#include <unordered_map>");
  // The patch lines are rebuilt from the site's parts, so an initializer in the source does not
  // appear in them. Key `int`, value `long` and name `m` give `<int, long> m;`, which follows the
  // old name on the `-` line and the new one on the `+` line.
  std::string decl = "<" + s->key + ", " + s->val + "> " + s->var + ";\n";
  std::string before = source.substr(s->type_start, s->type_end - s->type_start);
  return std::make_pair(std::move(text),
                        patch_header(s->func) + "-    " + before + decl + "+    std::unordered_map" + decl);
}

}  // namespace quorvane::adapters::cpp::transforms
