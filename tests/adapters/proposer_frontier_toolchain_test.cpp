// The model-backed proposer through the real chat client against an in-process server on 127.0.0.1: the word
// "local" picks the local server's path, anything else the OpenAI-compatible one; a server that is down costs
// nothing; a key from the user's own files never follows an address that only the project file names.
#include <gtest/gtest.h>

#include "adapters/proposer/frontier.hpp"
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

class FrontierProjectFile : public testutil::ScratchHomeTest {};

TEST_F(FrontierProjectFile, KeyFromTheMachineFileNeverFollowsAProjectAddress) {
  FakeModelServer s;
  s.reply("/v1/chat/completions", 200, R"({"choices": [{"message": {"content": "int hot(int x);"}}]})");
  testutil::write_file(dir_ / "xdg" / "quorvane" / "config.toml", "[quorvane]\nllm_api_key = \"sk-machine-key\"\n");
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
