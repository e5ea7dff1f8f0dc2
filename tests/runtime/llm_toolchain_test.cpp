// The chat client and the probe against an in-process server on 127.0.0.1: addresses, both request bodies,
// where a key may go, the readings of both replies, and every way an untrusted server can fail or misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/llm.hpp"
#include "support/deadline.hpp"
#include "support/model_server.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::runtime;
using quorvane::testutil::FakeModelServer;
using Json = nlohmann::ordered_json;

namespace {

// One scripted body below carries this same text, so an error message that quoted the server's
// reply would leak it and trip the check in the failure table.
const char* const KEY = "sk-test-0123456789abcdef";
const char* const TAG = "test-model:1b";

// The content goes through Json's own dump, so quotes and newlines arrive escaped. counts is
// pasted raw after the closing brace of message and so must be empty or start with a comma: `,
// "eval_count": 7` becomes a top-level member of the reply.
std::string local_reply(const std::string& content, const std::string& counts = "") {
  return R"({"model": "test-model:1b", "message": {"role": "assistant", "content": )" + Json(content).dump() +
         "}" + counts + "}";
}

// usage is pasted after the choices array under the same leading-comma rule, which lets a case
// send a list or null where an object belongs.
std::string openai_reply(const std::string& content, const std::string& usage = "") {
  return R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": )" + Json(content).dump() +
         "}}]" + usage + "}";
}

ChatOptions opts_for(const FakeModelServer& s, Transport t, std::optional<std::string> key = std::nullopt) {
  return ChatOptions{
      .base_url = s.url(), .model = TAG, .transport = t, .api_key = std::move(key), .timeout = 5.0};
}

// An empty result means that f returned normally, so callers checking for a failure must find
// text. Only exceptions derived from std::exception are turned into text; others pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LlmAddress, JoinsTheBaseAndPath) {
  EXPECT_EQ(join_address("http://h:1", "/api/chat"), "http://h:1/api/chat");
  EXPECT_EQ(join_address("http://h:1///", "/api/chat"), "http://h:1/api/chat");
  // Trailing slashes go, but path segments are not merged: a base that already ends in v1 gets the
  // segment twice.
  EXPECT_EQ(join_address("https://h/v1/", "/v1/chat/completions"), "https://h/v1/v1/chat/completions");
}

TEST(LlmAddress, KeyTravelsOnlyOverTlsOrToLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com/v1", true},
      {"http://127.0.0.1:11434", true},
      {"http://127.9.8.7", true},
      {"http://localhost:8080/", true},
      {"http://[::1]:11434", true},
      {"http://api.example.com", false},
      {"http://10.0.0.5:11434", false},
      {"http://localhost.example.com", false},
      {"http://128.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"http://[::2]", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(key_may_travel(url), want) << url;
}

TEST(LlmChat, LocalRequestBodyKeyOrderAndReading) {
  FakeModelServer s;
  s.reply("/api/chat", 200,
          local_reply("int f() { return 1; }", R"(, "prompt_eval_count": 12, "eval_count": 7)"));
  // Each spelling of the base must land on the one scripted path; a doubled slash would miss it
  // and chat would throw.
  for (std::string base : {s.url(), s.url() + "/", s.url() + "///"}) {
    ChatOptions o = opts_for(s, Transport::local_server);
    o.base_url = base;
    // Differs from the 0.1 that goes out when no temperature is set, so the body check below shows
    // that the option travels.
    o.temperature = 0.7;
    EXPECT_EQ(chat("SYS", "USER \xc3\xa9", o), (LLMResult{"int f() { return 1; }", 12, 7})) << base;
  }
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/chat");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
  // Json is ordered_json, which keeps members in the order they were sent; the default nlohmann
  // type would sort them and hide the wire order.
  Json body = Json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "stream", "think", "options", "messages"}));
  EXPECT_EQ(body["model"], TAG);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(body["options"], (Json{{"temperature", 0.7}}));
  EXPECT_EQ(body["messages"].dump(),
            R"([{"role":"system","content":"SYS"},{"role":"user","content":"USER é"}])");
}

TEST(LlmChat, OpenAiRequestBodyKeyOrderAndReading) {
  FakeModelServer s;
  s.reply("/v1/chat/completions", 200,
          openai_reply("code", R"(, "usage": {"prompt_tokens": 30, "completion_tokens": 4.9})"));
  // A fractional count is cut, not rounded: 4.9 completion tokens read as 4.
  EXPECT_EQ(chat("S", "U", opts_for(s, Transport::openai_compatible)), (LLMResult{"code", 30, 4}));
  ChatOptions v1 = opts_for(s, Transport::openai_compatible);
  v1.base_url = s.url() + "/v1/";
  EXPECT_THROW(chat("S", "U", v1), OSError);  // "/v1" twice: the script has no such path
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/v1/chat/completions");
  Json body = Json::parse(seen[0].body);
  // Comparing the whole text fixes the member order and the default temperature, and shows that
  // this transport sends neither stream nor think.
  EXPECT_EQ(body.dump(),
            R"({"model":"test-model:1b","temperature":0.1,"messages":[{"role":"system","content":"S"},)"
            R"({"role":"user","content":"U"}]})");
}

