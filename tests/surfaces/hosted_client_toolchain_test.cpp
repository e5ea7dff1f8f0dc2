// The hosted client against an in-process HTTP server on the loopback address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"
#include "surfaces/hosted_client.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace quorvane::surfaces::hosted {
namespace {

namespace fs = std::filesystem;
using util::Json;

// A server on 127.0.0.1 and a free port that answers every path with `answer`, recording the last request.
class FakeService {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The handler is registered before the server starts, and the constructor returns only once the
  // server reports that it is running, so a test can send a request at once.
  explicit FakeService(Answer answer) : answer_(std::move(answer)) {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording and is released before the answer runs. A slow
        // answer, such as the trickle below, therefore never blocks the accessors.
        std::lock_guard<std::mutex> lock(mu_);
        path_ = req.path;
        body_ = req.body;
        content_type_ = req.get_header_value("Content-Type");
        authorization_ = req.get_header_value("Authorization");
        ++calls_;
      }
      answer_(req, res);
    });
    // Binding happens here, before the thread starts, so the port is known early. It is not
    // changed afterwards, which is why port() and url() read it without the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    // Stopping makes listen_after_bind return, which lets the join finish. Destroying a thread
    // that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
  }
  int port() const { return port_; }
  // The accessors return copies made under the lock. They show the latest request only, since each
  // new one overwrites the record.
  std::string path() {
    std::lock_guard<std::mutex> l(mu_);
    return path_;
  }
  std::string body() {
    std::lock_guard<std::mutex> l(mu_);
    return body_;
  }
  std::string content_type() {
    std::lock_guard<std::mutex> l(mu_);
    return content_type_;
  }
  std::string authorization() {
    std::lock_guard<std::mutex> l(mu_);
    return authorization_;
  }
  int calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  // Assigned in the constructor's body, when the members declared below it exist too, and joined
  // before any member is destroyed.
  std::thread thread_;
  // Guards the recorded strings and the call count, which the server writes while handling a
  // request and the test thread reads.
  std::mutex mu_;
  std::string path_, body_, content_type_, authorization_;
  int calls_ = 0;
};

// Status and body are captured by value because the answer is called long after this function has
// returned.
FakeService::Answer json_answer(int status, const std::string& body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// Exceptions that are not a ValueError pass through and fail the test. The fixed text returned
// when nothing is thrown makes a missing error visible in the comparison.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

class HostedTest : public ::testing::Test {
 protected:
  HostedTest() : src_(tmp_.path() / "src" / "lib" / "a.cpp") {
    testutil::write_file(src_, "int f() { return 1; }\n");
  }
  // Must stay declared before src_, whose initializer uses its path.
  testutil::TempDir tmp_;
  fs::path src_;
};

TEST_F(HostedTest, SendsTheBodyInOrderWithItsHeadersToTheJoinedAddress) {
  FakeService svc(json_answer(200, "{}"));
  struct Case {
    std::string base, path;
  } cases[] = {
      {svc.url(), "/v1/optimize"}, {svc.url("///"), "/v1/optimize"}, {svc.url("/api/"), "/api/v1/optimize"}};
  for (const auto& c : cases) {
    // All three addresses lead to the same server. Trailing slashes are dropped before the join
    // while a path prefix such as /api is kept.
    auto verdicts = run(src_.string(), c.base, "tok-1");
    EXPECT_TRUE(verdicts.empty());
    EXPECT_EQ(svc.path(), c.path) << c.base;
  }
  // The raw text is compared, so key order and spacing count. The filename is only the last path
  // component, without the local directories.
  EXPECT_EQ(svc.body(),
            "{\"source\": \"int f() { return 1; }\\n\", \"filename\": \"a.cpp\", \"apply\": false, "
            "\"options\": {}}");
  EXPECT_EQ(svc.content_type(), "application/json");
  EXPECT_EQ(svc.authorization(), "Bearer tok-1");

  run(src_.string(), svc.url(), "t", {.apply = Apply::yes, .options = {{"min_rung", 3.0}, {"strict", true}}});
  // Here the replies are parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(Json::parse(svc.body())["options"], Json::parse("{\"min_rung\": 3.0, \"strict\": true}"));
  EXPECT_EQ(Json::parse(svc.body())["apply"], true);
}

TEST_F(HostedTest, ErrorStatusesNameTheirDetail) {
  // The text in parentheses is the reply's "error" value if the body is an object that has one.
  // Otherwise the status number stands in: a 403 with only "reason" gives (403), and a 404 whose
  // body is an array gives (404).
  struct Case {
    int status;
    std::string body, message;
  } cases[] = {
      {401, "{\"error\": \"expired\"}",
       "hosted: token rejected (expired) — check --quorvane-token / QUORVANE_TOKEN."},
      {500, "<html>oops</html>", "hosted: server error 500 (500)."},
      {403, "{\"reason\": \"x\"}", "hosted: the service refused this request for your token (403)."},
      {429, "{\"error\": \"slow down\"}",
       "hosted: the service's request limit has been reached (slow down)."},
      {404, "[\"error\"]", "hosted: server error 404 (404)."},
  };
  for (const auto& c : cases) {
    FakeService svc(json_answer(c.status, c.body));
    EXPECT_EQ(message_of([&] { run(src_.string(), svc.url(), "t"); }), c.message) << c.status;
  }
}

TEST_F(HostedTest, ARedirectIsNotFollowed) {
  // Declared before the redirecting server, whose answer refers to it, so it outlives that server.
  // Its reply is a valid success, so following the redirect would produce no error message.
  FakeService target(json_answer(200, "{\"results\": [{\"accepted\": true}]}"));
  FakeService svc(
      [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.url("/v1/optimize")); });
  EXPECT_EQ(message_of([&] { run(src_.string(), svc.url(), "t"); }), "hosted: server error 302 (302).");
  EXPECT_EQ(target.calls(), 0);
}

