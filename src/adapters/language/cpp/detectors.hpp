// The guarded entry points through which the rest of the system asks about a C++ translation unit:
// optimization sites, function inventory and spans, parse errors, template candidates and side-effect
// reasons. Every question goes to the analysis facade; none throws because libclang is missing or an analysis
// fails (an interrupt still reaches the caller). Vector growth and std::map fall back to text patterns when
// the syntax tree finds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp {

// Hands a unit's parse flags to the parser for every later parse on the calling thread (absent or empty
// resets them). Does nothing when the analyses cannot be loaded.
void set_parse_flags(const std::optional<analysis::ParseFlags>& flags);

// Vector growth, with the pattern fallback. A `func` absent asks for the first site of any function.
std::optional<GrowthSite> detect_growth(const std::string& source);
std::vector<GrowthSite> detect_all_growth(const std::string& source);
std::optional<GrowthSite> detect_growth_in(const std::string& source, const std::optional<std::string>& func);

// std::map declarations, with the pattern fallback.
std::optional<MapSite> detect_map(const std::string& source);
std::vector<MapSite> detect_all_map(const std::string& source);
std::optional<MapSite> detect_map_in(const std::string& source, const std::optional<std::string>& func);

// The remaining kinds: syntax tree only, an empty result on any failure; a `func` absent or empty finds none.
std::vector<GrowthSite> detect_all_string_growth(const std::string& source);
std::optional<GrowthSite> detect_string_growth_in(const std::string& source,
                                                  const std::optional<std::string>& func);
std::vector<GrowthSite> detect_all_umap_growth(const std::string& source);
std::optional<GrowthSite> detect_umap_growth_in(const std::string& source,
                                                const std::optional<std::string>& func);
std::optional<ListSite> detect_list(const std::string& source);
std::vector<ListSite> detect_all_list(const std::string& source);
std::optional<ListSite> detect_list_in(const std::string& source, const std::optional<std::string>& func);
std::optional<FuseSite> detect_fuse(const std::string& source);
std::vector<FuseSite> detect_all_fuse(const std::string& source);
std::optional<FuseSite> detect_fuse_in(const std::string& source, const std::optional<std::string>& func);
std::vector<ByValSite> detect_byval_params(const std::string& source);
std::optional<ByValSite> detect_byval_in(const std::string& source, const std::optional<std::string>& func);

// Function inventory, spans and the sensor's questions.
std::vector<std::string> detect_all_functions(const std::string& source);
std::optional<Span> detect_func_span(const std::string& source, const std::string& func);
std::vector<std::string> detect_parse_errors(const std::string& source);
std::vector<std::string> detect_template_candidates(const std::string& source);
std::optional<std::string> detect_side_effect_reason(const std::string& source, const std::string& func);

}  // namespace quorvane::adapters::cpp
