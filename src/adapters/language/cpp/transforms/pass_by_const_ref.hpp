// Passes a record-typed parameter by const reference instead of by value, saving the per-call copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/sites.hpp"
#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::adapters::cpp::transforms {

class PassByConstRef final : public TransformOf<PassByConstRef, SiteTransform<ByValSite>> {
 public:
  static constexpr std::string_view NAME = "pass_by_const_ref";
  PassByConstRef() : TransformOf(NAME) {}

  engine::Contract contract() const override;
  RewriteResult rewrite(const std::string& source) const override;
  std::optional<std::string_view> rationale() const override {
    return "heavy parameter passed by value — a const& avoids the per-call copy";
  }
  std::string type_name() const override { return "PassByConstRef"; }
  // A function whose parameter could become a const reference but for a declaration elsewhere (a header):
  // said, since the change would need that file too.
  std::vector<engine::Skip> refusals(const std::string& source) const override;

 protected:
  std::vector<ByValSite> all_sites(const std::string& source) const override;
  // safe_as_const_ref.
  bool legal(const std::string& source, const ByValSite& site) const override;
  std::string illegal_because(const std::string& source, const ByValSite& site) const override;
  // The first legal parameter of the scoped function, or of the file: one unsafe parameter does not hide a
  // safe one after it.
  std::optional<ByValSite> site(const std::string& source) const override;
};

// Why the parameter may not become a const reference: the body changes it (a write, a non-const member
// call, a non-const reference or address taken, a hand-off by non-const reference), the function can write
// through another parameter, it has an un-modelled side effect, or it is declared elsewhere (see
// declared_elsewhere). None when it may.
std::optional<std::string> const_ref_refusal(const std::string& source, const ByValSite& site,
                                             const analysis::ParseFlags& flags = {});

// Why the signature of `func` may not change: the file or a header it includes declares the function again,
// and a unit compiled against that declaration would call a function that no longer exists.
std::optional<std::string> declared_elsewhere(const std::string& source, const std::string& func,
                                              const analysis::ParseFlags& flags = {});

// No refusal: the parameter may become a const reference without a silent change.
bool safe_as_const_ref(const std::string& source, const ByValSite& site,
                       const analysis::ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::transforms
