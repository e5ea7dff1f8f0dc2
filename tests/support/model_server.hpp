// An in-process HTTP server on 127.0.0.1 (port 0) that stands in for a model server: it answers each path by
// script and records every request. For toolchain tests only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testutil {

// One request as the server saw it; header names lower-cased.
struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

class FakeModelServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string url() const;
  int port() const noexcept { return port_; }
  // Answers requests for `path` (any method); unscripted paths answer 404.
  void on(const std::string& path, Handler handler);
  // Answers `path` with `status` and the JSON text `body`.
  void reply(const std::string& path, int status, std::string body);
  // Holds every request for `path` without a byte of reply until the server stops (30 s at most).
  void hold(const std::string& path);
  std::vector<SeenRequest> requests() const;
  // Set once the server is shutting down; streaming handlers poll it to end early.
  bool stopping() const noexcept { return stopping_.load(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closed_port();

}  // namespace quorvane::testutil
