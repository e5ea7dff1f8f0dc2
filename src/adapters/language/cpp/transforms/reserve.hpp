// Reservation before a growth loop: a vector, string or unordered map grown in a counted loop gets
// `if ((B) > 0) V.reserve(B);` right after its declaration, so it is sized once instead of growing step by
// step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"
#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::adapters::cpp::transforms {

// Text put into a source at one offset, nothing taken out.
struct Insertion {
  std::size_t at = 0;
  std::string text;
};

// The insertion, the legality test and the display patch the three reservations share.
class ReserveBase : public SiteTransform<GrowthSite> {
 public:
  RewriteResult rewrite(const std::string& source) const override;

 protected:
  explicit ReserveBase(std::string_view name) : SiteTransform(name) {}

  // A bound the reservation can evaluate ahead of the loop.
  bool legal(const std::string& source, const GrowthSite& site) const override;
  std::string illegal_because(const std::string& source, const GrowthSite& site) const override;
  std::string patch(const std::string& source, const GrowthSite& site) const;
};

class ReserveBeforePushback final : public TransformOf<ReserveBeforePushback, ReserveBase> {
 public:
  static constexpr std::string_view NAME = "reserve_before_pushback";
  ReserveBeforePushback() : TransformOf(NAME) {}
  engine::Contract contract() const override;
  std::optional<std::string_view> rationale() const override {
    return "vector grown by push_back with no prior reserve()";
  }
  std::string type_name() const override { return "ReserveBeforePushback"; }

 protected:
  std::vector<GrowthSite> all_sites(const std::string& source) const override;
  // With the pattern fallback when the syntax tree finds nothing there.
  std::optional<GrowthSite> site_in(const std::string& source, const std::string& func) const override;
};

class ReserveString final : public TransformOf<ReserveString, ReserveBase> {
 public:
  static constexpr std::string_view NAME = "reserve_string";
  ReserveString() : TransformOf(NAME) {}
  engine::Contract contract() const override;
  std::optional<std::string_view> rationale() const override {
    return "std::string grown by += with no prior reserve()";
  }
  std::string type_name() const override { return "ReserveString"; }

 protected:
  std::vector<GrowthSite> all_sites(const std::string& source) const override;
};

class ReserveUnorderedMap final : public TransformOf<ReserveUnorderedMap, ReserveBase> {
 public:
  static constexpr std::string_view NAME = "reserve_unordered_map";
  ReserveUnorderedMap() : TransformOf(NAME) {}
  engine::Contract contract() const override;
  std::optional<std::string_view> rationale() const override {
    return "std::unordered_map grown in a loop with no reserve() — rehashes ~log2(n)×";
  }
  std::string type_name() const override { return "ReserveUnorderedMap"; }

 protected:
  std::vector<GrowthSite> all_sites(const std::string& source) const override;
};

// A bound the reservation may evaluate ahead of the loop: names, members, literals, casts, arithmetic and
// `size()`/`length()` only; any other call, `++`, `--`, an assignment, `&&`, `||`, `?:`, `,` or a subscript
// (an operator[] may insert) disqualifies it.
bool side_effect_free_bound(std::string_view bound);

// Whether every name `bound` reads (members, keywords and type names aside) is spelled in `source` before
// byte `at`, so that a reservation inserted there can see it.
bool bound_visible_at(const std::string& source, std::size_t at, std::string_view bound);

}  // namespace quorvane::adapters::cpp::transforms
