// Swaps one local std::map for std::unordered_map (hashing in place of the ordered tree), adding the header.
// Only a container name the declaration writes is replaced (`std::map` or `map`), by the qualified name, so
// the result compiles under any using-directive; a map named through an alias is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"
#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::adapters::cpp::transforms {

class MapToUnorderedMap final : public TransformOf<MapToUnorderedMap, SiteTransform<MapSite>> {
 public:
  static constexpr std::string_view NAME = "map_to_unordered_map";
  MapToUnorderedMap() : TransformOf(NAME) {}

  engine::Contract contract() const override;
  std::vector<engine::Skip> refusals(const std::string& source) const override;
  RewriteResult rewrite(const std::string& source) const override;
  std::optional<std::string_view> rationale() const override {
    return "std::map used for lookups — unordered_map avoids O(log n) tree overhead (legal iff order not "
           "observed)";
  }
  std::string type_name() const override { return "MapToUnorderedMap"; }

 protected:
  std::vector<MapSite> all_sites(const std::string& source) const override;
  std::optional<MapSite> site_in(const std::string& source, const std::string& func) const override;
  // A written container name whose order is unobserved.
  bool legal(const std::string& source, const MapSite& site) const override;
  std::string illegal_because(const std::string& source, const MapSite& site) const override;
};

// The map is used only as the object of member calls and subscripts inside its function, and never iterated
// (range-for, begin/cbegin/rbegin/crbegin, lower_bound, upper_bound, equal_range): order then cannot show.
// False for a site outside any function definition.
bool order_unobserved(const std::string& source, const MapSite& site, const analysis::ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::transforms
