// Fuses `if (m.count(k)) ... m.at(k) / m[k] ...` into one search:
// `if (auto quorvane_it = m.find(k); quorvane_it != m.end()) ... quorvane_it->second ...`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"
#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::adapters::cpp::transforms {

class FuseMapLookup final : public TransformOf<FuseMapLookup, SiteTransform<FuseSite>> {
 public:
  static constexpr std::string_view NAME = "fuse_map_lookup";
  FuseMapLookup() : TransformOf(NAME) {}

  engine::Contract contract() const override;
  RewriteResult rewrite(const std::string& source) const override;
  std::optional<std::string_view> rationale() const override {
    return "if(m.count(k)) … m.at(k) does two lookups — one find() does the job";
  }
  std::string type_name() const override { return "FuseMapLookup"; }

 protected:
  std::vector<FuseSite> all_sites(const std::string& source) const override;
  // fusable.
  bool legal(const std::string& source, const FuseSite& site) const override;
  std::string illegal_because(const std::string& source, const FuseSite& site) const override;
};

// The iterator the rewrite declares in the `if`'s init-statement.
inline constexpr std::string_view FUSED_ITERATOR = "quorvane_it";

// The site can be fused without changing what the then-branch sees: the condition means "the key is present"
// (a bare count, or `> 0`, `!= 0`, `>= 1`, `== 1`); the then-branch names the container only in its accesses;
// before the last access the key is not assigned, incremented, redeclared, passed to a call or reached
// through a member; and the function does not already use the iterator's name.
bool fusable(const std::string& source, const FuseSite& site, const analysis::ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::transforms
