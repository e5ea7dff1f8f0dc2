/*
 * Sends one source file to the hosted service over libcurl and turns the JSON reply into verdicts.
 * `run` checks the token and the destination before it reads the file, so a bad call sends
 * nothing. `post` then makes the request, `raise_status` ends the call on a status outside 200 to
 * 299, and `to_verdict` converts each result row. The text that was sent is kept until the end,
 * because the write-back needs it to tell whether the local file has changed. Most problems
 * surface as a ValueError, while a user interrupt becomes Interrupted.
 */
#include "surfaces/hosted_client.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/apply_txn.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/interrupt.hpp"
#include "util/paths.hpp"

namespace quorvane::surfaces::hosted {

namespace {

using util::Json;

// The host of `url` (no user, port or brackets) and whether the scheme is https; none for other schemes.
struct UrlParts {
  bool https = false;
  std::string host;
};

// Works by cutting: the scheme up to "://", then the authority up to the first slash, question
// mark or hash, then the user part and the port. Scheme and host are lower-cased, so an authority
// of user@Host:8443 gives "host" and later comparisons can be exact.
std::optional<UrlParts> split_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user part, so a user part that itself contains one is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  // An IPv6 host stands in brackets and contains colons: [::1]:8080 must give ::1, which a cut at
  // the first colon would destroy.
  if (!authority.empty() && authority[0] == '[') {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return UrlParts{scheme == "https", host};
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal, four parts of digits only.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  // Short forms such as 127.1 have too few dots and are refused.
  return dots == 3;
}

// Must run before `post`, which puts the token in a header without looking at the scheme. Plain
// http passes only for a loopback host.
void check_destination(const std::string& url) {
  auto parts = split_url(url);
  if (!parts)
    throw ValueError("hosted: the server address must start with https:// or http:// (got " + url + ").");
  if (!parts->https && !is_loopback(parts->host))
    throw ValueError("hosted: refusing to send the token in the clear to " + url +
                     " — use https, or a loopback address for a local server.");
}

std::string missing_token_message() {
  return "--model hosted needs a token — pass --quorvane-token or set QUORVANE_TOKEN. "
         "(--model rules and --model local run without one.)";
}

struct Exchange {
  long status = 0;
  std::string body;
};

// Lets `on_data` tell `post` why it stopped the transfer, since curl itself would report only a
// write error.
struct Sink {
  std::string* body;
  bool over = false;
};

// curl calls this for each piece of the reply. The size is tested before appending, so the body
// never grows past MAX_REPLY_BYTES. Returning a count other than `len` makes curl end the
// transfer.
size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > MAX_REPLY_BYTES) {
    sink->over = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which `post` turns into
// Interrupted.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return interrupt_requested() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns whatever status the server sent, errors included; only transport failures throw. `url`
// is used in messages alone, the request goes to `address`.
Exchange post(const std::string& url, const std::string& address, const std::string& token,
              const std::string& body, int timeout_sec) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw ValueError("hosted: cannot start an HTTP client");
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, ("Authorization: Bearer " + token).c_str());
  // A name with nothing after the colon removes that header, so curl does not wait for a "100
  // Continue" before sending a large body.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);

  Exchange ex;
  Sink sink{&ex.body};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so the token and the source go only to the address that was
  // checked. A 3xx reply reaches `run` as a status and fails there.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so `body` must outlive the perform call. The size is
  // given separately, so curl does not look for a terminating zero.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_sec));
  // The per-read bound: less than a byte a second for `timeout_sec` seconds ends the call.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_sec));
  // The whole call too: the per-step bounds alone add up (connect, then the wait for the reply, then each
  // slow read), so a 5 s time-out could hold the user for twice that.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_sec));
  // The progress callback is called only when this is switched off; without it an interrupt would
  // go unnoticed during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);

  CURLcode rc = curl_easy_perform(h);
  // The order of these tests matters. An interrupt and an oversized reply both end the transfer
  // through a callback, so they are picked out before the general curl error below could hide the
  // cause.
  if (rc == CURLE_ABORTED_BY_CALLBACK && interrupt_requested()) throw Interrupted();
  if (sink.over) throw ValueError("hosted: the server's reply is larger than 64 MiB.");
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
      rc == CURLE_SEND_ERROR || (rc == CURLE_OPERATION_TIMEDOUT && ex.body.empty() && [&] {
        // A connect time of zero means that no connection was made, so this time-out is reported
        // as an unreachable server. A time-out after connecting falls through to the "did not
        // answer" message.
        curl_off_t connected = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        return connected == 0;
      }()))
    throw ValueError(
        "hosted: can't reach the server at " + url + " (" + curl_easy_strerror(rc) +
        "). Is the hosted service running there?  (developers: start a local one and pass its address "
        "with --hosted-url)");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw ValueError("hosted: the server did not answer within " + std::to_string(timeout_sec) + " s.");
  if (rc != CURLE_OK) throw ValueError(std::string("hosted: ") + curl_easy_strerror(rc) + ".");
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  return ex;
}

// Never returns, so `run` goes on to parse the reply only after a 2xx status.
[[noreturn]] void raise_status(long status, const std::string& body) {
  std::string d = detail(status, body);
  if (status == 401)
    throw ValueError("hosted: token rejected (" + d + ") — check --quorvane-token / QUORVANE_TOKEN.");
  if (status == 403) throw ValueError("hosted: the service refused this request for your token (" + d + ").");
  if (status == 429) throw ValueError("hosted: the service's request limit has been reached (" + d + ").");
  throw ValueError("hosted: server error " + std::to_string(status) + " (" + d + ").");
}

