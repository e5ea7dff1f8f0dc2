// The model-backed proposer through the real chat client against an in-process server on 127.0.0.1: the word
// "local" picks the local server's path, anything else the OpenAI-compatible one; a server that is down costs
// nothing; a key from the user's own files never follows an address that only the project file names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "adapters/proposer/frontier.hpp"
#include "engine/progress.hpp"
#include "support/home_fixture.hpp"
#include "support/model_server.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::adapters::proposer;
using quorvane::testutil::FakeModelServer;

namespace {

const char* const TAG = "test-model:1b";
const std::string SOURCE = "int hot(int x) {\n  return x + 1;\n}\n";

engine::Evidence evidence() {
  auto t = std::make_shared<engine::Target>();
  t->symbol = "hot";
  return engine::Evidence{.target = t, .source = SOURCE};
}

TEST(FrontierServer, ModelWordPicksTheTransport) {
  FakeModelServer s;
  s.reply("/api/chat", 200, R"({"message": {"content": "```cpp\nint hot(int x) { return x + 1; }\n```"}})");
  s.reply("/v1/chat/completions", 200,
          R"({"choices": [{"message": {"content": "```cpp\nint hot(int x) { return 1 + x; }\n```"}}]})");
  for (auto [model, path] : {std::pair{"local", "/api/chat"}, std::pair{"Local", "/v1/chat/completions"},
                             std::pair{"frontier", "/v1/chat/completions"}}) {
    engine::Config cfg;
    cfg.model = model;
    cfg.llm_model = TAG;
    cfg.llm_base_url = s.url() + "/";
    cfg.llm_timeout_sec = 5;
    auto budget = std::make_shared<runtime::Budget>();
    EXPECT_TRUE(FrontierProposer(cfg, budget).propose(evidence(), engine::Priors{})) << model;
    ASSERT_FALSE(s.requests().empty());
    EXPECT_EQ(s.requests().back().path, path) << model;
    EXPECT_EQ(budget->calls(), 1) << model;
  }
}

TEST(FrontierServer, ServerDownIsNoCandidateAndNoCharge) {
  engine::Config cfg;
  cfg.llm_model = TAG;
  cfg.llm_base_url = "http://127.0.0.1:" + std::to_string(testutil::closed_port());
  cfg.llm_timeout_sec = 2;
  auto budget = std::make_shared<runtime::Budget>();
  EXPECT_FALSE(FrontierProposer(cfg, budget).propose(evidence(), engine::Priors{}));
  EXPECT_EQ(budget->calls(), 0);
}

constexpr const char* KEY = "sk-secret-key-0042";
constexpr const char* BODY_MARK = "reply-body-marker";

engine::Config frontier_at(const std::string& base, long long timeout_sec) {
  engine::Config cfg;
  cfg.model = "frontier";
  cfg.llm_model = TAG;
  cfg.llm_base_url = base;
  cfg.llm_api_key = KEY;
  cfg.llm_timeout_sec = timeout_sec;
  return cfg;
}

TEST(FrontierServer, EachFailedExchangeIsNotedOnceByKindWithoutKeyOrBody) {
  FakeModelServer s;
  s.on("/e500/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string("{\"error\": \"") + BODY_MARK + "\"}", "application/json");
  });
  s.on("/html/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("<html>") + BODY_MARK + "</html>", "text/html");
  });
  s.on("/big/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(9u << 20, 'x'), "application/json");
  });
  s.on("/deep/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
  });
  s.reply("/types/v1/chat/completions", 200,
          std::string(R"({"choices": [{"message": {"content": 42}}], "note": ")") + BODY_MARK + "\"}");
  s.hold("/slow/v1/chat/completions");
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  // Only the held request meets its one-second time-out; the others get time enough on a loaded machine.
  struct Case {
    std::string base, kind;
    long long timeout_sec = 60;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(testutil::closed_port()), "refused"},
      {"http://user:pw-secret@" + host + "/e500", "HTTP 500"},
      {s.url() + "/html", "not JSON"},
      {s.url() + "/big", "too large"},
      {s.url() + "/deep", "not JSON"},
      {s.url() + "/types", "wrong shape"},
      {s.url() + "/slow", "time-out", 1},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<runtime::ModelErrorLog>();
    std::vector<std::string> lines;
    log->set_sink([&](const runtime::ModelError& e) { lines.push_back(runtime::describe(e)); });
    auto budget = std::make_shared<runtime::Budget>();
    FrontierProposer p(frontier_at(c.base, c.timeout_sec), budget, runtime::chat, log, "src/a.cpp");
    // Twice: the same failure is reported once per run.
    EXPECT_FALSE(p.propose(evidence(), engine::Priors{})) << c.kind;
    EXPECT_FALSE(p.propose(evidence(), engine::Priors{})) << c.kind;
    EXPECT_EQ(budget->calls(), 0) << c.kind;
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u) << c.kind;
    ASSERT_EQ(lines.size(), 1u) << c.kind;
    EXPECT_EQ(entries[0].kind, c.kind);
    EXPECT_EQ(entries[0].file, "src/a.cpp");
    EXPECT_EQ(lines[0].rfind("model request to http://", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("/v1/chat/completions failed: " + c.kind), std::string::npos) << lines[0];
    for (const char* secret : {KEY, BODY_MARK, "pw-secret", "user"})
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  }
}

