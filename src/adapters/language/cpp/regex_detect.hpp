// The one door through which the rest of the system asks about a C++ translation unit: optimization sites,
// function inventory and spans, parse errors, template candidates and side-effect reasons. Every question goes
// to the syntax-tree analyses first; none fails because libclang is missing or an analysis throws. Vector growth
// and std::map fall back to text patterns when the syntax tree finds nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp {

using ParseFlags = std::vector<std::string>;

// The syntax-tree analyses as the entry points see them, one method per exported name. The real one forwards
// to the analysis modules; tests substitute fakes to reach the failure paths.
class AnalysisFacade {
 public:
  virtual ~AnalysisFacade() = default;

  virtual void set_parse_args(const ParseFlags& flags) = 0;
  virtual std::vector<std::string> parse_errors(const std::string& source) = 0;
  virtual std::vector<std::string> template_candidates(const std::string& source) = 0;
  virtual std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func) = 0;

  virtual std::vector<GrowthSite> all_growth(const std::string& source) = 0;
  virtual std::optional<GrowthSite> growth_ast(const std::string& source) = 0;
  virtual std::optional<GrowthSite> growth_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<GrowthSite> all_string_growth(const std::string& source) = 0;
  virtual std::optional<GrowthSite> string_growth_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<GrowthSite> all_umap_growth(const std::string& source) = 0;
  virtual std::optional<GrowthSite> umap_growth_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<MapSite> all_map(const std::string& source) = 0;
  virtual std::optional<MapSite> map_ast(const std::string& source) = 0;
  virtual std::optional<MapSite> map_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<ListSite> all_list(const std::string& source) = 0;
  virtual std::optional<ListSite> list_ast(const std::string& source) = 0;
  virtual std::optional<ListSite> list_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<FuseSite> all_fuse(const std::string& source) = 0;
  virtual std::optional<FuseSite> fuse_ast(const std::string& source) = 0;
  virtual std::optional<FuseSite> fuse_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<ByValSite> byval_params(const std::string& source) = 0;
  virtual std::optional<ByValSite> byval_in_ast(const std::string& source, const std::string& func) = 0;
  virtual std::vector<std::string> all_functions(const std::string& source) = 0;
  virtual std::optional<Span> func_span(const std::string& source, const std::string& func) = 0;
};

// Hands a unit's parse flags to the parser for every later parse on the calling thread (absent or empty resets
// them). Does nothing when the analyses cannot be loaded.
void set_parse_flags(const std::optional<ParseFlags>& flags);

// Vector growth, with the pattern fallback.
std::optional<GrowthSite> detect_growth(const std::string& source);
std::vector<GrowthSite> detect_all_growth(const std::string& source);
std::optional<GrowthSite> detect_growth_in(const std::string& source, const std::optional<std::string>& func);

// std::map declarations, with the pattern fallback.
std::optional<MapSite> detect_map(const std::string& source);
std::vector<MapSite> detect_all_map(const std::string& source);
std::optional<MapSite> detect_map_in(const std::string& source, const std::optional<std::string>& func);

// The remaining kinds: syntax tree only, an empty result on any failure.
std::vector<GrowthSite> detect_all_string_growth(const std::string& source);
std::optional<GrowthSite> detect_string_growth_in(const std::string& source, const std::optional<std::string>& func);
std::vector<GrowthSite> detect_all_umap_growth(const std::string& source);
std::optional<GrowthSite> detect_umap_growth_in(const std::string& source, const std::string& func);
std::optional<ListSite> detect_list(const std::string& source);
std::vector<ListSite> detect_all_list(const std::string& source);
std::optional<ListSite> detect_list_in(const std::string& source, const std::optional<std::string>& func);
std::optional<FuseSite> detect_fuse(const std::string& source);
std::vector<FuseSite> detect_all_fuse(const std::string& source);
std::optional<FuseSite> detect_fuse_in(const std::string& source, const std::optional<std::string>& func);
std::vector<ByValSite> detect_byval_params(const std::string& source);
std::optional<ByValSite> detect_byval_in(const std::string& source, const std::string& func);

// Function inventory, spans and the sensor's questions.
std::vector<std::string> detect_all_functions(const std::string& source);
std::optional<Span> detect_func_span(const std::string& source, const std::string& func);
std::vector<std::string> detect_parse_errors(const std::string& source);
std::vector<std::string> detect_template_candidates(const std::string& source);
std::optional<std::string> detect_side_effect_reason(const std::string& source, const std::string& func);

namespace detail {

// The pattern fallbacks: first vector declaration / first map declaration of the raw text, or none.
std::optional<GrowthSite> growth_regex(const std::string& source);
std::optional<MapSite> map_regex(const std::string& source);
// Name of the last function-header-looking text in `head`, or none.
std::optional<std::string> enclosing_func(std::string_view head);

// Loads the analyses (throws when they cannot be loaded). A failed load is not remembered.
using FacadeLoader = std::function<AnalysisFacade&()>;
// Replaces the loader (tests); returns the previous one. An empty loader restores the real one.
FacadeLoader set_facade_loader(FacadeLoader loader);
// The real loader: the analyses over libclang.
AnalysisFacade& load_real_facade();

}  // namespace detail

}  // namespace quorvane::adapters::cpp
