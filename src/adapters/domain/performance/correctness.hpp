// The correctness oracle of the harness path: the differential test of the harness programs before and after
// a rewrite on the held-out inputs (rung 1), then the sanitizer rung (rung 3).
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/domain/performance/sanitizers.hpp"
#include "engine/config.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::performance {

class PerfCorrectnessOracle : public engine::CorrectnessOracle {
 public:
  // Takes `config` as checked where it was read. Builds, probes and runs go through `runner`.
  PerfCorrectnessOracle(engine::Config config, std::shared_ptr<const runtime::ProcessRunner> runner);

  // Reads the original from `orig.file` (strict UTF-8, universal newlines) and judges `var.source_after`
  // against it on `inputs` (this adapter's HeldOutInputs; any other object gives no check input, which
  // proves nothing). Builds into `ctx->workdir`, or into a "quorvane-corr-" directory of its own, removed on
  // every way out. A failed build, a failed run and a divergence are verdicts; unreadable sources throw.
  // The check builds with the compiler and in the dialect `ctx` names; where it names none (a single file),
  // in each of the single-file builds (every C++ compiler found, and strict C++20), which must give the same
  // result, and the verdict names them.
  engine::CorrectnessVerdict equivalent(const engine::Target& orig, const engine::Variant& var,
                                        const engine::HeldOutInputs* inputs,
                                        engine::VerifyCtx* ctx = nullptr) override;

 private:
  // The check with the one compiler and dialect the builds for `ctx` name (see check_cxx, check_dialect),
  // with the sanitizer rung when `want` says so. The coverage of the rewrite's new lines is judged by the
  // primary check alone: the other builds' checks compare the outputs of the same inputs.
  enum class Check { primary, second };
  // Between the primary check and the others: the decision's one benchmark size and limit lines' size, and
  // the inputs the primary check's original failed on, which the others leave out rather than running each
  // to its bound again. Each none when the primary check ended before it had one; giving the inputs gives
  // the sizes too.
  class DialectLink {
   public:
    struct Sizes {
      int bench_n = 0;
      int limit_n = 0;
    };
    void give_size(std::optional<Sizes> sizes);
    std::optional<Sizes> size() { return size_taken_.get(); }
    void give(std::optional<std::vector<std::string>> dropped);
    std::optional<std::vector<std::string>> take() { return taken_.get(); }

   private:
    std::promise<std::optional<Sizes>> size_given_;
    std::shared_future<std::optional<Sizes>> size_taken_ = size_given_.get_future().share();
    std::once_flag size_once_;
    std::promise<std::optional<std::vector<std::string>>> given_;
    std::shared_future<std::optional<std::vector<std::string>>> taken_ = given_.get_future().share();
    std::once_flag once_;
  };
  engine::CorrectnessVerdict equivalent_in(const engine::Target& orig, const std::string& orig_src,
                                           const engine::Variant& var, const engine::HeldOutInputs* inputs,
                                           engine::VerifyCtx* ctx, SanitizersWanted want,
                                           Check which = Check::primary, DialectLink* link = nullptr);
  // `v` with the compiler of its sanitizer builds named in its note, when they ran.
  engine::CorrectnessVerdict with_sanitizer_builds(engine::CorrectnessVerdict v) const;
  // The state of one equivalent_in call from phase to phase.
  struct DialectCheck;
  SanitizersWanted sanitizers_wanted() const {
    return config_.min_rung >= 3 ? SanitizersWanted::yes : SanitizersWanted::no;
  }

  engine::Config config_;
  RunSetup setup_;
};

}  // namespace quorvane::adapters::performance
