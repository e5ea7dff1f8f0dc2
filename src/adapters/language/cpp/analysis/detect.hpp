// Syntax-tree site detection: one detector per kind of site, run over every in-file function definition of a
// source (as parsed with the flags given). Offsets in every result are byte offsets into `source`.
// Nothing here catches a failure of the parse: the guarded entry points (cpp/detectors) turn failures into
// empty results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/detect_inventory.hpp"
#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis {

// The single-site forms (`*_ast`, the first site of the text; `*_in_ast`, a named function's) are the
// package's questions one at a time, which its tests ask; the guarded entry points read the lists.

// Every site of `kind`: at most one per function (every by-value parameter for SiteKind::byval), functions in
// source order.
Sites sites(SiteKind kind, const std::string& source, const ParseFlags& flags = {});

// Vector growth.
std::vector<GrowthSite> all_growth(const std::string& source, const ParseFlags& flags = {});
std::optional<GrowthSite> growth_ast(const std::string& source, const ParseFlags& flags = {});
std::optional<GrowthSite> growth_in_ast(const std::string& source, const std::string& func,
                                        const ParseFlags& flags = {});

// String growth.
std::vector<GrowthSite> all_string_growth(const std::string& source, const ParseFlags& flags = {});
std::optional<GrowthSite> string_growth_in_ast(const std::string& source, const std::string& func,
                                               const ParseFlags& flags = {});

// Unordered-map growth (always with a bound).
std::vector<GrowthSite> all_umap_growth(const std::string& source, const ParseFlags& flags = {});
std::optional<GrowthSite> umap_growth_in_ast(const std::string& source, const std::string& func,
                                             const ParseFlags& flags = {});

// std::map declarations.
std::vector<MapSite> all_map(const std::string& source, const ParseFlags& flags = {});
std::optional<MapSite> map_ast(const std::string& source, const ParseFlags& flags = {});
std::optional<MapSite> map_in_ast(const std::string& source, const std::string& func,
                                  const ParseFlags& flags = {});

// std::list declarations that could be vectors.
std::vector<ListSite> all_list(const std::string& source, const ParseFlags& flags = {});
std::optional<ListSite> list_ast(const std::string& source, const ParseFlags& flags = {});
std::optional<ListSite> list_in_ast(const std::string& source, const std::string& func,
                                    const ParseFlags& flags = {});

// Membership test followed by look-ups of the same key.
std::vector<FuseSite> all_fuse(const std::string& source, const ParseFlags& flags = {});
std::optional<FuseSite> fuse_ast(const std::string& source, const ParseFlags& flags = {});
std::optional<FuseSite> fuse_in_ast(const std::string& source, const std::string& func,
                                    const ParseFlags& flags = {});

// Record parameters passed by value: every one of every function.
std::vector<ByValSite> byval_params(const std::string& source, const ParseFlags& flags = {});
std::optional<ByValSite> byval_in_ast(const std::string& source, const std::string& func,
                                      const ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::analysis
