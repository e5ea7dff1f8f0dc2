// Test seams of the setup commands: the tool probes of the environment check and the demo's prerequisite,
// and the demo's optimizing run. An unset member keeps the real behaviour.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/records.hpp"

namespace quorvane::surfaces::cli::testing {

struct SetupSeams {
  std::function<std::optional<std::string>(const std::string& name)> which;  // an executable on PATH
  std::function<bool()> has_libclang;
  std::function<std::optional<std::string>()> sanitizer_toolchain;
  std::function<bool()> isolation_available;
  std::function<bool()> memory_cap_available;
  std::function<std::optional<std::string>()> process_bound;  // how candidate runs' processes are bounded
  std::function<std::vector<std::string>()> ccache_prefix;
  std::function<std::vector<std::string>(const std::string& cxx)> fast_linker;
  // The demo's Engine optimize with write-back, given the demo's configuration and the sample's path.
  std::function<std::vector<engine::Verdict>(const engine::Config& config, const std::string& file)> optimize;
};

// Installs `seams` for its lifetime; not nested, not thread-safe (tests are single-threaded here).
class ScopedSetupSeams {
 public:
  explicit ScopedSetupSeams(SetupSeams seams);
  ~ScopedSetupSeams();
  ScopedSetupSeams(const ScopedSetupSeams&) = delete;
  ScopedSetupSeams& operator=(const ScopedSetupSeams&) = delete;
};

}  // namespace quorvane::surfaces::cli::testing
