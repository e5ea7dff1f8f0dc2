#include "adapters/proposer/frontier.hpp"

#include <algorithm>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/verbatim.hpp"
#include "adapters/proposer/frontier_internal.hpp"
#include "engine/progress.hpp"
#include "util/errors.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::proposer {

namespace detail {

namespace {

constexpr std::string_view FENCE = "```";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool label_at(std::string_view s, std::size_t at, std::string_view label) {
  if (s.size() - at < label.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != label[i]) return false;
  }
  return true;
}

// Where the captured text of a block opened at `open` starts, or npos when no block opens there.
std::size_t block_body(std::string_view s, std::size_t open) {
  std::size_t at = open + FENCE.size();
  // At most one label can be followed by white space, so the order of the tries decides nothing more.
  for (std::string_view label : {"cpp", "c++", "cxx", "c"}) {
    if (label_at(s, at, label) && (at + label.size() == s.size() || ascii_space(s[at + label.size()]))) {
      at += label.size();
      break;
    }
  }
  // The run of white space must end in a line feed; a greedy run gives back up to its last line feed.
  std::size_t last_lf = std::string_view::npos;
  for (std::size_t i = at; i < s.size() && ascii_space(s[i]); ++i)
    if (s[i] == '\n') last_lf = i;
  return last_lf == std::string_view::npos ? last_lf : last_lf + 1;
}

}  // namespace

std::optional<std::string> extract_code(std::string_view reply) {
  std::string_view code = reply;
  for (std::size_t open = reply.find(FENCE); open != std::string_view::npos;
       open = reply.find(FENCE, open + 1)) {
    const std::size_t body = block_body(reply, open);
    if (body == std::string_view::npos) continue;
    const std::size_t close = reply.find(FENCE, body);
    // No closing fence after this opener means none after any later one either.
    if (close == std::string_view::npos) break;
    code = reply.substr(body, close - body);
    break;
  }
  code = util::strip(code);
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

}  // namespace detail

FrontierProposer::FrontierProposer(engine::Config config, std::shared_ptr<runtime::Budget> budget,
                                   ChatTransport chat, std::shared_ptr<runtime::ModelErrorLog> errors,
                                   std::string file)
    : config_(std::move(config)),
      budget_(std::move(budget)),
      chat_(chat ? std::move(chat) : runtime::chat),
      errors_(std::move(errors)),
      file_(std::move(file)) {}

void FrontierProposer::note(runtime::ModelError e) const {
  if (!errors_) return;
  e.file = file_;
  errors_->note(e);
}

std::string FrontierProposer::render_context(const engine::Evidence& ev) const {
  const std::string& source = ev.source;
  const std::string symbol = ev.target ? ev.target->symbol : std::string();
  try {
    const std::vector<std::string> none;
    const std::vector<std::string>& flags = ev.target ? engine::build_list(*ev.target, "parse_flags") : none;
    if (auto span = cpp::detect_func_span(source, symbol, flags)) {
      if (span->first <= span->second && span->second <= source.size())
        return source.substr(span->first, span->second - span->first);
    }
  } catch (const std::exception&) {
    // A failed look-up only widens the context to the whole file.
  }
  return source;
}

void FrontierProposer::check_key_route() const {
  if (!config_.llm_api_key || config_.llm_api_key->empty()) return;
  if (!engine::credential_may_follow(config_, "llm_base_url", "llm_api_key"))
    throw ValueError(
        "llm_base_url is set by the project file (.quorvane.toml) but llm_api_key is not: the key is not "
        "sent to "
        "an address a project chose; name the address on the command line or in the machine-wide file");
  if (!runtime::key_may_travel(config_.llm_base_url))
    throw ValueError(
        "llm_api_key is set but llm_base_url is not https:// or a loopback address: the key would "
        "cross the network in clear text");
}

runtime::ChatOptions FrontierProposer::chat_options() const {
  return runtime::ChatOptions{
      .base_url = config_.llm_base_url,
      .model = config_.llm_model,
      .transport =
          config_.model == "local" ? runtime::Transport::local_server : runtime::Transport::openai_compatible,
      .api_key = config_.llm_api_key,
      .temperature = config_.candidates > 1 ? 0.7 : 0.1,
      .timeout = static_cast<double>(config_.llm_timeout_sec),
  };
}

std::string FrontierProposer::shown_address() const {
  return runtime::shown_endpoint(runtime::chat_address(chat_options()));
}

