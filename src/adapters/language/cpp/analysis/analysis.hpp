// The analysis facade: the one interface through which code outside the syntax-tree analyses reaches them, so
// that a facade whose loading fails can stand in and callers can exercise their degraded paths. Nothing here
// names a libclang type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/sites.hpp"
#include "util/errors.hpp"

namespace quorvane::adapters::cpp::analysis {

// libclang cannot be used in this process; raised by loading the facade.
class LibclangUnavailable : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "LibclangUnavailable"; }
};

// The public operations of parsing, type, pointer and safety analysis and of site detection, each as its
// module defines it. Every question carries the parse flags of its unit: nothing a caller asked before
// changes how a source is read.
class Facade {
 public:
  virtual ~Facade() = default;

  // Up to five distinct error diagnostics, or the single parse-failure text.
  virtual std::vector<std::string> parse_errors(const std::string& source, const ParseFlags& flags) = 0;
  // Name, signature, written and buffer parameters and aggregate fields of an in-file function, read
  // together; absent when there is none. A failed parse throws.
  virtual std::optional<FunctionFacts> function_facts(const std::string& source, const std::string& func,
                                                      const ParseFlags& flags) = 0;
  // Why a function has effects the output comparison cannot see; absent when there is none.
  virtual std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func,
                                                        const ParseFlags& flags) = 0;
  // How the body of `func` changes its parameter `param` ("calls the non-const member 'erase' on 'a'"); none
  // when it only reads it. A facade that cannot tell says so.
  virtual std::optional<std::string> param_change_reason(const std::string& /*source*/,
                                                         const std::string& /*func*/,
                                                         const std::string& param,
                                                         const ParseFlags& /*flags*/) {
    return "may change '" + param + "' (not analysed)";
  }
  // The first error of `source` that `baseline`, parsed with the same flags, does not have; absent when it
  // adds none. The default compares the two parse_errors() lists.
  virtual std::optional<std::string> added_parse_error(const std::string& baseline, const std::string& source,
                                                       const ParseFlags& flags);
  // Why concurrent calls of `func` may touch the same memory; absent when nothing says so. The default
  // cannot tell, and says so.
  virtual std::optional<std::string> shared_state_reason(const std::string& source, const std::string& func,
                                                         const ParseFlags& flags);
  // Names of in-file function templates that look optimizable.
  virtual std::vector<std::string> template_candidates(const std::string& source,
                                                       const ParseFlags& flags) = 0;

  // Every site of one kind, functions in source order; the alternative held is the kind's record list.
  virtual Sites sites(SiteKind kind, const std::string& source, const ParseFlags& flags) = 0;
  // Names of the in-file function definitions, each once, at its first definition.
  virtual std::vector<std::string> all_functions(const std::string& source, const ParseFlags& flags) = 0;
  // Byte span of the whole first definition named `func`; absent when there is none.
  virtual std::optional<Span> func_span(const std::string& source, const std::string& func,
                                        const ParseFlags& flags) = 0;
};

// The units parsed on the calling thread while a scope lives belong to it, and the memo lets go of them when
// it ends, whatever room the memo has left: a codebase run holds one per unit, so that a unit done keeps no
// parse (nor the results kept with it) from the units after it. Scopes nest; the innermost owns.
class ParseScope {
 public:
  ParseScope();
  ~ParseScope();
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;

 private:
  std::uint64_t id_;
  std::uint64_t outer_;
};

// The process-wide facade, loaded on first use and kept for the life of the process. A failed load throws the
// loader's error (LibclangUnavailable for libclang) and keeps nothing, so the next call tries again.
std::shared_ptr<Facade> facade();

}  // namespace quorvane::adapters::cpp::analysis
