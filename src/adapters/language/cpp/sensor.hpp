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

namespace quorvane::adapters::cpp {

// Why the verifier cannot check `func` of `source` parsed with `flags` (a parameter or result type it cannot
// build or compare, or an empty text for a reason it cannot name); none when it can. The verifier's own test,
// passed in so that the sensor does not depend on the verifier.
using UnverifiableReason = std::function<std::optional<std::string>(
    const std::string& source, const std::string& func, const analysis::ParseFlags& flags)>;

class CppSensor : public engine::Sensor {
 public:
  CppSensor(engine::Config config, UnverifiableReason unverifiable)
      : config_(std::move(config)), unverifiable_(std::move(unverifiable)) {}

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
  UnverifiableReason unverifiable_;
  std::map<std::pair<std::string, std::vector<std::string>>, Timings> prof_cache_;
};

// The in-file functions of one source and whom each calls, found from the source's tokens (lexed once, at the
// first question that needs them).
class CallGraph {
 public:
  CallGraph(const std::string& source, const std::vector<std::string>& in_file,
            analysis::ParseFlags flags = {});
  // Why `func` has an effect the output comparison cannot see: its own, or that of an in-file function it
  // calls, directly or through others ("calls helper(), which ..."). None when there is none.
  std::optional<std::string> side_effect_reason(const std::string& func);

 private:
  const std::vector<std::string>& callees(const std::string& func);
  // Lexes the source into idents_ and callable_.
  void index();

  const std::string& source_;
  std::vector<std::string> in_file_;
  analysis::ParseFlags flags_;      // the unit's parse flags, carried by every question on the source
  std::set<std::string> callable_;  // the names that occur before a '(' more than once
  std::vector<std::pair<std::size_t, std::size_t>> idents_;  // (start, end) of each identifier before a '('
  bool indexed_ = false;
  std::map<std::string, std::vector<std::string>> callees_;
  std::map<std::string, std::optional<std::string>> own_;
};

}  // namespace quorvane::adapters::cpp
