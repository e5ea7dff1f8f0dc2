// One chat exchange against an in-process server on 127.0.0.1 that answers with a 4 kB reply, beside a bare
// libcurl POST of the same body to the same server: the floor any client pays for the round trip. The chat
// figure should stay within 1.2x of it. And the code extraction from a 1 MB reply, which every model
// proposal runs: under 10 ms.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "adapters/proposer/frontier_internal.hpp"
#include "runtime/llm.hpp"

namespace {

using Json = nlohmann::ordered_json;

const char* const TAG = "test-model:1b";

std::string reply_body() {
  std::string code = "int hot(int x) {\n";
  while (code.size() < 4000) code += "  x = x * 3 + 1;  // step\n";
  code += "  return x;\n}";
  return Json{{"model", TAG},
              {"message", {{"role", "assistant"}, {"content", "```cpp\n" + code + "\n```"}}},
              {"prompt_eval_count", 900},
              {"eval_count", 1100}}
      .dump();
}

// The server lives for the whole program; one per benchmark would time its start-up too.
struct Server {
  httplib::Server svr;
  int port = 0;
  std::thread thread;
  std::string body = reply_body();
  Server() {
    svr.Post("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    svr.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Server& server() {
  static Server s;
  return s;
}

const std::string USER_TEXT = std::string(2000, 'u');

void BM_Chat(benchmark::State& state) {
  quorvane::runtime::ChatOptions opts{.base_url = server().url(), .model = TAG, .timeout = 10.0};
  for (auto _ : state) {
    auto r = quorvane::runtime::chat("system text", USER_TEXT, opts);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Chat)->Unit(benchmark::kMicrosecond);

size_t sink_all(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The same request body posted with nothing around it: no JSON building or reading, no checks.
void BM_BareCurlPost(benchmark::State& state) {
  const std::string url = server().url() + "/api/chat";
  Json req{{"model", TAG},
           {"stream", false},
           {"think", false},
           {"options", {{"temperature", 0.1}}},
           {"messages", Json::array({Json{{"role", "system"}, {"content", "system text"}},
                                     Json{{"role", "user"}, {"content", USER_TEXT}}})}};
  const std::string body = req.dump();
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink_all);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

// A 1 MB reply of prose with stray backticks, then the block: the scanner's worst ordinary case.
void BM_ExtractCode1MB(benchmark::State& state) {
  std::string reply;
  while (reply.size() < (1u << 20)) reply += "Some words about `x` and ``y`` before the code.\n";
  reply += "```cpp\nint hot(int x) { return x; }\n```\n";
  for (auto _ : state) {
    auto code = quorvane::adapters::proposer::detail::extract_code(reply);
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ExtractCode1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