TEST(LlmChat, MissingCountsReadAsZero) {
  FakeModelServer s;
  s.reply("/api/chat", 200, local_reply("a"));
  s.reply("/v1/chat/completions", 200, openai_reply("b"));
  EXPECT_EQ(chat("S", "U", opts_for(s, Transport::local_server)), (LLMResult{"a", 0, 0}));
  EXPECT_EQ(chat("S", "U", opts_for(s, Transport::openai_compatible)), (LLMResult{"b", 0, 0}));
  // A second script for the same path replaces the first. The two counts default separately:
  // prompt_tokens reads as 5 while the missing completion_tokens reads as 0.
  s.reply("/v1/chat/completions", 200, openai_reply("c", R"(, "usage": {"prompt_tokens": 5})"));
  EXPECT_EQ(chat("S", "U", opts_for(s, Transport::openai_compatible)), (LLMResult{"c", 5, 0}));
}

TEST(LlmChat, AuthorizationOnlyWithAKeyAndOnBothTransports) {
  FakeModelServer s;
  s.reply("/api/chat", 200, local_reply("a"));
  s.reply("/v1/chat/completions", 200, openai_reply("b"));
  // An empty key counts as no key, so this request must go out without the header.
  chat("S", "U", opts_for(s, Transport::local_server, ""));
  chat("S", "U", opts_for(s, Transport::local_server, KEY));
  chat("S", "U", opts_for(s, Transport::openai_compatible, KEY));
  ChatOptions named = opts_for(s, Transport::openai_compatible, KEY);
  // Reaches the same server by host name, so the key has to pass the localhost rule instead of the
  // 127.x.x.x one.
  named.base_url = "http://localhost:" + std::to_string(s.port());
  chat("S", "U", named);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(seen[i].headers.at("authorization"), std::string("Bearer ") + KEY) << i;
}