TEST_F(HostedTest, TheTokenGoesOnlyOverHttpsOrToLoopback) {
  fs::path missing = tmp_.path() / "missing.cpp";  // never read: the refusal comes first
  // The third address starts with the loopback digits but names another host, so a plain prefix
  // comparison would wrongly accept it. The last one has no scheme.
  for (std::string url : {"http://example.com", "http://10.0.0.1:8724/", "http://127.0.0.1.evil.example/",
                          "ftp://127.0.0.1/", "127.0.0.1:8724"}) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_NE(message_of([&] { run(missing.string(), url, "t"); }).rfind("hosted: ", 0), std::string::npos)
        << url;
  }
  // The address is an acceptable loopback one, so the empty token alone causes this refusal.
  EXPECT_EQ(message_of([&] {
              run(missing.string(), "http://127.0.0.1:1", "");
            }).rfind("--model hosted needs a token — pass --quorvane-token or set QUORVANE_TOKEN.", 0),
            0u);
  // Loopback names pass the check and fail only at reading the file.
  for (std::string url :
       {"http://localhost:1", "http://[::1]:1", "http://127.1.2.3:1", "https://example.com"})
    EXPECT_THROW(run(missing.string(), url, "t"), OSError) << url;
}

TEST_F(HostedTest, AnUnreachableServerNamesTheAddressAsGiven) {
  int port;
  {
    // The inner scope starts a server only to obtain a port and shuts it down again, leaving a
    // port on which it no longer listens.
    FakeService gone(json_answer(200, "{}"));
    port = gone.port();
  }
  // The trailing slash must reappear in the message, even though it is dropped when the request
  // path is joined.
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string msg = message_of([&] { run(src_.string(), url, "t"); });
  EXPECT_EQ(msg.rfind("hosted: can't reach the server at " + url + " (", 0), 0u) << msg;
  EXPECT_NE(msg.find("Is the hosted service running there?"), std::string::npos) << msg;
}

