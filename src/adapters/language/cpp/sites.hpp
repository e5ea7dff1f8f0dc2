// The records every site detector fills and every transform reads. Offsets are byte offsets into the exact
// source text that was examined; spans are half-open [start, end).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::adapters::cpp {

// A half-open byte span (start, end).
using Span = std::pair<std::size_t, std::size_t>;

// A vector, string or unordered map grown in a loop without a prior reservation.
struct GrowthSite {
  std::optional<std::string> func;  // absent only from the pattern fallback with no function header before it
  std::string var;                  // the container variable
  std::optional<std::string> bound;  // expression for the reservation; absent means "do not rewrite"
  std::size_t insert_at = 0;         // just past the ';' that ends the declaration
  std::string elem_type;             // informational: element type, "char" for strings, "" for maps
  friend bool operator==(const GrowthSite&, const GrowthSite&) = default;
};

// A std::map declaration. [type_start, type_end) is the container's name as the declaration writes it
// ("std::map", or "map" under a using-directive or a using-declaration); an empty span at the declaration's
// start when an alias or a typedef names it, which no rule rewrite can change in place.
struct MapSite {
  std::optional<std::string> func;
  std::string var;
  std::string key;
  std::string val;
  std::size_t type_start = 0;
  std::size_t type_end = 0;
  friend bool operator==(const MapSite&, const MapSite&) = default;
};

// A std::list grown at its back and never used in a list-only call; [type_start, type_end) as in MapSite
// ("std::list", "list", or empty for an alias).
struct ListSite {
  std::optional<std::string> func;
  std::string var;
  std::string elem;
  std::size_t type_start = 0;
  std::size_t type_end = 0;
  friend bool operator==(const ListSite&, const ListSite&) = default;
};

// `if (m.count(k) ...)` followed by `m.at(k)` / `m[k]` in the then-branch.
struct FuseSite {
  std::optional<std::string> func;
  std::string var;
  std::string key;
  std::size_t if_start = 0;
  std::size_t cond_start = 0;
  std::size_t cond_end = 0;
  std::vector<Span> accesses;  // rising, non-overlapping, never empty
  std::string indent;          // leading white space of the `if` line, "" when other text precedes the `if`
  friend bool operator==(const FuseSite&, const FuseSite&) = default;
};

// A record-typed parameter passed by value, with its const-reference replacement.
struct ByValSite {
  std::string func;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string new_text;
  std::string old_text;
  friend bool operator==(const ByValSite&, const ByValSite&) = default;
};

// The kinds of site the syntax-tree detectors find, one per detector.
enum class SiteKind { growth, string_growth, umap_growth, map, list, fuse, byval };

// Every site of one kind: the alternative is the kind's record list (all three growth kinds share
// GrowthSite).
using Sites = std::variant<std::vector<GrowthSite>, std::vector<MapSite>, std::vector<ListSite>,
                           std::vector<FuseSite>, std::vector<ByValSite>>;

}  // namespace quorvane::adapters::cpp
