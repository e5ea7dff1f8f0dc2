// Test seams of provisioning: the server probe, the PATH search, the command runner, the pause, the installer
// download and its address and pinned digest. An unset member keeps the real behaviour.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/llm.hpp"

namespace quorvane::runtime::provision::testing {

struct Seams {
  std::function<OllamaStatus(const std::string& base_url, const std::string& model, double timeout)> probe;
  std::function<std::optional<std::string>(const std::string& name)> which;
  std::function<int(const std::vector<std::string>& argv)> runner;  // exit status; throw SpawnError to fail
  std::function<void(std::chrono::milliseconds)> sleeper;
  std::function<bool(const std::string& url, const std::string& dest)> download;
  std::optional<std::string> installer_url;
  std::optional<std::string> installer_sha256;
};

// Installs `seams` for its lifetime; not nested, not thread-safe (tests are single-threaded here).
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams seams);
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;
};

}  // namespace quorvane::runtime::provision::testing
