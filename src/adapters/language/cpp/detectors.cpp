/*
 * Answers each question about a C++ source text by one call on the shared analysis facade and
 * turns a failure into an empty answer. Site questions go through tree_sites, which unpacks the
 * facade's variant into a list of one site type; the single-site and per-function forms then pick
 * from that list. Growth and map questions go on to a text pattern when the tree gives nothing,
 * while the other site kinds stop there. The questions about functions, errors, templates and side
 * effects call their facade method under the same guard. Nothing is kept here between calls.
 */
#include "adapters/language/cpp/detectors.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/pattern_fallback.hpp"

namespace quorvane::adapters::cpp {

namespace {

// Runs one question on the facade; any failure of loading or of the analysis gives `fallback`. Interrupted
// is not a std::exception, so an interrupt goes on to the caller.
template <class R, class Call>
R guarded(Call&& call, R fallback) {
  // The facade is fetched inside the try because loading it can throw too; fetched outside, that
  // exception would pass through the detectors.
  try {
    return call(*analysis::facade());
  } catch (const std::exception&) {
    return fallback;
  }
}

// An empty name counts as no name here, whereas fallback_in tests only for absence. So for "" the
// tree search is skipped, and a pattern site is kept only if its own func is empty.
bool has_name(const std::optional<std::string>& func) { return func.has_value() && !func->empty(); }

// Every site of `kind` from the syntax tree; empty on any failure.
template <class Site>
std::vector<Site> tree_sites(SiteKind kind, const std::string& source, const analysis::ParseFlags& flags) {
  // The kind and Site must belong together. std::get throws std::bad_variant_access, a
  // std::exception, when the variant holds another list type, so a wrong pair shows up as an empty
  // list and not as an error.
  return guarded<std::vector<Site>>(
      [&](analysis::Facade& f) { return std::get<std::vector<Site>>(f.sites(kind, source, flags)); }, {});
}

// The first site of `kind` in the function named `func`; none without a name, on any failure, or when that
// function has none.
template <class Site>
std::optional<Site> tree_site_in(SiteKind kind, const std::string& source,
                                 const std::optional<std::string>& func, const analysis::ParseFlags& flags) {
  // Leaves before the facade is asked, so a question without a name costs no analysis.
  if (!has_name(func)) return std::nullopt;
  // Takes the first match in the facade's order when a function has several sites. The list is a
  // temporary that lives until the loop ends, so moving the element out of it harms no one.
  for (auto& s : tree_sites<Site>(kind, source, flags))
    if (s.func == *func) return std::move(s);
  return std::nullopt;
}

template <class Site>
std::optional<Site> first(std::vector<Site> found) {
  // front() on an empty vector is undefined behaviour, so this test has to come first.
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// Gives a list of zero or one element, so that a pattern result fits the functions that return
// every site.
template <class Site>
std::vector<Site> as_list(std::optional<Site> site) {
  std::vector<Site> out;
  if (site) out.push_back(std::move(*site));
  return out;
}

// The pattern site when no name is asked for, or when it lies in the function asked for.
template <class Site>
std::optional<Site> fallback_in(std::optional<Site> fallback, const std::optional<std::string>& func) {
  if (!func || !fallback) return fallback;
  // The pattern search looks at the whole text and gives at most one site. If that site lies in g
  // while f was asked for, the answer is none, so a caller never gets a site of another function.
  return fallback->func == *func ? fallback : std::nullopt;
}

}  // namespace

std::optional<GrowthSite> detect_growth(const std::string& source, const analysis::ParseFlags& flags) {
  // An empty list means either no growth found or a failed analysis; the two are not told apart,
  // and both lead to the pattern search.
  auto site = first(tree_sites<GrowthSite>(SiteKind::growth, source, flags));
  return site ? site : growth_regex(source);
}

std::vector<GrowthSite> detect_all_growth(const std::string& source, const analysis::ParseFlags& flags) {
  auto sites = tree_sites<GrowthSite>(SiteKind::growth, source, flags);
  // The two sources differ in reach: the tree can list many sites, the pattern adds at most one.
  // They are never merged, so one tree site is enough to keep the pattern out.
  return sites.empty() ? as_list(growth_regex(source)) : sites;
}

std::optional<GrowthSite> detect_growth_in(const std::string& source, const std::optional<std::string>& func,
                                           const analysis::ParseFlags& flags) {
  // With `func` absent the tree is not asked at all and the answer is the pattern's site. With a
  // name, the pattern is also tried when the tree was read well but has no site in that function.
  if (auto site = tree_site_in<GrowthSite>(SiteKind::growth, source, func, flags)) return site;
  return fallback_in(growth_regex(source), func);
}

std::optional<MapSite> detect_map(const std::string& source, const analysis::ParseFlags& flags) {
  auto site = first(tree_sites<MapSite>(SiteKind::map, source, flags));
  return site ? site : map_regex(source);
}

std::vector<MapSite> detect_all_map(const std::string& source, const analysis::ParseFlags& flags) {
  auto sites = tree_sites<MapSite>(SiteKind::map, source, flags);
  return sites.empty() ? as_list(map_regex(source)) : sites;
}

std::optional<MapSite> detect_map_in(const std::string& source, const std::optional<std::string>& func,
                                     const analysis::ParseFlags& flags) {
  // Follows the same path as detect_growth_in: without a name only the pattern answers, and with
  // one the pattern site must lie in that function.
  if (auto site = tree_site_in<MapSite>(SiteKind::map, source, func, flags)) return site;
  return fallback_in(map_regex(source), func);
}

std::vector<GrowthSite> detect_all_string_growth(const std::string& source,
                                                 const analysis::ParseFlags& flags) {
  // GrowthSite serves three kinds: growth, string_growth and umap_growth. The type cannot tell
  // them apart, so only the kind passed here selects the right list; another of the three would
  // still compile.
  return tree_sites<GrowthSite>(SiteKind::string_growth, source, flags);
}

std::optional<GrowthSite> detect_string_growth_in(const std::string& source,
                                                  const std::optional<std::string>& func,
                                                  const analysis::ParseFlags& flags) {
  // There is no pattern to fall back on, so none stands for a missing name, a failed analysis or a
  // function without such a site.
  return tree_site_in<GrowthSite>(SiteKind::string_growth, source, func, flags);
}

std::vector<GrowthSite> detect_all_umap_growth(const std::string& source, const analysis::ParseFlags& flags) {
  return tree_sites<GrowthSite>(SiteKind::umap_growth, source, flags);
}

std::optional<GrowthSite> detect_umap_growth_in(const std::string& source,
                                                const std::optional<std::string>& func,
                                                const analysis::ParseFlags& flags) {
  return tree_site_in<GrowthSite>(SiteKind::umap_growth, source, func, flags);
}

std::optional<ListSite> detect_list(const std::string& source, const analysis::ParseFlags& flags) {
  // The facade builds the whole list even though one site is kept, so a caller that needs more
  // than one should take detect_all_list once.
  return first(tree_sites<ListSite>(SiteKind::list, source, flags));
}

std::vector<ListSite> detect_all_list(const std::string& source, const analysis::ParseFlags& flags) {
  return tree_sites<ListSite>(SiteKind::list, source, flags);
}

std::optional<ListSite> detect_list_in(const std::string& source, const std::optional<std::string>& func,
                                       const analysis::ParseFlags& flags) {
  return tree_site_in<ListSite>(SiteKind::list, source, func, flags);
}

std::optional<FuseSite> detect_fuse(const std::string& source, const analysis::ParseFlags& flags) {
  return first(tree_sites<FuseSite>(SiteKind::fuse, source, flags));
}

std::vector<FuseSite> detect_all_fuse(const std::string& source, const analysis::ParseFlags& flags) {
  return tree_sites<FuseSite>(SiteKind::fuse, source, flags);
}

std::optional<FuseSite> detect_fuse_in(const std::string& source, const std::optional<std::string>& func,
                                       const analysis::ParseFlags& flags) {
  return tree_site_in<FuseSite>(SiteKind::fuse, source, func, flags);
}

std::vector<ByValSite> detect_byval_params(const std::string& source, const analysis::ParseFlags& flags) {
  return tree_sites<ByValSite>(SiteKind::byval, source, flags);
}

std::optional<ByValSite> detect_byval_in(const std::string& source, const std::optional<std::string>& func,
                                         const analysis::ParseFlags& flags) {
  return tree_site_in<ByValSite>(SiteKind::byval, source, func, flags);
}

std::vector<std::string> detect_all_functions(const std::string& source, const analysis::ParseFlags& flags) {
  // An empty list stands for a source without functions as well as for a failed analysis.
  return guarded<std::vector<std::string>>(
      [&](analysis::Facade& f) { return f.all_functions(source, flags); }, {});
}

std::optional<Span> detect_func_span(const std::string& source, const std::string& func,
                                     const analysis::ParseFlags& flags) {
  return guarded<std::optional<Span>>([&](analysis::Facade& f) { return f.func_span(source, func, flags); },
                                      std::nullopt);
}

std::vector<std::string> detect_parse_errors(const std::string& source, const analysis::ParseFlags& flags) {
  // A failed analysis also gives an empty list, so an empty answer alone does not prove that the
  // source parses.
  return guarded<std::vector<std::string>>([&](analysis::Facade& f) { return f.parse_errors(source, flags); },
                                           {});
}

std::vector<std::string> detect_template_candidates(const std::string& source,
                                                    const analysis::ParseFlags& flags) {
  return guarded<std::vector<std::string>>(
      [&](analysis::Facade& f) { return f.template_candidates(source, flags); }, {});
}

std::optional<std::string> detect_side_effect_reason(const std::string& source, const std::string& func,
                                                     const analysis::ParseFlags& flags) {
  // None covers both an answer without a reason and a failed analysis, and the caller cannot tell
  // which it got.
  return guarded<std::optional<std::string>>(
      [&](analysis::Facade& f) { return f.side_effect_reason(source, func, flags); }, std::nullopt);
}

}  // namespace quorvane::adapters::cpp
