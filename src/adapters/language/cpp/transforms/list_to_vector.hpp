// Swaps one local std::list that is only grown at the back for std::vector (contiguous), adding the header.
// As with the map swap, only a written container name is replaced, and a list named through an alias is
// refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"
#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::adapters::cpp::transforms {

class ListToVector final : public TransformOf<ListToVector, SiteTransform<ListSite>> {
 public:
  static constexpr std::string_view NAME = "list_to_vector";
  ListToVector() : TransformOf(NAME) {}

  engine::Contract contract() const override;
  std::vector<engine::Skip> refusals(const std::string& source) const override;
  RewriteResult rewrite(const std::string& source) const override;
  std::optional<std::string_view> rationale() const override {
    return "std::list built by push_back and iterated — std::vector is contiguous (cache-friendly), far "
           "faster "
           "to traverse (legal iff no push_front/splice)";
  }
  std::string type_name() const override { return "ListToVector"; }

 protected:
  std::vector<ListSite> all_sites(const std::string& source) const override;
  // A written container name with no handle held across its growth.
  bool legal(const std::string& source, const ListSite& site) const override;
  std::string illegal_because(const std::string& source, const ListSite& site) const override;
};

// No iterator, element reference or element pointer of the list is taken before its last
// `push_back`/`emplace_back` in the function (vector growth would invalidate it); the list is otherwise used
// only as the object of member calls there. False for a site outside any function definition.
bool no_handle_across_growth(const std::string& source, const ListSite& site,
                             const analysis::ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::transforms
