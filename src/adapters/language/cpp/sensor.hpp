// The C++ sensor: turns a target file into one round's evidence: the functions worth considering, the ones
// that cannot be verified (as skips), and the hot function, written into the target's `symbol`.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/language/cpp/micro_profiler.hpp"
#include "engine/config.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::cpp {

class CppSensor : public engine::Sensor {
 public:
  explicit CppSensor(engine::Config config) : config_(std::move(config)) {}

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

  engine::Config config_;
  std::map<std::pair<std::string, std::vector<std::string>>, Timings> prof_cache_;
};

// Why `func` has an effect the output comparison cannot see: its own, or that of an in-file function it calls,
// directly or through others ("calls helper(), which ..."). None when there is none.
std::optional<std::string> side_effect_reason_through_calls(const std::string& source, const std::string& func,
                                                            const std::vector<std::string>& in_file);

}  // namespace quorvane::adapters::cpp