TEST(LlmChat, KeyForAPlainHttpRemoteHostIsRefusedBeforeConnecting) {
  // An address from a block reserved for documentation, with a 30 s timeout: had the client tried
  // to connect, it would most likely have waited well past the 2 s allowed below.
  ChatOptions o{.base_url = "http://192.0.2.10:11434", .model = TAG, .api_key = KEY, .timeout = 30.0};
  auto start = std::chrono::steady_clock::now();
  std::string msg;
  try {
    chat("S", "U", o);
  } catch (const ValueError& e) {
    msg = e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The message names the setting at fault, not its value. If chat had not thrown, msg would be
  // empty and this check would fail.
  EXPECT_NE(msg.find("llm_api_key"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(KEY), std::string::npos);
  o.base_url = "gopher://127.0.0.1:70";
  // With the key gone, only the scheme is left as a reason to refuse.
  o.api_key.reset();
  EXPECT_THROW(chat("S", "U", o), ValueError);
}

TEST(LlmChat, FailuresRaiseAndNeverQuoteTheKey) {
  struct Case {
    std::string name;
    Transport transport;
    int status;
    std::string body;
  };
  // The two status rows carry well-formed replies, so the status alone must fail them. A count
  // that is present but null, text or boolean is an error, although an absent one reads as zero.
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold exactly.
  const std::vector<Case> cases = {
      {"status 500", Transport::local_server, 500, local_reply("x")},
      {"status 404", Transport::openai_compatible, 404, openai_reply("x")},
      {"not JSON", Transport::local_server, 200, "<html>Bearer sk-test-0123456789abcdef</html>"},
      {"invalid UTF-8", Transport::local_server, 200, "{\"message\": {\"content\": \"\xff\xfe\"}}"},
      {"not an object", Transport::local_server, 200, "[1, 2]"},
      {"no message", Transport::local_server, 200, R"({"done": true})"},
      {"no content", Transport::local_server, 200, R"({"message": {"role": "assistant"}})"},
      {"null content", Transport::local_server, 200, R"({"message": {"content": null}})"},
      {"content a number", Transport::openai_compatible, 200,
       R"({"choices": [{"message": {"content": 3}}]})"},
      {"no choices", Transport::openai_compatible, 200, R"({"usage": {}})"},
      {"empty choices", Transport::openai_compatible, 200, R"({"choices": []})"},
      {"choice without message", Transport::openai_compatible, 200, R"({"choices": [{}]})"},
      {"usage not an object", Transport::openai_compatible, 200, openai_reply("x", R"(, "usage": [1])")},
      {"null usage", Transport::openai_compatible, 200, openai_reply("x", R"(, "usage": null)")},
      {"negative count", Transport::local_server, 200, local_reply("x", R"(, "prompt_eval_count": -5)")},
      {"huge count", Transport::openai_compatible, 200,
       openai_reply("x", R"(, "usage": {"prompt_tokens": 1e300})")},
      {"count above 2^53", Transport::local_server, 200,
       local_reply("x", R"(, "eval_count": 9007199254740993)")},
      {"count a string", Transport::local_server, 200, local_reply("x", R"(, "eval_count": "7")")},
      {"count a boolean", Transport::local_server, 200, local_reply("x", R"(, "eval_count": true)")},
      {"count null", Transport::local_server, 200, local_reply("x", R"(, "eval_count": null)")},
  };
  for (const auto& c : cases) {
    FakeModelServer s;
    const std::string path = c.transport == Transport::local_server ? "/api/chat" : "/v1/chat/completions";
    s.reply(path, c.status, c.body);
    std::string msg = error_of([&] { chat("S", "U", opts_for(s, c.transport, KEY)); });
    EXPECT_FALSE(msg.empty()) << c.name;
    EXPECT_EQ(msg.find(KEY), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(LlmChat, RedirectIsNotFollowed) {
  FakeModelServer s;
  s.on("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    // 307 asks for the same method and body again, so following it would post the prompt a second
    // time.
    res.status = 307;
    res.set_header("Location", "/elsewhere");
  });
  // The target answers properly, so a client that followed the redirect would succeed and msg
  // would be empty.
  s.reply("/elsewhere", 200, local_reply("x"));
  std::string msg = error_of([&] { chat("S", "U", opts_for(s, Transport::local_server, KEY)); });
  EXPECT_NE(msg.find("307"), std::string::npos) << msg;
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST(LlmChat, TricklingServerEndsWithinTheWholeExchangeBound) {
  FakeModelServer s;
  s.on("/api/chat", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&s](size_t, httplib::DataSink& sink) {
      // One space every 100 ms keeps the connection busy, so a limit on the silence between reads
      // would not fire at 1 s; only a limit on the whole exchange ends it.
      for (int i = 0; i < 200 && !s.stopping(); ++i) {  // at most 20 s, far past the client's bound
        if (!sink.write(" ", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sink.done();
      return true;
    });
  });
  ChatOptions o = opts_for(s, Transport::local_server);
  o.timeout = 1.0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(chat("S", "U", o), OSError);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testutil::deadline_bound(std::chrono::seconds(1), std::chrono::seconds(3)));
}

TEST(LlmChat, HugeBodyIsRefusedWhileRead) {
  FakeModelServer s;
  // 100 MiB, declared as the content length, is far over the 8 MiB limit named in the message.
  const size_t total = 100u << 20;
  s.on("/api/chat", [&s, total](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/json", [&s](size_t, size_t length, httplib::DataSink& sink) {
      static const std::string chunk(64 << 10, ' ');
      if (s.stopping()) return false;
      return sink.write(chunk.data(), std::min(length, chunk.size()));
    });
  });
  std::string msg = error_of([&] { chat("S", "U", opts_for(s, Transport::local_server)); });
  EXPECT_NE(msg.find("8 MiB"), std::string::npos) << msg;
}

TEST(LlmChat, UnreachableServerRaises) {
  ChatOptions o{.base_url = "http://127.0.0.1:" + std::to_string(testutil::closed_port()), .model = TAG};
  EXPECT_THROW(chat("S", "U", o), OSError);
}

TEST(LlmStatus, ReadsTheModelList) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string model;
    OllamaStatus want;
  };
  // In want, the first flag says the server gave a usable answer and the second that the model is
  // listed. A bare name matches its :latest entry, but test-model:7b does not. Valid JSON of the
  // wrong shape still counts as reachable with no model, and odd entries are skipped; text that is
  // not JSON, or a 404 with a good list, counts as unreachable.
  const std::vector<Case> cases = {
      {"exact tag", 200, R"({"models": [{"name": "test-model:1b"}]})", "test-model:1b", {true, true}},
      {"bare name, latest listed",
       200,
       R"({"models": [{"name": "test-model:latest"}]})",
       "test-model",
       {true, true}},
      {"other version",
       200,
       R"({"models": [{"name": "test-model:latest"}]})",
       "test-model:7b",
       {true, false}},
      {"empty list", 200, R"({"models": []})", "test-model", {true, false}},
      {"no models key", 200, R"({})", "test-model", {true, false}},
      {"models not a list", 200, R"({"models": 3})", "test-model", {true, false}},
      {"entries of other shapes",
       200,
       R"({"models": [1, {"name": 2}, {"name": "test-model"}]})",
       "test-model",
       {true, true}},
      {"not an object", 200, R"([])", "test-model", {true, false}},
      {"status 404", 404, R"({"models": [{"name": "test-model"}]})", "test-model", {false, false}},
      {"not JSON", 200, "nope", "test-model", {false, false}},
  };
  for (const auto& c : cases) {
    FakeModelServer s;
    s.reply("/api/tags", c.status, c.body);
    EXPECT_EQ(ollama_status(s.url() + "/", c.model), c.want) << c.name;
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/tags");
  }
}

TEST(LlmStatus, NothingListeningIsUnreachableWithinTheBound) {
  auto start = std::chrono::steady_clock::now();
  // Unlike chat, the probe reports failure in its result instead of throwing.
  EXPECT_EQ(ollama_status("http://127.0.0.1:" + std::to_string(testutil::closed_port()), TAG, 1.0),
            (OllamaStatus{false, false}));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testutil::deadline_bound(std::chrono::seconds(1), std::chrono::seconds(2)));
}

}  // namespace
