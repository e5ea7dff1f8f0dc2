// The model-backed proposer against a recording transport: the fence scanner, the requests it sends, the
// repair text, when the budget is asked and charged, and where the key may go.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "adapters/proposer/frontier.hpp"
#include "adapters/proposer/frontier_internal.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::adapters::proposer;
using engine::Config;
using engine::Evidence;
using engine::Priors;
using runtime::Budget;
using runtime::ChatOptions;
using runtime::LLMResult;

namespace {

// Runs the proposer with a scripted transport in place of a server and checks both ends of the
// exchange. Evidence and configuration go in, the Recorder keeps the texts and options that would
// be sent, and its scripted reply comes back through the fence scanner as a candidate or as none.
// Budgets with a hand-made clock show when spending is asked about, and the error log shows what
// is reported. The recorder, clock and counters are held by reference or pointer, so they must
// outlive the proposer that uses them.
const char* const TAG = "test-model:1b";
// Holds a second function besides hot, so a request with the function alone can be told from one
// with the whole file.
const std::string SOURCE =
    "#include <vector>\n\nint other() { return 0; }\n\nint hot(int x) {\n  return x + 1;\n}\n";
// Must match the text of hot in SOURCE byte for byte, without the line feed after the brace, since
// requests are compared with it exactly.
const std::string HOT = "int hot(int x) {\n  return x + 1;\n}";

// Keeps copies, because the transport receives references that need not outlive the call.
struct Call {
  std::string system;
  std::string user;
  ChatOptions opts;
};

// A transport that records every call and answers by script.
struct Recorder {
  std::vector<Call> calls;
  // Ten and five are the token counts of the reply; the charge at the end of the budget test is
  // worked out from them.
  std::function<LLMResult()> answer = [] {
    return LLMResult{"```cpp\nint hot(int x) { return x + 2; }\n```", 10, 5};
  };
  // The lambda keeps a pointer to this recorder, which must therefore stay in place while a
  // proposer uses it. The answer is looked up at each call, so a test may replace it beforehand.
  ChatTransport transport() {
    return [this](const std::string& s, const std::string& u, const ChatOptions& o) {
      // Recorded before the answer runs, so a scripted answer that throws still counts as a
      // request made.
      calls.push_back({s, u, o});
      return answer();
    };
  }
};

// Sets no key, so the key rules stay out of the way of the tests that are not about them.
Config test_config() {
  Config c;
  c.llm_model = TAG;
  c.llm_base_url = "http://127.0.0.1:9";
  return c;
}

// An empty symbol stands for a target without a hot function; a name that is not in the source
// gives one without a span.
Evidence evidence(const std::string& symbol = "hot", const std::string& source = SOURCE) {
  auto t = std::make_shared<engine::Target>();
  t->file = "hot.cpp";
  t->symbol = symbol;
  return Evidence{.target = t, .source = source};
}

// A budget whose time ceiling makes every `can_spend` read the clock, so that asking is visible.
struct CountingBudget {
  // Must be declared before budget: the budget's constructor already calls the clock, which adds
  // to this counter.
  int reads = 0;
  std::shared_ptr<Budget> budget;
  // The clock always says 0.0, so the 1000 seconds never run down. It holds this object's address,
  // so a copy of the object would go on counting in the first one.
  explicit CountingBudget(const char* spec = "1000s")
      : budget(std::make_shared<Budget>(spec, std::nullopt, 3.0, 15.0, [this] {
          ++reads;
          return 0.0;
        })) {
    reads = 0;  // construction reads it once
  }
};

TEST(FrontierExtract, FenceTable) {
  struct Case {
    std::string name;
    std::string reply;
    // Empty when the reply holds nothing usable, which is different from text that is merely not
    // fenced.
    std::optional<std::string> code;
  };
  // The first closed block decides, even an empty one. An opening fence needs no label or a C or
  // C++ one in either case, then blanks and a line feed; if none fits, the whole reply is used,
  // trimmed. In the python row the opener does not fit, so the fence that closes that block is
  // taken as an unlabelled opener and "between" becomes the code.
  const std::vector<Case> cases = {
      {"prose then cpp block", "Here you go:\n```cpp\n  int f() { return 1; }  \n```\nDone.",
       "int f() { return 1; }"},
      {"CPP", "```CPP\nA\n```", "A"},
      {"C++", "```C++\nB\n```", "B"},
      {"Cxx", "```Cxx\nC\n```", "C"},
      {"c", "```c\nD\n```", "D"},
      {"unlabelled", "```\nE\n```", "E"},
      {"blanks before the line feed", "```cpp   \t\nF\n```", "F"},
      {"two blocks: the first", "```cpp\nfirst\n```\n```cpp\nsecond\n```", "first"},
      {"no fence: the whole reply", "  int g();\n", "int g();"},
      {"empty first block", "```cpp\n```\n```cpp\nlater\n```", std::nullopt},
      {"blank reply", " \n\t ", std::nullopt},
      {"never closed", "```cpp\nint h();\n", "```cpp\nint h();"},
      {"other language first", "```python\nprint(1)\n```\nbetween\n```cpp\nreal\n```", "between"},
      {"code on the fence line", "```cpp int k();\n```", "```cpp int k();\n```"},
      {"four backticks", "````cpp\nL\n```", "L"},
      {"multi-line body kept", "```cpp\nint m() {\n  return 3;\n}\n```", "int m() {\n  return 3;\n}"},
      {"several line feeds after the label", "```cpp\n\n\nN\n```", "N"},
      {"label run on", "```c++x\nQ\n```", "```c++x\nQ\n```"},
      {"label cut short", "```cx\nR\n```", "```cx\nR\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::extract_code(c.reply), c.code) << c.name;
}

TEST(FrontierProposer, RewriteRequestCarriesTheFunctionAlone) {
  Recorder rec;
  Config cfg = test_config();
  cfg.llm_timeout_sec = 42;
  // A null budget is allowed: the request goes out with nothing to ask or charge.
  FrontierProposer p(cfg, nullptr, rec.transport());
  auto cand = p.propose(evidence(), Priors{});
  ASSERT_TRUE(cand);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].system, SYSTEM_PROMPT);
  EXPECT_EQ(rec.calls[0].user, HOT);
  EXPECT_EQ(rec.calls[0].opts.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(rec.calls[0].opts.model, TAG);
  EXPECT_EQ(rec.calls[0].opts.timeout, 42.0);
  EXPECT_FALSE(rec.calls[0].opts.api_key.has_value());
  EXPECT_EQ(cand->transform->name(), "llm_rewrite");
  EXPECT_EQ(cand->transform->new_code(), "int hot(int x) { return x + 2; }");
  EXPECT_EQ(cand->rationale, std::string("LLM rewrite (") + TAG + ")");
  EXPECT_EQ(cand->contract.precondition,
            std::vector<std::string>{"a model rewrite — its legality is proven by the gate"});
  EXPECT_EQ(cand->contract.postcondition, "output-equivalent");

  // Without a span the whole file is the context; priors never change the request.
  p.propose(evidence("missing"),
            Priors{.accepted_transforms = {"x"}, .rejected_transforms = {"llm_rewrite"}});
  // No function called "missing" is in SOURCE, so the request falls back to the full text.
  EXPECT_EQ(rec.calls.back().user, SOURCE);
  p.propose(evidence(), Priors{.rejected_transforms = {"llm_rewrite"}});
  EXPECT_EQ(rec.calls.back().user, rec.calls[0].user);
}

TEST(FrontierProposer, SystemTextsAreSingleLinesWithEmDashes) {
  for (std::string_view t : {SYSTEM_PROMPT, REPAIR_PROMPT}) {
    EXPECT_EQ(t.find('\n'), std::string_view::npos);
    EXPECT_NE(t.find("```cpp"), std::string_view::npos);
    // These three bytes are the em dash in UTF-8; spelling them out keeps the check independent of
    // how this source file is encoded.
    EXPECT_NE(t.find("\xe2\x80\x94"), std::string_view::npos);
  }
}

TEST(FrontierProposer, TemperatureAndTransportFromTheConfiguration) {
  struct Case {
    long long candidates;
    std::string model;
    double temperature;
    runtime::Transport transport;
  };
  // The temperature changes between one and two candidates: -3, 0 and 1 give 0.1, while 2 and 5
  // give 0.7. The model word is compared with its case, so "Local" and "LOCAL" do not pick the
  // local server.
  const std::vector<Case> cases = {
      {0, "frontier", 0.1, runtime::Transport::openai_compatible},
      {1, "local", 0.1, runtime::Transport::local_server},
      {2, "Local", 0.7, runtime::Transport::openai_compatible},
      {5, "hosted", 0.7, runtime::Transport::openai_compatible},
      {-3, "LOCAL", 0.1, runtime::Transport::openai_compatible},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Config cfg = test_config();
    cfg.candidates = c.candidates;
    cfg.model = c.model;
    FrontierProposer(cfg, nullptr, rec.transport()).propose(evidence(), Priors{});
    ASSERT_EQ(rec.calls.size(), 1u) << c.model;
    EXPECT_EQ(rec.calls[0].opts.temperature, c.temperature) << c.candidates;
    EXPECT_EQ(rec.calls[0].opts.transport, c.transport) << c.model;
  }
}

TEST(FrontierProposer, RepairTextIsExact) {
  Recorder rec;
  FrontierProposer p(test_config(), nullptr, rec.transport());
  const std::string code = "int hot(int x) { return y; }";
  const std::string error = "hot.cpp:5:30: error: use of undeclared identifier 'y'";
  auto cand = p.repair(evidence(), Priors{}, code, error);
  ASSERT_TRUE(cand);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].system, REPAIR_PROMPT);
  // The prompt quotes HOT and not the whole file, then the failed rewrite, then the compiler's
  // message with a line feed after it.
  EXPECT_EQ(rec.calls[0].user, "ORIGINAL function:\n```cpp\n" + HOT +
                                   "\n```\n\nYOUR REWRITE (does not compile):\n```cpp\n" + code +
                                   "\n```\n\nCOMPILER ERROR:\n" + error + "\n");
  EXPECT_EQ(cand->rationale, std::string("LLM repair (") + TAG + ")");

