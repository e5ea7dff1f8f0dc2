// Parts of site detection that only its own sources, its tests and its benchmark reach: the computations
// whose results each parsed unit keeps, run afresh, and the sizes the unit memo counts for those results.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The in-file function names, each once at its first definition, and the span of each name's first
// definition.
struct FunctionInventory {
  std::vector<std::string> names;
  std::unordered_map<std::string, Span> spans;
};

// Every site of `kind` in the listed functions, computed afresh; the caller holds list.lock(). Throws
// ValueError for a kind without a detector.
Sites collect_sites(SiteKind kind, const FunctionList& list);

// The inventory of the listed functions, computed afresh; the caller holds list.lock().
FunctionInventory collect_inventory(const FunctionList& list);

// Object and heap bytes of a kept result.
std::size_t kept_bytes(const Sites& sites);
std::size_t kept_bytes(const FunctionInventory& inventory);

}  // namespace quorvane::adapters::cpp::analysis::detail