TEST_F(HostedTest, TheTimeOutBoundsTheWholeCallEvenAgainstATrickle) {
  // A byte every 200 ms never trips a per-wait bound; only a bound on the whole call ends it.
  FakeService svc([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        // A failed write means the client has gone. Returning false ends the trickle early, so the
        // server need not keep it up for the full 20 seconds.
        if (!sink.write(" ", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      sink.done();
      return true;
    });
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string msg = message_of([&] { run(src_.string(), svc.url(), "t", {.timeout_sec = 1}); });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(msg, "hosted: the server did not answer within 1 s.");
  // The trickle lasts 20 s: a client bounded only per read would wait for all of it. The message above shows
  // the 1 s bound ended the wait; the figure only rules out the trickle, so a loaded machine cannot fail it.
  EXPECT_LT(took, 20.0);
}

// Status 200 is not enough. The bodies are, in turn, no JSON, an array at the top level, "results"
// that is no array, and a row that is no object.
TEST_F(HostedTest, RepliesThatAreNotObjectsFail) {
  for (std::string body : {"not json", "[1]", "{\"results\": 3}", "{\"results\": [1]}"}) {
    FakeService svc(json_answer(200, body));
    EXPECT_THROW(run(src_.string(), svc.url(), "t"), ValueError) << body;
  }
}

TEST(ToVerdict, RowsBecomeVerdicts) {
  // The rows pin the conversions: a missing, null or empty function becomes "?", rung 2.7 is cut
  // to 2, the string "3" is read as 3, and an accepted value of 1 counts as true.
  struct Case {
    std::string row;
    bool accepted;
    int rung;
    std::string function, reason, diff;
    double p50, delta;
  } cases[] = {
      {"{}", false, 0, "?", "hosted", "", 0.0, 0.0},
      {"{\"rung\": 2.7, \"function\": \"\", \"accepted\": 1}", true, 2, "?", "hosted", "", 0.0, 0.0},
      {"{\"rung\": null, \"function\": null, \"accepted\": null}", false, 0, "?", "hosted", "", 0.0, 0.0},
      {"{\"rung\": \"3\", \"function\": \"hot\", \"accepted\": true, \"reason\": \"ok\", \"diff\": \"--- "
       "a\\n\", "
       "\"p50_ms\": \"1.5\", \"p50_delta_pct\": 12}",
       true, 3, "hot", "ok", "--- a\n", 1.5, 12.0},
  };
  for (const auto& c : cases) {
    engine::Verdict v = to_verdict(Json::parse(c.row), "label");
    EXPECT_EQ(v.accepted, c.accepted) << c.row;
    ASSERT_TRUE(v.correctness);
    EXPECT_EQ(v.correctness->rung, c.rung) << c.row;
    EXPECT_EQ(v.correctness->passed, c.accepted) << c.row;
    ASSERT_TRUE(v.candidate);
    // The pointer form of the cast yields null for another type, so the assertion below reports it
    // instead of the test crashing.
    auto* t = dynamic_cast<const HostedTransform*>(v.candidate->transform.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name(), "hosted");
    EXPECT_EQ(t->target_func(), c.function) << c.row;
    EXPECT_EQ(v.candidate->rationale, "label");
    EXPECT_EQ(v.reason, c.reason) << c.row;
    EXPECT_EQ(v.diff, c.diff);
    EXPECT_EQ(v.udiff, c.diff);
    ASSERT_TRUE(v.performance);
    // The row's p50_ms is stored under the shorter key "p50", while p50_delta_pct keeps its name.
    // Missing figures become 0.0.
    EXPECT_EQ(v.performance->vector, (engine::Objectives{{"p50", c.p50}, {"p50_delta_pct", c.delta}}))
        << c.row;
    EXPECT_EQ(v.performance->pareto_pass, c.accepted);
    EXPECT_FALSE(v.applied);
  }
  // Null is treated differently by field: a null rung counts as 0 in the table above, but a null
  // p50_ms is an error.
  for (std::string bad : {"{\"rung\": \"two\"}", "{\"p50_ms\": \"fast\"}", "{\"p50_ms\": null}", "[]"})
    EXPECT_THROW(to_verdict(Json::parse(bad)), ValueError) << bad;
}

TEST_F(HostedTest, TheRunLabelNamesPlanAndEngine) {
  // The reply names a plan but no engine, so the label shows "?" for the engine. Both rows share
  // the one label.
  FakeService svc(json_answer(200, "{\"plan\": \"pro\", \"results\": [{}, {\"function\": \"g\"}]}"));
  auto verdicts = run(src_.string(), svc.url(), "t");
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[1].candidate->rationale, "hosted \u00b7 plan 'pro' \u00b7 engine: ?");
}

// What the file holds after a hosted run with apply, for each kind of reply.
TEST_F(HostedTest, WriteBackMatrix) {
  // The file has CR LF line ends, but the request and the reply carry plain LF, so the write must
  // convert back.
  const std::string before = "int f() {\r\n  return 1;\r\n}\r\n";
  const std::string sent = "int f() {\n  return 1;\n}\n";
  const std::string returned = "int f() {\n  return 2;\n}\n";
  const std::string written = "int f() {\r\n  return 2;\r\n}\r\n";  // the file's CR LF kept
  // Each row after the first changes one condition: no accepted row, rung 2 instead of 3, no
  // applied_source, or apply not requested. Any one of them leaves the file as it was.
  struct Case {
    std::string name;
    std::string rows;
    bool applied_source;
    Apply apply;
    bool edit_meanwhile;
    std::string after;
    bool applied;
  } cases[] = {
      {"accepted at rung 3", "[{\"accepted\": true, \"rung\": 3}]", true, Apply::yes, false, written, true},
      {"no accepted row", "[{\"accepted\": false, \"rung\": 3}]", true, Apply::yes, false, before, false},
      {"accepted below rung 3", "[{\"accepted\": true, \"rung\": 2}]", true, Apply::yes, false, before,
       false},
      {"no applied_source", "[{\"accepted\": true, \"rung\": 3}]", false, Apply::yes, false, before, false},
      {"apply not asked", "[{\"accepted\": true, \"rung\": 3}]", true, Apply::no, false, before, false},
  };
  for (const auto& c : cases) {
    // The first case rewrites the file, so each case starts by restoring it.
    testutil::write_file(src_, before);
    Json reply{{"results", Json::parse(c.rows)}};
    // Otherwise the key is left out altogether, which differs from an empty string: the backup
    // test shows that an empty source is written.
    if (c.applied_source) reply["applied_source"] = returned;
    FakeService svc(json_answer(200, reply.dump()));
    auto verdicts = run(src_.string(), svc.url(), "t", {.apply = c.apply});
    EXPECT_EQ(testutil::read_file(src_), c.after) << c.name;
    EXPECT_EQ(verdicts.at(0).applied, c.applied) << c.name;
    EXPECT_EQ(Json::parse(svc.body())["source"], sent) << c.name;
  }
}

TEST_F(HostedTest, AFileChangedSinceItWasSentIsNotOverwritten) {
  // The answer runs after the client has read the file and before it has a reply. The reply itself
  // qualifies for writing, so only the edit can stop it.
  FakeService svc([&](const httplib::Request&, httplib::Response& res) {
    testutil::write_file(src_, "int f() { return 42; }\n");  // the user saves while the service works
    res.set_content("{\"results\": [{\"accepted\": true, \"rung\": 3}], \"applied_source\": \"new\\n\"}",
                    "application/json");
  });
  EXPECT_THROW(run(src_.string(), svc.url(), "t", {.apply = Apply::yes}), ApplyError);
  EXPECT_EQ(testutil::read_file(src_), "int f() { return 42; }\n");
}

TEST_F(HostedTest, BackupKeepsTheFileAsItWasAndReplacesAnOlderOne) {
  testutil::write_file(src_.string() + ".bak", "old backup\n");
  // The owner's execute bit is unusual for a source file, so a rewrite that fell back to default
  // permissions would show below.
  fs::permissions(src_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  FakeService svc(
      json_answer(200, "{\"results\": [{\"accepted\": true, \"rung\": 3}], \"applied_source\": \"\"}"));
  run(src_.string(), svc.url(), "t", {.apply = Apply::yes, .backup = Backup::yes});
  EXPECT_EQ(testutil::read_file(src_.string() + ".bak"), "int f() { return 1; }\n");
  EXPECT_EQ(testutil::read_file(src_), "");  // an empty applied_source is written too
  // The mask keeps only the read, write and execute bits for owner, group and others.
  EXPECT_EQ(fs::status(src_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

}  // namespace
}  // namespace quorvane::surfaces::hosted
