#include "adapters/language/cpp/pattern_fallback.hpp"

#include "util/regex.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp {

namespace {

// The fallback patterns read raw text: no comments, literals or scopes are known to them. Whatever they get
// wrong is caught by the transform's build and the gate.
const util::Regex& vec_pattern() {
  static const util::Regex re(R"(std::vector<\s*([^>]*?)\s*>\s+(\w+)\s*;)");
  return re;
}
const util::Regex& func_pattern() {
  static const util::Regex re(R"(([A-Za-z_]\w*)\s*\([^;{)]*\)\s*\{)");
  return re;
}
const util::Regex& bound_pattern() {
  static const util::Regex re(R"(for\s*\([^;]*;\s*\w+\s*<\s*([A-Za-z_]\w*))");
  return re;
}
// Anchored at the start that map_start() found, where it reads the groups in one pass.
const util::Regex& map_pattern() {
  static const util::Regex re(R"(\Gstd::map<\s*([^,]+?)\s*,\s*([^>]+?)\s*>\s+(\w+)\s*;)");
  return re;
}
// Matches at exactly the starts where map_pattern() does (a non-empty key up to the first comma, a non-empty
// mapped type up to the next '>', then the name), but without lazy groups, which the search retried from
// every "std::map<" of the text: a megabyte of them before one distant ">;" took minutes.
const util::Regex& map_start() {
  static const util::Regex re(R"(std::map<[^,]+,[^>]+>\s+\w+\s*;)");
  return re;
}

// True when `text` holds `lead` followed, in this order, by each of `then`. Every declaration match needs
// that much, and checking it first keeps a megabyte of unclosed template text from costing one lazy scan per
// occurrence of `lead`.
bool has_in_order(std::string_view text, std::string_view lead, std::string_view then) {
  auto pos = text.find(lead);
  if (pos == std::string_view::npos) return false;
  pos += lead.size();
  for (char c : then) {
    pos = text.find(c, pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  return true;
}

}  // namespace

std::optional<std::string> enclosing_func(std::string_view head) {
  // A header match ends at a '{', so nothing after the last one can match: leaving that tail out keeps the
  // result and spares a scan that is quadratic on long brace-less text.
  auto last_brace = head.rfind('{');
  if (last_brace == std::string_view::npos) return std::nullopt;
  head = head.substr(0, last_brace + 1);
  std::optional<std::string> name;
  func_pattern().for_each(head, [&](const util::RegexMatch& m) {
    name = std::string(m.str(1));
    return true;
  });
  return name;
}

std::optional<GrowthSite> growth_regex(const std::string& source) {
  if (!has_in_order(source, "std::vector<", ">;")) return std::nullopt;
  auto decl = vec_pattern().search(source);
  if (!decl) return std::nullopt;
  std::string elem(decl->str(1));
  std::string var(decl->str(2));
  // A plain substring test: any mention of "<var>.reserve" counts, even in a comment or a longer name.
  if (source.find(var + ".reserve") != std::string::npos) return std::nullopt;
  // The name is word characters only, so it needs no escaping.
  util::Regex grow("\\b" + var + R"(\.(push_back|emplace_back)\s*\()", {.jit = false});
  if (!grow.search(source)) return std::nullopt;
  std::optional<std::string> bound;
  std::string_view after = std::string_view(source).substr(decl->end());
  if (auto b = bound_pattern().search(after)) bound = std::string(b->str(1));
  return GrowthSite{
      .func = enclosing_func(std::string_view(source).substr(0, decl->start())),
      .var = std::move(var),
      .bound = std::move(bound),
      .insert_at = decl->end(),
      .elem_type = std::move(elem),
  };
}

std::optional<MapSite> map_regex(const std::string& source) {
  if (!has_in_order(source, "std::map<", ",>;")) return std::nullopt;
  auto at = map_start().search(source);
  if (!at) return std::nullopt;
  auto m = map_pattern().search(source, at->start());
  if (!m) return std::nullopt;
  return MapSite{
      .func = enclosing_func(std::string_view(source).substr(0, m->start())),
      .var = std::string(m->str(3)),
      .key = std::string(util::strip(m->str(1))),
      .val = std::string(util::strip(m->str(2))),
      .type_start = m->start(),
      .type_end = m->start() + 8,
  };
}

}  // namespace quorvane::adapters::cpp
