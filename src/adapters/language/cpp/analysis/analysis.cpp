#include "adapters/language/cpp/analysis/analysis.hpp"

#include <clang-c/Index.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "adapters/language/cpp/analysis/analysis_testing.hpp"
#include "adapters/language/cpp/analysis/detect.hpp"
#include "adapters/language/cpp/analysis/facts.hpp"
#include "adapters/language/cpp/analysis/params.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/safety.hpp"
#include "adapters/language/cpp/analysis/shared_state.hpp"

namespace quorvane::adapters::cpp::analysis {

// Errors are matched by their whole text: with "A" in the baseline and "A", "B" in the source, the
// answer is "B". An error whose wording differs in any way counts as added.
std::optional<std::string> Facade::added_parse_error(const std::string& baseline, const std::string& source,
                                                     const ParseFlags& flags) {
  const std::vector<std::string> had = parse_errors(baseline, flags);
  for (std::string& text : parse_errors(source, flags))
    if (std::find(had.begin(), had.end(), text) == had.end()) return std::move(text);
  return std::nullopt;
}

// Answers with a reason because an empty result would read as no shared state found.
std::optional<std::string> Facade::shared_state_reason(const std::string&, const std::string&,
                                                       const ParseFlags&) {
  return "its shared state is not analysed";
}

namespace {

// Forwards every operation to the module that owns it.
class LibclangFacade final : public Facade {
 public:
  std::vector<std::string> parse_errors(const std::string& source, const ParseFlags& flags) override {
    // The analysis:: prefix is needed here and in the methods below: the bare name would find the
    // member itself and recurse.
    return analysis::parse_errors(source, flags);
  }
  std::optional<FunctionFacts> function_facts(const std::string& source, const std::string& func,
                                              const ParseFlags& flags) override {
    return analysis::function_facts(source, func, flags);
  }
  std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func,
                                                const ParseFlags& flags) override {
    return analysis::side_effect_reason(source, func, flags);
  }
  std::optional<std::string> param_change_reason(const std::string& source, const std::string& func,
                                                 const std::string& param, const ParseFlags& flags) override {
    return analysis::param_change_reason(source, func, param, flags);
  }
  std::optional<std::string> added_parse_error(const std::string& baseline, const std::string& source,
                                               const ParseFlags& flags) override {
    return analysis::added_parse_error(baseline, source, flags);
  }
  std::optional<std::string> shared_state_reason(const std::string& source, const std::string& func,
                                                 const ParseFlags& flags) override {
    return analysis::shared_state_reason(source, func, flags);
  }
  std::vector<std::string> template_candidates(const std::string& source, const ParseFlags& flags) override {
    return analysis::template_candidates(source, flags);
  }
  Sites sites(SiteKind kind, const std::string& source, const ParseFlags& flags) override {
    return analysis::sites(kind, source, flags);
  }
  std::vector<std::string> all_functions(const std::string& source, const ParseFlags& flags) override {
    return analysis::all_functions(source, flags);
  }
  std::optional<Span> func_span(const std::string& source, const std::string& func,
                                const ParseFlags& flags) override {
    return analysis::func_span(source, func, flags);
  }
};

// `mu` guards the other two members. An empty `loader` stands for libclang, an empty `loaded` for
// nothing loaded yet.
struct FacadeState {
  std::mutex mu;
  testing::FacadeLoader loader;
  std::shared_ptr<Facade> loaded;
};

FacadeState& state() {
  static FacadeState s;
  return s;
}

// Throws LibclangUnavailable when libclang cannot create an index.
std::shared_ptr<Facade> load_libclang_facade() {
  // Created only to see whether libclang works, and disposed of at once; the facade keeps no
  // index.
  CXIndex probe = clang_createIndex(0, 0);
  if (probe == nullptr) throw LibclangUnavailable("libclang could not create an index");
  clang_disposeIndex(probe);
  return std::make_shared<LibclangFacade>();
}

}  // namespace

std::shared_ptr<Facade> facade() {
  FacadeState& s = state();
  std::lock_guard lk(s.mu);
  // The loader runs with the mutex held, so threads that arrive together share one load, and a
  // loader must not call facade() itself. If it throws, the assignment does not happen and
  // `loaded` stays empty.
  if (!s.loaded) s.loaded = s.loader ? s.loader() : load_libclang_facade();
  return s.loaded;
}

namespace testing {

// Returns the former loader so that a test can put it back; passing an empty one selects libclang
// again. Callers that already hold the old facade keep it alive through their shared pointer.
FacadeLoader set_facade_loader(FacadeLoader loader) {
  FacadeState& s = state();
  std::lock_guard lk(s.mu);
  s.loaded.reset();
  return std::exchange(s.loader, std::move(loader));
}

}  // namespace testing

}  // namespace quorvane::adapters::cpp::analysis
