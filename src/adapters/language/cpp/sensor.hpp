// The C++ sensor: turns a target file into one round's evidence: the functions worth considering, the ones
// that cannot be verified (as skips), and the hot function, written into the target's `symbol`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/micro_profiler.hpp"
#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp {

// Why the verifier cannot check `func` of `source` parsed with `flags` (a parameter or result type it cannot
// build or compare, or an empty text for a reason it cannot name); none when it can. The verifier's own test,
// passed in so that the sensor does not depend on the verifier.
using UnverifiableReason = std::function<std::optional<std::string>(
    const std::string& source, const std::string& func, const analysis::ParseFlags& flags)>;

class CppSensor : public engine::Sensor {
 public:
  // The micro-profiler's builds and runs go through `runner`.
  CppSensor(engine::Config config, UnverifiableReason unverifiable,
            std::shared_ptr<const runtime::ProcessRunner> runner)
      : config_(std::move(config)), unverifiable_(std::move(unverifiable)), runner_(std::move(runner)) {}

  // OSError when the file cannot be read, ValueError when it is not UTF-8 (the target is then untouched);
  // errors of the harness generator and the micro-profiler pass through.
  engine::Evidence collect(const std::shared_ptr<engine::Target>& target,
                           const std::set<std::string>& exclude = {}) override;

 protected:
  // Times `funcs` in `source`: the micro-profiler. Called only on a miss of the memo.
  virtual Timings profile(const std::string& source, const std::vector<std::string>& funcs);

 private:
  // The memoised micro-profile, keyed by (digest of the source, the names sorted).
  const Timings& profile_cached(const std::string& source, const std::vector<std::string>& funcs);
  // The costs of `funcs_all` when there is more than one, from the configured profile when it names any of
  // them, else micro-profiled; `profiler` says which. Empty for one function: nothing to compare.
  Timings time_candidates(const std::string& source, const std::vector<std::string>& funcs_all,
                          std::string& profiler);

  engine::Config config_;
  UnverifiableReason unverifiable_;
  std::shared_ptr<const runtime::ProcessRunner> runner_;
  std::map<std::pair<std::string, std::vector<std::string>>, Timings> prof_cache_;
};

}  // namespace quorvane::adapters::cpp
