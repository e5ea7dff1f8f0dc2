/*
 * Sends one chat request as JSON over libcurl to either of two server interfaces and turns the
 * answer into text and token counts. chat() builds the body, transfer() checks the address and the
 * key before it opens a connection, reply_json() parses, and member(), text_at() and count_at()
 * pick out fields, treating the reply as untrusted. Failures of the exchange or the reply's form
 * go through fail(), which attaches a short kind and an address stripped of credentials.
 * ollama_status() uses the same transfer but reports failures as an unreachable server.
 * ModelErrorLog separately collects such faults from several threads behind one mutex.
 */
#include "runtime/llm.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"

namespace quorvane::runtime {

namespace {

using util::Json;

// The host of an IPv6 address keeps its square brackets, which loopback_host relies on to tell the
// two families apart.
struct UrlParts {
  std::string scheme;
  std::string host;
};

// Scheme and host of `url` (lower-cased), or none when libcurl cannot parse it.
std::optional<UrlParts> url_parts(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return std::nullopt;
  // With no flags set, libcurl neither guesses nor defaults a scheme, so an address written
  // without one is refused.
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  for (auto [part, dst] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
    // curl_url_get allocates the text it hands back; it is copied in lower case and then released
    // with curl_free.
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    *dst = util::ascii_lower(v);
    curl_free(v);
  }
  return out;
}

// Judges the written host only, already in lower case, and resolves nothing: another name that
// happens to point at loopback gives false.
bool loopback_host(std::string host) {
  if (host == "localhost")
    return true;  // libcurl resolves it to loopback itself, whatever the hosts file says
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Base is chosen by the caller: ValueError for an unusable address or reply, OSError for a failed
// transfer or an HTTP error status. The address is shortened here for the fault, but the message
// is taken as given, so callers must put shown_endpoint() text in it.
template <class Base>
[[noreturn]] void fail(const std::string& message, std::string kind, const std::string& url,
                       std::string detail = {}) {
  throw ChatError<Base>(
      message,
      ChatFault{.kind = std::move(kind), .endpoint = shown_endpoint(url), .detail = std::move(detail)});
}

// The kind of a failed transfer, in a word or two.
std::string transfer_kind(CURLcode rc) {
  // The time-out case has to return TIME_OUT itself, because ModelErrorLog::note compares the kind
  // with that constant.
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return "refused";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "unreachable";
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(TIME_OUT);
    default:
      return "failed";
  }
}

// libcurl's global set-up must be finished before several threads create handles; call_once makes
// concurrent first requests wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// too_big records why on_data stopped, since libcurl reports the stop merely as a write error.
struct Sink {
  std::string body;
  bool too_big = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // The body never grows past MAX_REPLY_BYTES, so the subtraction cannot wrap, and no sum that
  // might overflow is formed. A refused block has len above zero, so returning 0 differs from it
  // and makes libcurl stop.
  if (len > MAX_REPLY_BYTES - sink->body.size()) {
    sink->too_big = true;
    return 0;  // aborts the transfer before the rest arrives
  }
  sink->body.append(data, len);
  return len;
}

// Called by libcurl during the transfer; a non-zero result ends it with CURLE_ABORTED_BY_CALLBACK,
// which transfer() turns into Interrupted.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return interrupt_requested() ? 1 : 0;
}

struct Reply {
  long status = 0;
  std::string body;
};

enum class Method { get, post };

// One request on its own connection. Errors name the address and what failed, never a header.
Reply transfer(Method method, const std::string& url, const std::string& body,
               const std::optional<std::string>& api_key, double timeout) {
  // Time-out, address and key are all checked before a handle exists, so a rejected request sends
  // nothing. NaN and infinity are refused here because the conversion to whole milliseconds below
  // needs a finite value.
  if (!std::isfinite(timeout) || timeout <= 0.0) throw ValueError("model request time-out must be positive");
  const std::string shown = shown_endpoint(url);
  const std::optional<UrlParts> parts = url_parts(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    fail<ValueError>("model address is not an http:// or https:// address: " + shown, "bad address", url);
  const bool with_key = api_key && !api_key->empty();
  if (with_key && !key_may_travel(url))
    throw ValueError("llm_api_key is set but llm_base_url " + shown +
                     " is plain http:// to a host that is not loopback; the key would cross the network in "
                     "clear text (use https://)");
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw OSError("cannot start a model request");
  CURL* c = h.get();
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Half of LONG_MAX caps the value so that the cast fits. Rounding up with a floor of 1 matters
  // because libcurl takes 0 as no limit or as its default: 0.0004 s is 0.4 ms and becomes 1 ms.
  const double ms = std::min(timeout * 1000.0, static_cast<double>(LONG_MAX / 2));
  const long timeout_ms = std::max(1L, static_cast<long>(std::ceil(ms)));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // key_may_travel has judged this address alone; a followed redirect could lead to one it has not
  // seen.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Every wait: under one byte a second for `timeout` seconds ends it. The whole exchange: `timeout` too, so
  // a server trickling a byte per wait cannot hold the worker.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(ms / 1000.0))));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Refuses a reply whose announced length is too large; on_data handles one that announces none.
  // Both end in the same "too large" fault.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The progress callback is not called unless NOPROGRESS is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A loopback address is reached directly: a configured proxy would otherwise see a plain-http key.
  if (loopback_host(parts->host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  // Owns the header list. libcurl keeps only the pointer given to CURLOPT_HTTPHEADER, so the list
  // must live until curl_easy_perform returns.
  struct HeaderList {
    curl_slist* head = nullptr;
    ~HeaderList() { curl_slist_free_all(head); }
    void add(const char* line) { head = curl_slist_append(head, line); }
  } headers;
  if (method == Method::post) {
    headers.add("Content-Type: application/json");
    headers.add("Expect:");  // no 100-continue round trip
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS is not copied, so `body` must stay unchanged until the transfer ends. The
    // explicit size means the length is not found by searching for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  std::string auth;
  if (with_key) {
    auth = "Authorization: Bearer " + *api_key;
    // curl_slist_append copies the line, which is why `auth` can be overwritten after the transfer
    // without harming the list.
    headers.add(auth.c_str());
  }
  if (headers.head) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.head);

  const CURLcode rc = curl_easy_perform(c);
  // The header text holds the key: wipe our copy once it is sent.
  std::fill(auth.begin(), auth.end(), '\0');
  if (rc == CURLE_ABORTED_BY_CALLBACK && interrupt_requested()) throw Interrupted();
  // Tested before the general error branch: a stop by on_data also sets rc, and would otherwise be
  // reported as a plain "failed". The shift by 20 turns bytes into MiB, so 8388608 would show as
  // 8.
  if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
    const std::string limit = "over " + std::to_string(MAX_REPLY_BYTES >> 20) + " MiB";
    fail<ValueError>("model reply from " + shown + " is " + limit, "too large", url, limit);
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error; the generic text for the code stands in
    // when it is empty.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    fail<OSError>("model request to " + shown + " failed: " + why, transfer_kind(rc), url, why);
  }
  Reply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  if (out.status < 200 || out.status > 299) {
    // The body is not quoted: a hostile server could echo the request's headers into it.
    std::string what = out.status >= 300 && out.status < 400 ? " (redirects are not followed)" : "";
    std::string detail;
    // Only 401 and 403 get a detail, which says whether a key was sent. It goes both into the
    // message and into the fault, where describe() can show it.
    if (out.status == 401 || out.status == 403)
      detail = with_key ? "the server refused the API key that was sent (llm_api_key)"
                        : "no API key was sent; set llm_api_key or QUORVANE_LLM_API_KEY";
    if (!detail.empty()) what = ": " + detail;
    const std::string kind = "HTTP " + std::to_string(out.status);
    fail<OSError>("model request to " + shown + " answered " + kind + what, kind, url, detail);
  }
  return out;
}

Json reply_json(const std::string& url, const std::string& body) {
  // A body of nothing but white space gets its own kind, so that it is not mistaken for broken
  // JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos)
    fail<ValueError>("model reply from " + shown_endpoint(url) + " is empty", "empty reply", url,
                     "the server answered with no body");
  try {
    return util::parse_json(body);
  } catch (const JsonParseError&) {
    // The parser's message quotes the text it stopped at; the reply may hold anything.
    fail<ValueError>("model reply from " + shown_endpoint(url) + " is not UTF-8 JSON", "not JSON", url);
  }
}

[[noreturn]] void malformed(const std::string& url, const std::string& what) {
  fail<ValueError>("model reply from " + shown_endpoint(url) + " " + what, "wrong shape", url, what);
}

// Returns a reference into `obj`, so the parsed reply must outlive it. `key` does the lookup,
// while `path` is only the wording for the error; a value that is not an object is reported as
// lacking the member.
const Json& member(const std::string& url, const Json& obj, const char* key, const char* path) {
  if (!obj.is_object() || !obj.contains(key)) malformed(url, std::string("has no ") + path);
  return obj.at(key);
}

std::string text_at(const std::string& url, const Json& v, const char* path) {
  if (!v.is_string()) malformed(url, std::string("has a ") + path + " that is not a string");
  return v.get<std::string>();
}

// A token count: absent is 0; a number from 0 to 2^53 truncated toward zero; anything else is malformed.
long long count_at(const std::string& url, const Json& obj, const char* key) {
  if (!obj.contains(key)) return 0;
  const Json& v = obj.at(key);
  if (!v.is_number()) malformed(url, std::string("has a ") + key + " that is not a number");
  constexpr long long max_count = 1LL << 53;
  long long n = 0;
  // Unsigned values are tested first because the signed test accepts them too, and a very large
  // one would not fit a long long. Each branch marks a value it cannot convert with -1, so the
  // single range check below rejects it: 12.9 gives 12, while -3 and -0.5 are malformed.
  if (v.is_number_unsigned()) {
    const unsigned long long u = v.get<unsigned long long>();
    n = u > static_cast<unsigned long long>(max_count) ? -1 : static_cast<long long>(u);
  } else if (v.is_number_integer()) {
    n = v.get<long long>();
  } else {
    const double d = v.get<double>();
    n = std::isfinite(d) && d >= 0.0 && d <= MAX_TOKEN_COUNT ? static_cast<long long>(std::trunc(d)) : -1;
  }
  // An untrusted server must not un-spend the budget or overflow the conversion.
  if (n < 0 || n > max_count) malformed(url, std::string("has a ") + key + " out of range");
  return n;
}

Json messages(const std::string& system, const std::string& user) {
  Json list = Json::array();
  list.push_back(Json{{"role", "system"}, {"content", system}});
  list.push_back(Json{{"role", "user"}, {"content", user}});
  return list;
}

}  // namespace

std::string shown_endpoint(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  // An address that cannot be parsed is not echoed, since it might contain a password that could
  // not be located and removed.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return "(unparsable address)";
  // Setting a part to null removes it. Scheme, host, port and path remain, which is enough to
  // recognise the server.
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(h.get(), part, nullptr, 0);
  char* v = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || v == nullptr) return "(unparsable address)";
  std::string out(v);
  curl_free(v);
  return out;
}

// The parenthesis appears only with a detail: a 503 ends in "failed: HTTP 503", a 401 adds the
// hint about the key.
std::string describe(const ModelError& e) {
  std::string line = "model request to " + e.endpoint + " failed: " + e.kind;
  if (!e.detail.empty()) line += " (" + e.detail + ")";
  return line;
}

// Affects later notes only; entries already recorded are not passed to the new sink.
void ModelErrorLog::set_sink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// Keeps one entry for each pair of endpoint and kind. A repeat with another detail is dropped, so
// the first detail stays, and the sink is called only for new pairs. The sink runs with mu_ held
// and must not call back into this log, or it would deadlock.
void ModelErrorLog::note(const ModelError& e) {
  std::lock_guard lock(mu_);
  if (e.kind == TIME_OUT) gave_up_ = true;
  for (const auto& old : entries_)
    if (old.endpoint == e.endpoint && old.kind == e.kind) return;
  entries_.push_back(e);
  // Under the lock, so that the lines of several workers do not interleave.
  if (sink_) sink_(e);
}

bool ModelErrorLog::gave_up() const {
  std::lock_guard lock(mu_);
  return gave_up_;
}

// Returns a copy, so the caller can walk it without the lock while workers go on adding.
std::vector<ModelError> ModelErrorLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Anything doubtful counts as no: an address that cannot be parsed, or a scheme other than https
// and http. Plain http passes only for loopback.
bool key_may_travel(std::string_view url) {
  const std::optional<UrlParts> parts = url_parts(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && loopback_host(parts->host);
}

// `path` must bring its own leading slash, as all trailing ones of the base are cut; a base ending
// in "//" still gives a single slash at the join.
std::string join_address(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::string chat_address(const ChatOptions& opts) {
  // The whole path is appended, so base_url must stop before it: a base ending in "/v1" would give
  // "/v1/v1/chat/completions".
  return join_address(opts.base_url,
                      opts.transport == Transport::local_server ? "/api/chat" : "/v1/chat/completions");
}

LLMResult chat(const std::string& system, const std::string& user, const ChatOptions& opts) {
  const bool local = opts.transport == Transport::local_server;
  const std::string url = chat_address(opts);
  Json req = Json::object();
  req["model"] = opts.model;
  // The local server takes the temperature inside "options", the other interface at the top level.
  // Streaming is switched off because reply_json() expects the body to be one JSON document.
  if (local) {
    req["stream"] = false;
    req["think"] = false;
    req["options"] = Json{{"temperature", opts.temperature}};
  } else {
    req["temperature"] = opts.temperature;
  }
  req["messages"] = messages(system, user);
  const Reply reply = transfer(Method::post, url, req.dump(), opts.api_key, opts.timeout);
  const Json data = reply_json(url, reply.body);
  if (!data.is_object()) malformed(url, "is not a JSON object");
  // Here the counts sit at the top level of the reply, beside "message"; a missing count becomes
  // 0.
  if (local) {
    const Json& message = member(url, data, "message", "\"message\"");
    LLMResult out{.text = text_at(url, member(url, message, "content", "\"message\".\"content\""),
                                  "\"message\".\"content\"")};
    out.in_tokens = count_at(url, data, "prompt_eval_count");
    out.out_tokens = count_at(url, data, "eval_count");
    return out;
  }
  // "usage" may be absent: the empty object then makes both counts 0. If present it must be an
  // object, so a null is malformed.
  Json usage = Json::object();
  if (data.contains("usage")) {
    usage = data.at("usage");
    if (!usage.is_object()) malformed(url, "has a \"usage\" that is not an object");
  }
  const Json& choices = member(url, data, "choices", "\"choices\"");
  // The emptiness test has to come before choices.at(0); further choices are ignored.
  if (!choices.is_array() || choices.empty()) malformed(url, "has no first element in \"choices\"");
  const Json& message = member(url, choices.at(0), "message", "\"choices\"[0].\"message\"");
  LLMResult out{.text =
                    text_at(url, member(url, message, "content", "\"choices\"[0].\"message\".\"content\""),
                            "\"choices\"[0].\"message\".\"content\"")};
  out.in_tokens = count_at(url, usage, "prompt_tokens");
  out.out_tokens = count_at(url, usage, "completion_tokens");
  return out;
}

OllamaStatus ollama_status(const std::string& base_url, const std::string& model, double timeout) {
  const std::string url = join_address(base_url, "/api/tags");
  Json data;
  try {
    // No key is sent. A refused connection, a time-out, an error status and a body that is not
    // JSON all end in the same unreachable answer.
    data = reply_json(url, transfer(Method::get, url, "", std::nullopt, timeout).body);
  } catch (const std::exception&) {
    return OllamaStatus{.reachable = false, .has_model = false};
  }
  // A readable body of another shape is a server that answers but lists nothing usable.
  std::set<std::string> names;
  if (data.is_object() && data.contains("models") && data.at("models").is_array()) {
    for (const Json& entry : data.at("models")) {
      if (!entry.is_object()) continue;
      if (!entry.contains("name")) {
        names.insert("");
      } else if (entry.at("name").is_string()) {
        names.insert(entry.at("name").get<std::string>());
      }
    }
  }
  // A model listed under the default tag also matches without it: asking for "m" finds "m" or
  // "m:latest", but not "m:7b".
  const bool has = names.count(model) > 0 || names.count(model + ":latest") > 0;
  return OllamaStatus{.reachable = true, .has_model = has};
}

}  // namespace quorvane::runtime
