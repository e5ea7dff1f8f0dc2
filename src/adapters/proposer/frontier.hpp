// The model-backed proposer: sends the hot function to a language model and wraps the rewritten function it
// returns as a verbatim rewrite; repairs a rewrite that did not compile with one more request. Every request
// is gated and charged by the spend budget. The model's text is untrusted: only the code is extracted, and
// only the gate decides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/budget.hpp"
#include "runtime/llm.hpp"

namespace quorvane::adapters::proposer {

// The system text of a rewrite request.
inline constexpr std::string_view SYSTEM_PROMPT =
    "You are an expert C++ performance engineer. Rewrite the given function to run MEASURABLY FASTER while "
    "keeping EXACTLY the same behavior and the same signature. Apply real optimizations: pre-size or "
    "reserve() "
    "containers to avoid repeated reallocation, hoist loop-invariant work, avoid unnecessary copies, and "
    "pick a "
    "cheaper algorithm where possible. Do NOT just reformat or rename. Reply with ONLY the rewritten "
    "function "
    "inside a single ```cpp code block — no prose, no notes.";

// The system text of a repair request.
inline constexpr std::string_view REPAIR_PROMPT =
    "You are an expert C++ performance engineer. Your previous rewrite of a function FAILED TO COMPILE. Fix "
    "the "
    "compiler error and reply with the corrected function. Keep the SAME signature as the original and the "
    "same "
    "behavior, and keep the optimization you were attempting — do not simply revert to the original. Reply "
    "with "
    "ONLY the corrected function inside a single ```cpp code block — no prose, no notes.";

// One chat exchange; runtime::chat in production.
using ChatTransport = std::function<runtime::LLMResult(const std::string& system, const std::string& user,
                                                       const runtime::ChatOptions&)>;

class FrontierProposer : public engine::RepairingProposer {
 public:
  // Keeps a copy of `config` (model, llm_base_url, llm_model, llm_api_key, llm_timeout_sec and candidates are
  // read) and the shared budget, which may be null. A failed exchange is noted in `errors`, when given, under
  // the name `file`.
  explicit FrontierProposer(engine::Config config, std::shared_ptr<runtime::Budget> budget = nullptr,
                            ChatTransport chat = runtime::chat,
                            std::shared_ptr<runtime::ModelErrorLog> errors = nullptr, std::string file = {});

  // A model rewrite of the evidence's hot function, or none: no hot function, budget spent, the exchange
  // failed, or the reply held no code. Throws ValueError before asking the budget when the key may not go to
  // the configured address.
  std::optional<engine::Candidate> propose(const engine::Evidence& ev, const engine::Priors& priors) override;
  // A corrected function from the failed `code` and the compiler `error`, or none as for `propose`.
  std::optional<engine::Candidate> repair(const engine::Evidence& ev, const engine::Priors& priors,
                                          const std::string& code, const std::string& error) override;

 private:
  std::string render_context(const engine::Evidence& ev) const;
  void check_key_route() const;
  runtime::ChatOptions chat_options() const;
  std::string shown_address() const;
  // One exchange, waiting at most `left` seconds when that is below the configured time-out.
  std::optional<runtime::LLMResult> call_model(const std::string& prompt, std::string_view system,
                                               std::optional<double> left) const;
  void note(runtime::ModelError e) const;
  // One exchange for the hot function of `ev` (its target is set and names one).
  std::optional<engine::Candidate> exchange(const engine::Evidence& ev, const std::string& prompt,
                                            std::string_view system, std::string_view kind) const;

  engine::Config config_;
  std::shared_ptr<runtime::Budget> budget_;
  ChatTransport chat_;
  std::shared_ptr<runtime::ModelErrorLog> errors_;
  std::string file_;
};

}  // namespace quorvane::adapters::proposer
