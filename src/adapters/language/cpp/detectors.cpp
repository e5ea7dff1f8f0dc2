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
  try {
    return call(*analysis::facade());
  } catch (const std::exception&) {
    return fallback;
  }
}

bool has_name(const std::optional<std::string>& func) { return func.has_value() && !func->empty(); }

// Every site of `kind` from the syntax tree; empty on any failure.
template <class Site>
std::vector<Site> tree_sites(SiteKind kind, const std::string& source) {
  return guarded<std::vector<Site>>(
      [&](analysis::Facade& f) { return std::get<std::vector<Site>>(f.sites(kind, source)); }, {});
}

// The first site of `kind` in the function named `func`; none without a name, on any failure, or when that
// function has none.
template <class Site>
std::optional<Site> tree_site_in(SiteKind kind, const std::string& source,
                                 const std::optional<std::string>& func) {
  if (!has_name(func)) return std::nullopt;
  for (auto& s : tree_sites<Site>(kind, source))
    if (s.func == *func) return std::move(s);
  return std::nullopt;
}

template <class Site>
std::optional<Site> first(std::vector<Site> found) {
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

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
  return fallback->func == *func ? fallback : std::nullopt;
}

}  // namespace

void set_parse_flags(const std::optional<analysis::ParseFlags>& flags) {
  analysis::ParseFlags list = flags.value_or(analysis::ParseFlags{});
  guarded<bool>(
      [&](analysis::Facade& f) {
        f.set_parse_flags(list);
        return true;
      },
      false);
}

std::optional<GrowthSite> detect_growth(const std::string& source) {
  auto site = first(tree_sites<GrowthSite>(SiteKind::growth, source));
  return site ? site : growth_regex(source);
}

std::vector<GrowthSite> detect_all_growth(const std::string& source) {
  auto sites = tree_sites<GrowthSite>(SiteKind::growth, source);
  return sites.empty() ? as_list(growth_regex(source)) : sites;
}

std::optional<GrowthSite> detect_growth_in(const std::string& source,
                                           const std::optional<std::string>& func) {
  if (auto site = tree_site_in<GrowthSite>(SiteKind::growth, source, func)) return site;
  return fallback_in(growth_regex(source), func);
}

std::optional<MapSite> detect_map(const std::string& source) {
  auto site = first(tree_sites<MapSite>(SiteKind::map, source));
  return site ? site : map_regex(source);
}

std::vector<MapSite> detect_all_map(const std::string& source) {
  auto sites = tree_sites<MapSite>(SiteKind::map, source);
  return sites.empty() ? as_list(map_regex(source)) : sites;
}

std::optional<MapSite> detect_map_in(const std::string& source, const std::optional<std::string>& func) {
  if (auto site = tree_site_in<MapSite>(SiteKind::map, source, func)) return site;
  return fallback_in(map_regex(source), func);
}

std::vector<GrowthSite> detect_all_string_growth(const std::string& source) {
  return tree_sites<GrowthSite>(SiteKind::string_growth, source);
}

std::optional<GrowthSite> detect_string_growth_in(const std::string& source,
                                                  const std::optional<std::string>& func) {
  return tree_site_in<GrowthSite>(SiteKind::string_growth, source, func);
}

std::vector<GrowthSite> detect_all_umap_growth(const std::string& source) {
  return tree_sites<GrowthSite>(SiteKind::umap_growth, source);
}

std::optional<GrowthSite> detect_umap_growth_in(const std::string& source,
                                                const std::optional<std::string>& func) {
  return tree_site_in<GrowthSite>(SiteKind::umap_growth, source, func);
}

std::optional<ListSite> detect_list(const std::string& source) {
  return first(tree_sites<ListSite>(SiteKind::list, source));
}

std::vector<ListSite> detect_all_list(const std::string& source) {
  return tree_sites<ListSite>(SiteKind::list, source);
}

std::optional<ListSite> detect_list_in(const std::string& source, const std::optional<std::string>& func) {
  return tree_site_in<ListSite>(SiteKind::list, source, func);
}

std::optional<FuseSite> detect_fuse(const std::string& source) {
  return first(tree_sites<FuseSite>(SiteKind::fuse, source));
}

std::vector<FuseSite> detect_all_fuse(const std::string& source) {
  return tree_sites<FuseSite>(SiteKind::fuse, source);
}

std::optional<FuseSite> detect_fuse_in(const std::string& source, const std::optional<std::string>& func) {
  return tree_site_in<FuseSite>(SiteKind::fuse, source, func);
}

std::vector<ByValSite> detect_byval_params(const std::string& source) {
  return tree_sites<ByValSite>(SiteKind::byval, source);
}

std::optional<ByValSite> detect_byval_in(const std::string& source, const std::optional<std::string>& func) {
  return tree_site_in<ByValSite>(SiteKind::byval, source, func);
}

std::vector<std::string> detect_all_functions(const std::string& source) {
  return guarded<std::vector<std::string>>([&](analysis::Facade& f) { return f.all_functions(source); }, {});
}

std::optional<Span> detect_func_span(const std::string& source, const std::string& func) {
  return guarded<std::optional<Span>>([&](analysis::Facade& f) { return f.func_span(source, func); },
                                      std::nullopt);
}

std::vector<std::string> detect_parse_errors(const std::string& source) {
  return guarded<std::vector<std::string>>([&](analysis::Facade& f) { return f.parse_errors(source); }, {});
}

std::vector<std::string> detect_template_candidates(const std::string& source) {
  return guarded<std::vector<std::string>>([&](analysis::Facade& f) { return f.template_candidates(source); },
                                           {});
}

std::optional<std::string> detect_side_effect_reason(const std::string& source, const std::string& func) {
  return guarded<std::optional<std::string>>(
      [&](analysis::Facade& f) { return f.side_effect_reason(source, func); }, std::nullopt);
}

}  // namespace quorvane::adapters::cpp