std::optional<runtime::LLMResult> FrontierProposer::call_model(const std::string& prompt,
                                                               std::string_view system,
                                                               std::optional<double> left) const {
  runtime::ChatOptions opts = chat_options();
  // A time budget bounds the request under way too: it may wait only for what the budget has left.
  const bool budget_bound = left && *left < opts.timeout;
  if (budget_bound) opts.timeout = std::max(*left, 0.001);
  try {
    return chat_(std::string(system), prompt, opts);
  } catch (const std::exception& e) {
    // Any failed exchange is a proposal of nothing; a stop (Interrupted) is no std::exception and passes.
    const auto* fault = dynamic_cast<const runtime::ChatFault*>(&e);
    if (fault && fault->kind == runtime::TIME_OUT && budget_bound) {
      // Booked like a reply with no tokens: the time is spent, and the next can_spend says so.
      budget_->charge(0, 0);
      note({.endpoint = fault->endpoint,
            .kind = "time budget spent",
            .detail = "the request was cut short; no further model requests"});
    } else if (fault) {
      note({.endpoint = fault->endpoint, .kind = fault->kind, .detail = fault->detail});
    } else {
      // A message of unknown origin may hold anything: only the fact is reported.
      note({.endpoint = shown_address(), .kind = "failed"});
    }
    return std::nullopt;
  }
}

std::optional<engine::Candidate> FrontierProposer::exchange(const engine::Evidence& ev,
                                                            const std::string& prompt,
                                                            std::string_view system,
                                                            std::string_view kind) const {
  check_key_route();
  const runtime::Budget::Allowance allowed = budget_ ? budget_->allowance() : runtime::Budget::Allowance{};
  if (!allowed.may_spend) {
    // Only the time ceiling is worth a line: it can end the model work before the model was ever heard.
    if (allowed.seconds_left && *allowed.seconds_left <= 0.0)
      note({.endpoint = shown_address(), .kind = "time budget spent", .detail = "no further model requests"});
    return std::nullopt;
  }
  // A model that let one request run out of time is not waited for again in this run.
  if (errors_ && errors_->gave_up()) return std::nullopt;
  const std::string func = ev.target ? ev.target->symbol : std::string();
  engine::progress::waiting(
      func, "waiting for the model at " + shown_address() + " (up to " +
                std::to_string(allowed.seconds_left &&
                                       *allowed.seconds_left < static_cast<double>(config_.llm_timeout_sec)
                                   ? static_cast<long long>(*allowed.seconds_left)
                                   : config_.llm_timeout_sec) +
                " s)");
  std::optional<runtime::LLMResult> result = call_model(prompt, system, allowed.seconds_left);
  if (!result) return std::nullopt;
  if (budget_) budget_->charge(result->in_tokens, result->out_tokens);
  std::optional<std::string> code = detail::extract_code(result->text);
  if (!code) {
    note({.endpoint = shown_address(),
          .kind = "empty content",
          .detail = "the reply's message held no text to use as a rewrite"});
    return std::nullopt;
  }
  // The rewrite reads the sources as the sensor did: with the unit's own parse flags.
  auto transform = std::make_shared<cpp::transforms::VerbatimRewrite>(
      ev.target->symbol, *code, engine::build_list(*ev.target, "parse_flags"));
  engine::Contract contract = transform->contract();
  return engine::Candidate{.transform = std::move(transform),
                           .contract = std::move(contract),
                           .rationale = "LLM " + std::string(kind) + " (" + config_.llm_model + ")"};
}

std::optional<engine::Candidate> FrontierProposer::propose(const engine::Evidence& ev,
                                                           const engine::Priors&) {
  const std::string func = ev.target ? ev.target->symbol : std::string();
  if (func.empty()) return std::nullopt;
  return exchange(ev, render_context(ev), SYSTEM_PROMPT, "rewrite");
}

std::optional<engine::Candidate> FrontierProposer::repair(const engine::Evidence& ev, const engine::Priors&,
                                                          const std::string& code, const std::string& error) {
  const std::string func = ev.target ? ev.target->symbol : std::string();
  if (func.empty() || code.empty() || error.empty()) return std::nullopt;
  std::string user = "ORIGINAL function:\n```cpp\n";
  user += render_context(ev);
  user += "\n```\n\nYOUR REWRITE (does not compile):\n```cpp\n";
  user += code;
  user += "\n```\n\nCOMPILER ERROR:\n";
  user += error;
  user += "\n";
  return exchange(ev, user, REPAIR_PROMPT, "repair");
}

}  // namespace quorvane::adapters::proposer