  // A repair needs the failed code, the error and a symbol. With one of them empty there is no
  // candidate, and the count below stays at the one request made above.
  EXPECT_FALSE(p.repair(evidence(), Priors{}, "", error));
  EXPECT_FALSE(p.repair(evidence(), Priors{}, code, ""));
  EXPECT_FALSE(p.repair(evidence(""), Priors{}, code, error));
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(FrontierProposer, WhenTheBudgetIsAskedAndCharged) {
  struct Case {
    std::string name;
    std::function<std::optional<engine::Candidate>(FrontierProposer&)> call;
    std::function<LLMResult()> answer;
    bool want_candidate;
    int want_requests;
    int want_asks;
    long long want_charges;
  };
  auto propose = [](FrontierProposer& p) { return p.propose(evidence(), Priors{}); };
  auto good = [] { return LLMResult{"```cpp\nint hot(int x) { return x; }\n```", 100, 20}; };
  // A charge follows a reply that arrived, even if no code comes out of it, as in the empty block
  // row. A transport that throws is asked for but not charged, and a call that lacks its input
  // returns before the budget is asked. Prose without a fence still makes a candidate, because the
  // scanner then takes the whole reply.
  const std::vector<Case> cases = {
      {"a reply", propose, good, true, 1, 1, 1},
      {"server down", propose, []() -> LLMResult { throw OSError("connection refused"); }, false, 1, 1, 0},
      {"malformed reply", propose, []() -> LLMResult { throw ValueError("no content"); }, false, 1, 1, 0},
      {"empty block", propose,
       [] {
         return LLMResult{"```cpp\n```", 7, 0};
       },
       false, 1, 1, 1},
      {"prose only", propose,
       [] {
         return LLMResult{"I cannot help.", 3, 4};
       },
       true, 1, 1, 1},
      {"no hot function", [](FrontierProposer& p) { return p.propose(evidence(""), Priors{}); }, good, false,
       0, 0, 0},
      {"repair without an error", [](FrontierProposer& p) { return p.repair(evidence(), Priors{}, "x", ""); },
       good, false, 0, 0, 0},
      {"repair", [](FrontierProposer& p) { return p.repair(evidence(), Priors{}, "x", "e"); }, good, true, 1,
       1, 1},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.answer = c.answer;
    CountingBudget b;
    FrontierProposer p(test_config(), b.budget, rec.transport());
    EXPECT_EQ(c.call(p).has_value(), c.want_candidate) << c.name;
    EXPECT_EQ(static_cast<int>(rec.calls.size()), c.want_requests) << c.name;
    // Rows that are charged expect one read as well, so booking a reply must not read the clock.
    EXPECT_EQ(b.reads, c.want_asks) << c.name;
    EXPECT_EQ(b.budget->calls(), c.want_charges) << c.name;
  }

  Recorder rec;
  // A ceiling of zero is used up from the start, before anything has been charged.
  auto spent = std::make_shared<Budget>("0");
  FrontierProposer p(test_config(), spent, rec.transport());
  EXPECT_FALSE(p.propose(evidence(), Priors{}));
  EXPECT_FALSE(p.repair(evidence(), Priors{}, "x", "e"));
  EXPECT_TRUE(rec.calls.empty());  // an exhausted budget costs no request

  // Without a ceiling the budget still counts what is spent.
  auto tokens = std::make_shared<Budget>(std::nullopt, std::nullopt, 3.0, 15.0);
  FrontierProposer charged(test_config(), tokens, rec.transport());
  charged.propose(evidence(), Priors{});
  // Ten tokens at 3.0 and five at 15.0 per million make 0.00003 + 0.000075 = 0.000105, which is
  // 0.0001 to four places.
  EXPECT_EQ(tokens->spent(), (runtime::Spent{.calls = 1, .tokens = 15, .usd = 0.0001}));
}

TEST(FrontierProposer, ATimeBudgetBoundsTheRequestAndASpentOneSaysSoOnce) {
  // The clock reads this variable by reference, so assigning to it moves the budget's time.
  double now = 0.0;
  auto clock = [&] { return now; };
  // The time-out is the smaller of the configured 180 seconds and what the budget has left: at
  // 995.5 of 1000 that is 4.5. At 10.0 of 10 nothing is left and no request goes out.
  struct Case {
    std::string name;
    const char* spec;
    double at;
    std::optional<double> want_timeout;  // none: no request
    std::vector<std::string> want_kinds;
  } cases[] = {
      {"a far ceiling leaves the configured time-out", "1000s", 0.0, 180.0, {}},
      {"a near one shortens it", "1000s", 995.5, 4.5, {}},
      {"a spent one sends nothing and says so once", "10s", 10.0, std::nullopt, {"time budget spent"}},
      {"a spent token ceiling is no time line", "0", 0.0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Must come before the budget is built, because the constructor reads the clock. Otherwise the
    // time left by the case before, such as 995.5, would be its start.
    now = 0.0;
    auto budget = std::make_shared<Budget>(c.spec, std::nullopt, 0.0, 0.0, clock);
    auto log = std::make_shared<runtime::ModelErrorLog>();
    Recorder rec;
    FrontierProposer p(test_config(), budget, rec.transport(), log, "hot.cpp");
    now = c.at;
    p.propose(evidence(), Priors{});
    // The second call shows that a spent time budget is logged once and not once per call.
    p.repair(evidence(), Priors{}, "x", "e");
    if (c.want_timeout) {
      ASSERT_EQ(rec.calls.size(), 2u) << c.name;
      EXPECT_DOUBLE_EQ(rec.calls[0].opts.timeout, *c.want_timeout) << c.name;
    } else {
      EXPECT_TRUE(rec.calls.empty()) << c.name;
    }
    std::vector<std::string> kinds;
    for (const auto& e : log->entries()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.want_kinds) << c.name;
  }
}

TEST(FrontierProposer, KeyGoesOnlyWhereItMayTravel) {
  struct Case {
    std::string name;
    std::string base_url;
    engine::ConfigLayer url_layer;
    engine::ConfigLayer key_layer;
    bool refused;
  };
  using L = engine::ConfigLayer;
  // Two things refuse a key: plain http to a host other than loopback, and an address from the
  // project file when the key comes from another layer. A project file that names both may use its
  // own key, and an address given on the command line counts as the user's choice.
  const std::vector<Case> cases = {
      {"https from the machine file", "https://api.example.com", L::machine_file, L::machine_file, false},
      {"loopback http", "http://127.0.0.1:11434", L::defaults, L::override_text, false},
      {"plain http to another host", "http://api.example.com", L::machine_file, L::machine_file, true},
      {"address only in the project file", "https://evil.example", L::project_file, L::machine_file, true},
      {"project-file address, key from the command line", "https://p.example", L::project_file,
       L::override_text, true},
      {"project file holds both", "https://p.example", L::project_file, L::project_file, false},
      {"command line overrides the project address", "https://mine.example", L::override_text,
       L::machine_file, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    CountingBudget b;
    Config cfg = test_config();
    cfg.llm_base_url = c.base_url;
    cfg.llm_api_key = "sk-secret-key";
    // The fields above are assigned directly, so the layer each came from has to be entered by
    // hand; the key rule depends on it.
    cfg.set_by["llm_base_url"] = c.url_layer;
    cfg.set_by["llm_api_key"] = c.key_layer;
    FrontierProposer p(cfg, b.budget, rec.transport());
    if (c.refused) {
      // Stays empty if nothing is thrown, and then the search for the field name below fails the
      // case.
      std::string msg;
      try {
        p.propose(evidence(), Priors{});
      } catch (const ValueError& e) {
        msg = e.what();
      }
      EXPECT_NE(msg.find("llm_api_key"), std::string::npos) << c.name << ": " << msg;
      // The message has to name the setting without repeating its value.
      EXPECT_EQ(msg.find("sk-secret-key"), std::string::npos) << c.name;
      EXPECT_TRUE(rec.calls.empty()) << c.name;
      // The refusal comes before the budget is asked, so a forbidden address costs neither a
      // request nor a clock read.
      EXPECT_EQ(b.reads, 0) << c.name;
    } else {
      EXPECT_TRUE(p.propose(evidence(), Priors{})) << c.name;
      ASSERT_EQ(rec.calls.size(), 1u) << c.name;
      EXPECT_EQ(rec.calls[0].opts.api_key, "sk-secret-key") << c.name;
    }
  }
  // Without a key any address is fine.
  Recorder rec;
  // Plain http and a project-file address would each be refused with a key from the user's own
  // files; with no key to send, both are accepted.
  Config cfg = test_config();
  cfg.llm_base_url = "http://api.example.com";
  cfg.set_by["llm_base_url"] = L::project_file;
  EXPECT_TRUE(FrontierProposer(cfg, nullptr, rec.transport()).propose(evidence(), Priors{}));
}

}  // namespace
