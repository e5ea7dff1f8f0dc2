// The one connection to a language model: a chat exchange with the local model server or an OpenAI-compatible
// endpoint, and a quick probe of the local server. Replies are untrusted and handed over unexamined; every
// exchange is bounded in time and size, follows no redirect and sends a key only where it cannot be read in
// transit.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::runtime {

// The result of one exchange.
struct LLMResult {
  std::string text{};
  long long in_tokens = 0;
  long long out_tokens = 0;
  friend bool operator==(const LLMResult&, const LLMResult&) = default;
};

// The result of one probe of the local model server.
struct OllamaStatus {
  bool reachable = false;
  bool has_model = false;
  friend bool operator==(const OllamaStatus&, const OllamaStatus&) = default;
};

// Which server speaks at the base address.
enum class Transport { openai_compatible, local_server };

// The largest reply body read; a longer one is a malformed reply, refused while it is read.
inline constexpr std::size_t MAX_REPLY_BYTES = 8u << 20;

// The largest token count accepted from a server (2^53, where doubles stop counting exactly).
inline constexpr double MAX_TOKEN_COUNT = 9007199254740992.0;

// The settings of one exchange besides the two texts.
struct ChatOptions {
  std::string base_url{};  // the server's root, scheme included; trailing slashes are dropped
  std::string model{};     // the tag sent to the server
  Transport transport = Transport::local_server;
  std::optional<std::string> api_key{};  // sent as a bearer key when non-empty
  double temperature = 0.1;
  double timeout = 180.0;  // seconds: the connection, every wait for data, and the whole exchange
};

// What a failed exchange carries besides its message, for a one-line report. No field holds a key, a
// password or a word of the reply body.
struct ChatFault {
  std::string kind;      // "refused", "unreachable", "time-out", "HTTP <status>", "not JSON", "too large",
                         // "wrong shape", "bad address" or "failed"
  std::string endpoint;  // the address as shown_endpoint gives it
  std::string detail{};  // what the transport or the reply check said, or ""
};

// Every failed exchange throws one of these: an OSError for the transport, a ValueError for the reply.
template <class Base>
class ChatError final : public Base, public ChatFault {
 public:
  ChatError(const std::string& message, ChatFault fault) : Base(message), ChatFault(std::move(fault)) {}
};

// `url` as it may be shown: scheme, host, port and path, without user, password, query or fragment (each
// may carry a credential). A text libcurl cannot parse shows as "(unparsable address)".
std::string shown_endpoint(std::string_view url);

// Whether a bearer key may be sent to `url`: over https://, or over http:// to a loopback host.
bool key_may_travel(std::string_view url);

// `base_url` without its trailing slashes, followed by `path`.
std::string join_address(std::string_view base_url, std::string_view path);

// The address one exchange with `opts` is sent to.
std::string chat_address(const ChatOptions& opts);

// One exchange: a system and a user message out, the reply text and its two token counts back. Throws
// ValueError before anything is sent when a key is set for an address it may not travel to, and an Error for
// every failed exchange: unreachable server, time-out, a status other than 2xx (redirects are not followed),
// a body over MAX_REPLY_BYTES, not UTF-8, not JSON, without the reply text, or with a token count that is not
// a number from 0 to MAX_TOKEN_COUNT. No message holds the key. Throws Interrupted on SIGINT.
LLMResult chat(const std::string& system, const std::string& user, const ChatOptions& opts);

// Whether the local server at `base_url` answers its model list, and whether it lists `model` (or
// `model` + ":latest"). Never throws for a failed request; throws Interrupted on SIGINT.
OllamaStatus ollama_status(const std::string& base_url, const std::string& model, double timeout = 2.0);

// One distinct failure of the model exchanges of a run.
struct ModelError {
  std::string file;      // the source file whose proposal asked
  std::string endpoint;  // as shown_endpoint gives it
  std::string kind;      // ChatFault::kind, or "time budget spent" when the time budget cut a request short
                         // or stopped the model work
  std::string detail{};
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// "model request to <endpoint> failed: <kind> (<detail>)", the detail part only when there is one.
std::string describe(const ModelError& e);

// The model failures of one run, each endpoint and kind kept once, with the file that met it first; the sink
// hears each kept one as it is noted. Safe to use from several threads.
// The kind of a request that met its time-out.
inline constexpr std::string_view TIME_OUT = "time-out";

class ModelErrorLog {
 public:
  using Sink = std::function<void(const ModelError&)>;
  void set_sink(Sink sink);
  void note(const ModelError& e);
  std::vector<ModelError> entries() const;
  // Once a request of the run timed out, the model is not asked again in that run: each further request
  // would wait the whole time-out too.
  bool gave_up() const;

 private:
  mutable std::mutex mu_;
  Sink sink_;
  std::vector<ModelError> entries_;
  bool gave_up_ = false;
};

}  // namespace quorvane::runtime