// An absent or null member gives the fallback, but an empty text that is present is returned as it
// is.
std::string text_or(const Json& row, const char* key, const std::string& fallback) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw ValueError(std::string("hosted: result member '") + key + "' is not a text");
  return it->get<std::string>();
}

// An absent member counts as 0.0, while null throws. A text must be a number to its last
// character: "12.5" gives 12.5, "12.5ms" throws.
double number_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
    // would reject a good number.
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return v;
    throw ValueError("could not convert string to float: '" + s + "'");
  }
  throw ValueError(std::string("hosted: result member '") + key + "' is not a number");
}

// Accepts several JSON forms: absent or falsy gives 0, true gives 1, 3.9 is cut to 3, and the text
// "3" gives 3 while "3.5" throws. `run` compares the result with MIN_WRITE_BACK_RUNG.
int rung_of(const Json& row) {
  auto it = row.find("rung");
  if (it == row.end() || !util::json_truthy(*it)) return 0;
  if (it->is_boolean()) return 1;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_number()) return static_cast<int>(std::trunc(it->get<double>()));
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() + s.size() && errno == 0) return static_cast<int>(v);
    throw ValueError("invalid literal for int() with base 10: '" + s + "'");
  }
  throw ValueError("hosted: result member 'rung' is not a number");
}

}  // namespace

// An "error" member that is not a text is shown as JSON. A body that does not parse is no failure
// here: with status 502 and an HTML page the result is "502".
std::string detail(long status, const std::string& body) {
  try {
    Json j = util::parse_json(body);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end()) return it->is_string() ? it->get<std::string>() : util::json_line(*it);
    }
  } catch (const std::exception&) {
  }
  return std::to_string(status);
}

engine::Verdict to_verdict(const Json& row, const std::string& label) {
  if (!row.is_object()) throw ValueError("hosted: a result row is not an object");
  std::string function = text_or(row, "function", "?");
  // `text_or` lets an empty name through, so it is replaced here as well.
  if (function.empty()) function = "?";
  bool accepted = row.contains("accepted") && util::json_truthy(row["accepted"]);

  engine::Verdict v;
  v.accepted = accepted;
  v.candidate = engine::Candidate{std::make_shared<HostedTransform>(function), engine::Contract{}, label};
  v.correctness = engine::CorrectnessVerdict{rung_of(row), accepted, engine::Witness{}};
  engine::PerfVerdict perf;
  perf.vector = engine::Objectives{{"p50", number_of(row, "p50_ms")},
                                   {"p50_delta_pct", number_of(row, "p50_delta_pct")}};
  perf.pareto_pass = accepted;
  v.performance = perf;
  v.reason = text_or(row, "reason", "hosted");
  v.diff = text_or(row, "diff", "");
  // Both diff fields get the service's text as received; the patch export reads `udiff` first.
  v.udiff = v.diff;
  return v;
}

std::vector<engine::Verdict> run(const std::string& path, const std::string& url, const std::string& token,
                                 const RunOptions& opts) {
  if (token.empty()) throw ValueError(missing_token_message());
  check_destination(url);
  const std::string sent = util::read_text(path);

  const Json& options = opts.options;
  Json body{{"source", sent},
            {"filename", util::path_name(path)},
            {"apply", opts.apply == Apply::yes},
            {"options", options}};
  // Trailing slashes are dropped so that joining the path gives a single one: a base ending in
  // "/api/" leads to "/api/v1/optimize".
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  Exchange ex = post(url, base + "/v1/optimize", token, util::json_line(body), opts.timeout_sec);
  if (ex.status < 200 || ex.status >= 300) raise_status(ex.status, ex.body);

  Json reply = util::parse_json(ex.body);
  if (!reply.is_object()) throw ValueError("hosted: the server's reply is not a JSON object");
  auto label = "hosted \u00b7 plan '" + text_or(reply, "plan", "?") +
               "' \u00b7 engine: " + text_or(reply, "engine", "?");

  std::vector<engine::Verdict> verdicts;
  // Missing or null results give an empty list of verdicts, not an error.
  if (auto it = reply.find("results"); it != reply.end() && !it->is_null()) {
    if (!it->is_array()) throw ValueError("hosted: the reply's results are not a list");
    for (const auto& row : *it) verdicts.push_back(to_verdict(row, label));
  }

  // Written back only for a change the service verified with sanitizers clean, and only over the very text
  // that was sent: a file edited meanwhile is refused, not overwritten.
  auto src = reply.find("applied_source");
  // One accepted row at rung 3 or above is enough; accepted rows at rung 2 alone leave the local
  // file untouched.
  bool verified = false;
  for (const auto& v : verdicts)
    if (v.accepted && v.correctness && v.correctness->rung >= MIN_WRITE_BACK_RUNG) verified = true;
  if (opts.apply == Apply::yes && verified && src != reply.end() && !src->is_null()) {
    if (!src->is_string()) throw ValueError("hosted: the reply's applied_source is not a text");
    engine::ApplyTransaction txn(opts.backup == Backup::yes ? engine::Backup::yes : engine::Backup::no);
    txn.write(path, src->get<std::string>(), sent);
    txn.commit();
    // Marked only after the commit, so a write that throws returns no verdict claiming to be
    // applied.
    for (auto& v : verdicts)
      if (v.accepted) v.applied = true;
  }
  return verdicts;
}

}  // namespace quorvane::surfaces::hosted
