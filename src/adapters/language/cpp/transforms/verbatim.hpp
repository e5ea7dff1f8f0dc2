// A whole-function rewrite proposed by a model (or replayed from the rewrite cache), spliced verbatim over
// the function's current definition. The code is untrusted: the gate builds and tests it like any other
// rewrite.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::adapters::cpp::transforms {

class VerbatimRewrite final : public TransformOf<VerbatimRewrite> {
 public:
  static constexpr std::string_view NAME = "llm_rewrite";

  // `new_code` is stored without its leading and trailing white space; nothing else is checked here. `flags`
  // are the parse flags of the unit the function is in.
  VerbatimRewrite(std::string func, std::string_view new_code, analysis::ParseFlags flags = {});

  engine::Contract contract() const override;
  // `target_func` alone, or nothing when it is empty.
  std::vector<std::string> candidates(const std::string& source) const override;
  // A definition of `target_func` exists in `source`.
  bool matches(const std::string& source) const override;
  // The splice, or none when there is no definition, the code is empty, unchanged, or not exactly one
  // definition of `target_func` (see `admissible`).
  RewriteResult rewrite(const std::string& source) const override;
  // Which check turned the splice down: "preprocessor directive", "inline assembly", "a new function 'g'",
  // a construct outside the reply subset ("the rewrite adds a const_cast", see reply_subset.hpp),
  // "side effect: ..." or "splice failed: ..."; none when `rewrite` gives a result.
  std::optional<std::string> refusal(const std::string& source) const override;
  std::optional<std::string> new_code() const override { return new_; }
  std::optional<std::string_view> rationale() const override {
    return "LLM-proposed rewrite (verified by the gate)";
  }
  std::string type_name() const override { return "VerbatimRewrite"; }

 private:
  struct Attempt {
    RewriteResult result;
    std::string refusal;  // why there is no result
  };
  Attempt attempt(const std::string& source) const;

  std::string new_;
};

// Why `code` may not be spliced at all, before any parse: a line splice or a trigraph (the compiler would
// read other tokens than these checks do), a preprocessor directive (an `#include` or `#embed` of a host file
// would echo it into compiler diagnostics that a repair request sends out) or an `asm`, `__asm__` or
// `_Pragma` token. None when it is clean.
std::optional<std::string> forbidden_construct(std::string_view code);

}  // namespace quorvane::adapters::cpp::transforms
