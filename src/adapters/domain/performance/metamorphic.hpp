// The metamorphic oracle: a function of a std::vector<int> to an integer must give the same value for a
// vector and for a permutation of it. It can only reject, and stands down where the property does not apply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance {

inline constexpr std::string_view PERMUTATION_INVARIANCE = "permutation-invariance";

class MetamorphicOracle : public engine::Metamorphic {
 public:
  // Looks for clang++, then g++, on the PATH, once; of the configuration only the build time-out is read.
  // Builds and runs go through `runner`.
  MetamorphicOracle(const engine::Config& config, std::shared_ptr<const runtime::ProcessRunner> runner);

  // Whether a compiler was found.
  bool enabled() const noexcept { return cxx_.has_value(); }

  // Builds both texts with a driver appended, in a "quorvane-meta-" directory of its own removed on return.
  // Failures to build or run are verdicts; failures to make the directory or write a file throw.
  engine::MetaVerdict check(const std::string& orig_source, const std::string& var_source,
                            const std::string& func) override;

 private:
  std::optional<std::string> cxx_;
  std::shared_ptr<const runtime::ProcessRunner> runner_;
  int build_timeout_sec_;
};

}  // namespace quorvane::adapters::performance