TEST(FrontierServer, ATimeBudgetCutsTheRequestUnderWayShortAndBooksIt) {
  FakeModelServer s;
  s.hold("/v1/chat/completions");
  auto log = std::make_shared<runtime::ModelErrorLog>();
  // The budget's second counts from the request on: the time spent before it (a parse for the context, slow
  // under a sanitizer on a loaded machine) would otherwise spend the budget before any request went out.
  std::atomic<bool> sent_any{false};
  auto budget = std::make_shared<runtime::Budget>(
      "1s", std::nullopt, 0.0, 0.0, [&] { return sent_any ? runtime::steady_seconds() + 1000.0 : 0.0; });
  const ChatTransport chat = [&](const std::string& system, const std::string& user,
                                 const runtime::ChatOptions& opts) {
    sent_any = true;
    return runtime::chat(system, user, opts);
  };
  FrontierProposer p(frontier_at(s.url(), 120), budget, chat, log, "a.cpp");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.propose(evidence(), engine::Priors{}));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Bounded by the budget's second, not the two minutes of the model time-out: the budget's booked call below
  // shows which ended it; the figure only rules out the time-out, so a loaded machine cannot fail it.
  EXPECT_LT(took, 60.0);
  EXPECT_EQ(budget->calls(), 1);
  EXPECT_FALSE(budget->can_spend());
  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "time budget spent");
  EXPECT_EQ(entries[0].endpoint, s.url() + "/v1/chat/completions");
  EXPECT_EQ(runtime::describe(entries[0]).find(KEY), std::string::npos);
  // The model work has ended: no further request goes out.
  const std::size_t sent = s.requests().size();
  EXPECT_FALSE(p.propose(evidence(), engine::Priors{}));
  EXPECT_EQ(s.requests().size(), sent);
}

// A server that accepts and never answers costs one time-out a run: the next proposal, of any file, asks it
// no more. While the request is out, the run says what it waits for.
TEST(FrontierServer, AModelThatRanOutOfTimeIsAskedNoMoreInTheRun) {
  FakeModelServer s;
  s.hold("/v1/chat/completions");
  auto log = std::make_shared<runtime::ModelErrorLog>();
  std::vector<engine::progress::Step> steps;
  const engine::progress::ScopedSink sink([&](const engine::progress::Step& step) { steps.push_back(step); });
  FrontierProposer first(frontier_at(s.url(), 1), std::make_shared<runtime::Budget>(), runtime::chat, log,
                         "a.cpp");
  EXPECT_FALSE(first.propose(evidence(), engine::Priors{}));
  ASSERT_EQ(s.requests().size(), 1u);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].function, "hot");
  EXPECT_EQ(steps[0].transform, "model");
  EXPECT_EQ(steps[0].stage, "waiting for the model at " + s.url() + "/v1/chat/completions (up to 1 s)");
  EXPECT_TRUE(log->gave_up());
  FrontierProposer second(frontier_at(s.url(), 1), std::make_shared<runtime::Budget>(), runtime::chat, log,
                          "b.cpp");
  EXPECT_FALSE(second.propose(evidence(), engine::Priors{}));
  EXPECT_FALSE(first.propose(evidence(), engine::Priors{}));
  EXPECT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(steps.size(), 1u);
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].kind, "time-out");
}

// What the server said is named: a refused key (and whether one was sent), an empty reply, empty content.
TEST(FrontierServer, ARefusedKeyAndAnEmptyReplyAreNamed) {
  FakeModelServer s;
  s.reply("/v1/chat/completions", 401, R"({"error": "no"})");
  s.on("/empty/v1/chat/completions",
       [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/json"); });
  s.reply("/blank/v1/chat/completions", 200, R"({"choices": [{"message": {"content": "  "}}]})");
  struct Case {
    std::string base;
    bool key;
    std::string kind, detail;
  } cases[] = {
      {s.url(), true, "HTTP 401", "the server refused the API key that was sent (llm_api_key)"},
      {s.url(), false, "HTTP 401", "no API key was sent; set llm_api_key or QUORVANE_LLM_API_KEY"},
      {s.url() + "/empty", true, "empty reply", "the server answered with no body"},
      {s.url() + "/blank", true, "empty content", "the reply's message held no text to use as a rewrite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.detail);
    auto log = std::make_shared<runtime::ModelErrorLog>();
    engine::Config cfg = frontier_at(c.base, 30);
    if (!c.key) cfg.llm_api_key.reset();
    FrontierProposer p(cfg, std::make_shared<runtime::Budget>(), runtime::chat, log, "a.cpp");
    EXPECT_FALSE(p.propose(evidence(), engine::Priors{}));
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->entries()[0].kind, c.kind);
    EXPECT_EQ(log->entries()[0].detail, c.detail);
    EXPECT_FALSE(log->gave_up());
  }
}

class FrontierProjectFile : public testutil::ScratchHomeTest {};

TEST_F(FrontierProjectFile, KeyFromTheMachineFileNeverFollowsAProjectAddress) {
  FakeModelServer s;
  s.reply("/v1/chat/completions", 200, R"({"choices": [{"message": {"content": "int hot(int x);"}}]})");
  testutil::write_file(dir_ / "xdg" / "quorvane" / "config.toml",
                       "[quorvane]\nllm_api_key = \"sk-machine-key\"\n");
  testutil::write_file(dir_ / ".quorvane.toml", "[quorvane]\nllm_base_url = \"" + s.url() + "\"\n");
  engine::Config cfg = engine::Config::load();
  EXPECT_THROW(FrontierProposer(cfg).propose(evidence(), engine::Priors{}), ValueError);
  EXPECT_TRUE(s.requests().empty());

  // The user names the same address on the command line: now it is the user's choice.
  engine::set_field_from_text(cfg, "llm_base_url", s.url());
  EXPECT_TRUE(FrontierProposer(cfg).propose(evidence(), engine::Priors{}));
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].headers.at("authorization"), "Bearer sk-machine-key");
}

}  // namespace
