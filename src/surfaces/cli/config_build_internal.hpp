// Test seams of the configuration builder: CTest discovery replaced by a function the test supplies.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/tools.hpp"

namespace quorvane::surfaces::cli::testing {

// What build_config calls in place of CTest discovery: (build directory, target file) to what was found.
using DiscoverFn =
    std::function<api::Discovery(const std::string& build_dir, const std::optional<std::string>& target)>;

// Replaces CTest discovery for as long as it lives; the real discovery comes back afterwards. Not nestable
// across threads: build_config runs on the one thread that executes a command.
class DiscoveryOverride {
 public:
  explicit DiscoveryOverride(DiscoverFn fn);
  ~DiscoveryOverride();
  DiscoveryOverride(const DiscoveryOverride&) = delete;
  DiscoveryOverride& operator=(const DiscoveryOverride&) = delete;

 private:
  DiscoverFn previous_;
};

}  // namespace quorvane::surfaces::cli::testing
