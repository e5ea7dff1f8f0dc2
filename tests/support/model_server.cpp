/*
 * Runs a scripted HTTP server on a thread of its own: the constructor binds a loopback port and
 * starts listening, the destructor stops the server and joins the thread. GET and POST share one
 * catch-all route into handle(), which records the request and copies out the handler scripted for
 * its path while holding the mutex, then runs that copy unlocked. Tests change the script and read
 * the record under the same mutex, so both may happen while requests are being answered.
 */
#include "support/model_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quorvane::testutil {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

FakeModelServer::FakeModelServer() {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", route);
  server_.Post(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Gives the listening thread about one second (500 naps of 2 ms) to come up; running out of
  // tries raises no error here.
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeModelServer::~FakeModelServer() {
  // Set before the join, so that a handler waiting in hold() leaves its loop at its next 20 ms
  // check instead of keeping the join waiting for up to 30 s.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_[path] = std::move(handler);
}

void FakeModelServer::reply(const std::string& path, int status, std::string body) {
  on(path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

void FakeModelServer::hold(const std::string& path) {
  on(path, [this](const httplib::Request&, httplib::Response& res) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopping() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.status = 500;
  });
}

std::vector<SeenRequest> FakeModelServer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

void FakeModelServer::handle(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  {
    // The lock ends before the handler runs: a held request would otherwise block on(), requests()
    // and every other request for as long as it waits.
    std::lock_guard<std::mutex> g(mu_);
    SeenRequest seen{.method = req.method, .path = req.path, .headers = {}, .body = req.body};
    // A header sent more than once keeps only the value visited last, since the map has one entry
    // per lower-cased name.
    for (const auto& [k, v] : req.headers) seen.headers[lower(k)] = v;
    seen_.push_back(std::move(seen));
    if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
  }
  if (h) {
    h(req, res);
  } else {
    res.status = 404;
    res.set_content("{\"error\": \"not found\"}", "application/json");
  }
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() then writes the chosen number back into
  // the same struct.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace quorvane::testutil
