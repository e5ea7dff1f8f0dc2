// The invariant gate: the one place that decides a rewrite is accepted.
#pragma once

#include <memory>
#include <string>

#include "engine/config.hpp"
#include "engine/records.hpp"
#include "engine/ports.hpp"

namespace quorvane::engine {

// What the project's own tests said about a variant.
struct ReuseVerdict {
  bool available = false;
  bool passed = false;
  std::string detail{};
};

// What the project's own benchmark said about a variant; times in wall-clock seconds.
struct BenchVerdict {
  bool available = false;
  bool faster = false;
  double before = 0.0;
  double after = 0.0;
  double delta_pct = 0.0;
  int runs = 0;
  std::string detail{};
  Objectives vector{};
};

// What a metamorphic property check said about a variant.
struct MetaVerdict {
  bool applicable = false;
  bool passed = false;
  std::string prop{};
  std::string detail{};
};

// The project's own tests and benchmark as a verification oracle; the registry supplies the real one.
class TestReuse {
 public:
  virtual ~TestReuse() = default;
  // A test command is configured.
  virtual bool enabled() = 0;
  // A benchmark command or executable is configured.
  virtual bool bench_enabled() = 0;
  virtual ReuseVerdict confirm(const Target& orig, const Variant& var) = 0;
  virtual BenchVerdict bench(const Target& orig, const Variant& var) = 0;
};

// A metamorphic property of the function, checked on the original and on the variant.
class Metamorphic {
 public:
  virtual ~Metamorphic() = default;
  virtual MetaVerdict check(const std::string& orig_source, const std::string& var_source,
                            const std::string& func) = 0;
};

// Runs the oracles in a fixed order (cheap checks first) and returns one verdict. Keeps no state between
// decisions; a rejection is a verdict, never an error, and the gate catches nothing.
class InvariantGate {
 public:
  InvariantGate(std::shared_ptr<CorrectnessOracle> correctness, std::shared_ptr<PerformanceOracle> performance,
                std::shared_ptr<const Config> policy, std::shared_ptr<TestReuse> reuse = nullptr,
                std::shared_ptr<Metamorphic> meta = nullptr);

  // One decision on `var`, a rewrite of `orig`. `candidate` only travels into the verdict; `inputs` goes to
  // the correctness oracle unchanged. The harness path's work directory ("quorvane-verify-...", under the
  // system temporary directory) is gone when this returns or throws.
  Verdict decide(const Target& orig, const Variant& var, const Candidate& candidate,
                 const HeldOutInputs* inputs) const;

 private:
  Verdict decide_via_tests(const Target& orig, const Variant& var, const Candidate& candidate) const;

  std::shared_ptr<CorrectnessOracle> correctness_;
  std::shared_ptr<PerformanceOracle> performance_;
  std::shared_ptr<const Config> policy_;
  std::shared_ptr<TestReuse> reuse_;
  std::shared_ptr<Metamorphic> meta_;
};

namespace detail {
// The whole file at `path` as UTF-8 text, or the empty text when it cannot be opened, read or decoded.
std::string read_or_empty(const std::string& path);
}  // namespace detail

}  // namespace quorvane::engine
