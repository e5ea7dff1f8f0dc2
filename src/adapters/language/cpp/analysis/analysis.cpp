#include "adapters/language/cpp/analysis/analysis.hpp"

#include <mutex>

#include "adapters/language/cpp/analysis/safety.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// Forwards every operation to the module that owns it.
class LibclangAnalysis final : public Analysis {
 public:
  void set_parse_args(const std::optional<Flags>& flags) override { analysis::set_parse_args(flags); }
  std::vector<std::string> parse_errors(const std::string& source, const Flags& extra) override {
    return analysis::parse_errors(source, extra);
  }
  std::optional<Signature> signature(const std::string& source, const std::string& func) override {
    return analysis::signature(source, func);
  }
  std::string qualified_name(const std::string& source, const std::string& func) override {
    return analysis::qualified_name(source, func);
  }
  std::optional<std::vector<Field>> aggregate_fields(const std::string& source, const std::string& type_name,
                                                     const Flags& extra) override {
    return analysis::aggregate_fields(source, type_name, extra);
  }
  std::string clean_type(CXType ct) override { return analysis::clean_type(ct); }
  std::map<int, PointerLength> pointer_length_pairs(const std::string& source, const std::string& func) override {
    return analysis::pointer_length_pairs(source, func);
  }
  std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func) override {
    return analysis::side_effect_reason(source, func);
  }
  std::vector<std::string> template_candidates(const std::string& source, const Flags& extra) override {
    return analysis::template_candidates(source, extra);
  }
  std::vector<WrittenParam> written_params(const std::string& source, const std::string& func) override {
    return analysis::written_params(source, func);
  }
};

struct FacadeState {
  std::mutex mu;
  FacadeLoader loader;
  std::shared_ptr<Analysis> loaded;
};

FacadeState& state() {
  static FacadeState s;
  return s;
}

}  // namespace

namespace detail {

std::shared_ptr<Analysis> load_libclang_facade() {
  CXIndex probe = clang_createIndex(0, 0);
  if (probe == nullptr) throw LibclangUnavailable("libclang could not create an index");
  clang_disposeIndex(probe);
  return std::make_shared<LibclangAnalysis>();
}

}  // namespace detail

std::shared_ptr<Analysis> facade() {
  FacadeState& s = state();
  std::lock_guard lk(s.mu);
  if (!s.loaded) s.loaded = s.loader ? s.loader() : detail::load_libclang_facade();
  return s.loaded;
}

void set_facade_loader(FacadeLoader loader) {
  FacadeState& s = state();
  std::lock_guard lk(s.mu);
  s.loader = std::move(loader);
  s.loaded.reset();
}

}  // namespace quorvane::adapters::cpp::analysis
