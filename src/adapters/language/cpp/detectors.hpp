// The guarded entry points through which the rest of the system asks about a C++ translation unit:
// optimization sites, function inventory and spans, parse errors, template candidates and side-effect
// reasons. Every question goes to the analysis facade with the parse flags of its unit (none by default);
// none throws because libclang is missing or an analysis fails (an interrupt still reaches the caller).
// Vector growth and std::map fall back to text patterns when the syntax tree finds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp {

// Vector growth, with the pattern fallback. A `func` absent asks for the first site of any function.
std::optional<GrowthSite> detect_growth(const std::string& source, const analysis::ParseFlags& flags = {});
std::vector<GrowthSite> detect_all_growth(const std::string& source, const analysis::ParseFlags& flags = {});
std::optional<GrowthSite> detect_growth_in(const std::string& source, const std::optional<std::string>& func,
                                           const analysis::ParseFlags& flags = {});

// std::map declarations, with the pattern fallback.
std::optional<MapSite> detect_map(const std::string& source, const analysis::ParseFlags& flags = {});
std::vector<MapSite> detect_all_map(const std::string& source, const analysis::ParseFlags& flags = {});
std::optional<MapSite> detect_map_in(const std::string& source, const std::optional<std::string>& func,
                                     const analysis::ParseFlags& flags = {});

// The remaining kinds: syntax tree only, an empty result on any failure; a `func` absent or empty finds none.
// The sensor and the transforms read the lists; the `*_in` forms, the guarded answer for one function, are
// what the detector tests hold to the same guard.
std::vector<GrowthSite> detect_all_string_growth(const std::string& source,
                                                 const analysis::ParseFlags& flags = {});
std::optional<GrowthSite> detect_string_growth_in(const std::string& source,
                                                  const std::optional<std::string>& func,
                                                  const analysis::ParseFlags& flags = {});
std::vector<GrowthSite> detect_all_umap_growth(const std::string& source,
                                               const analysis::ParseFlags& flags = {});
std::optional<GrowthSite> detect_umap_growth_in(const std::string& source,
                                                const std::optional<std::string>& func,
                                                const analysis::ParseFlags& flags = {});
std::optional<ListSite> detect_list(const std::string& source, const analysis::ParseFlags& flags = {});
std::vector<ListSite> detect_all_list(const std::string& source, const analysis::ParseFlags& flags = {});
std::optional<ListSite> detect_list_in(const std::string& source, const std::optional<std::string>& func,
                                       const analysis::ParseFlags& flags = {});
std::optional<FuseSite> detect_fuse(const std::string& source, const analysis::ParseFlags& flags = {});
std::vector<FuseSite> detect_all_fuse(const std::string& source, const analysis::ParseFlags& flags = {});
std::optional<FuseSite> detect_fuse_in(const std::string& source, const std::optional<std::string>& func,
                                       const analysis::ParseFlags& flags = {});
std::vector<ByValSite> detect_byval_params(const std::string& source, const analysis::ParseFlags& flags = {});
std::optional<ByValSite> detect_byval_in(const std::string& source, const std::optional<std::string>& func,
                                         const analysis::ParseFlags& flags = {});

// Function inventory, spans and the sensor's questions.
std::vector<std::string> detect_all_functions(const std::string& source,
                                              const analysis::ParseFlags& flags = {});
std::optional<Span> detect_func_span(const std::string& source, const std::string& func,
                                     const analysis::ParseFlags& flags = {});
std::vector<std::string> detect_parse_errors(const std::string& source,
                                             const analysis::ParseFlags& flags = {});
std::vector<std::string> detect_template_candidates(const std::string& source,
                                                    const analysis::ParseFlags& flags = {});
std::optional<std::string> detect_side_effect_reason(const std::string& source, const std::string& func,
                                                     const analysis::ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp
