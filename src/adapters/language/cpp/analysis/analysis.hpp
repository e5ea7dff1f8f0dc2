// The analysis facade: the one interface through which code outside the syntax-tree analyses reaches them, so
// that a facade whose loading fails can stand in and callers can exercise their degraded paths.
#pragma once

#include <clang-c/Index.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/params.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/pointers.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "util/errors.hpp"

namespace quorvane::adapters::cpp::analysis {

// libclang cannot be used in this process; raised by loading the facade.
class LibclangUnavailable : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "LibclangUnavailable"; }
};

// The public operations of parsing, type, pointer and safety analysis, each as its module defines it.
class Analysis {
 public:
  virtual ~Analysis() = default;

  // Stores the calling thread's extra parse flags for the unit it analyses next.
  virtual void set_parse_args(const std::optional<Flags>& flags) = 0;
  // Up to five distinct error diagnostics, or the single parse-failure text.
  virtual std::vector<std::string> parse_errors(const std::string& source, const Flags& extra = {}) = 0;
  // Parameter and return type spellings of an in-file function; absent when there is none.
  virtual std::optional<Signature> signature(const std::string& source, const std::string& func) = 0;
  // Namespace-qualified name of an in-file function.
  virtual std::string qualified_name(const std::string& source, const std::string& func) = 0;
  // Public fields with clean types of a simple aggregate; absent when there is none.
  virtual std::optional<std::vector<Field>> aggregate_fields(const std::string& source, const std::string& type_name,
                                                             const Flags& extra = {}) = 0;
  // Harness-friendly spelling of a type.
  virtual std::string clean_type(CXType ct) = 0;
  // Read-only buffer parameters with their length parameters, keyed by position.
  virtual std::map<int, PointerLength> pointer_length_pairs(const std::string& source, const std::string& func) = 0;
  // Why a function has effects the output comparison cannot see; absent when there is none.
  virtual std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func) = 0;
  // Names of in-file function templates that look optimizable.
  virtual std::vector<std::string> template_candidates(const std::string& source, const Flags& extra = {}) = 0;
  // Positions and type spellings of the parameters an in-file function can write through (non-const lvalue
  // references); empty when there is none.
  virtual std::vector<WrittenParam> written_params(const std::string& source, const std::string& func) = 0;
};

using FacadeLoader = std::function<std::shared_ptr<Analysis>()>;

// The process-wide facade, loaded on first use and kept for the life of the process. A failed load throws the
// loader's error (LibclangUnavailable for libclang) and keeps nothing, so the next call tries again.
std::shared_ptr<Analysis> facade();

// Replaces the loader and forgets a loaded facade; an empty loader restores the libclang one. For tests and
// set-ups that simulate a missing libclang.
void set_facade_loader(FacadeLoader loader);

namespace detail {
// Loads the libclang-backed facade; throws LibclangUnavailable when libclang cannot create an index.
std::shared_ptr<Analysis> load_libclang_facade();
}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
