// A process runner for tests: what each run gives comes from the test, and what was started can be read
// back. Handed in where the real code takes its runner.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::testutil {

class FakeRunner final : public runtime::ProcessRunner {
 public:
  using Answer =
      std::function<runtime::RunResult(const std::vector<std::string>&, const runtime::RunOptions&)>;

  explicit FakeRunner(Answer answer) : answer_(std::move(answer)) {}

  runtime::RunResult run(const std::vector<std::string>& cmd,
                         const runtime::RunOptions& opts) const override {
    {
      std::lock_guard lock(mu_);
      argvs_.push_back(cmd);
    }
    return answer_(cmd, opts);
  }

  // Every command started so far, in the order the runs began.
  std::vector<std::vector<std::string>> argvs() const {
    std::lock_guard lock(mu_);
    return argvs_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> argvs_;
};

// A fake for code that holds its runner.
inline std::shared_ptr<const FakeRunner> shared_fake(FakeRunner::Answer answer) {
  return std::make_shared<const FakeRunner>(std::move(answer));
}

// The real runner under the default policy, for code that holds its runner.
inline std::shared_ptr<const runtime::ProcessRunner> real_runner(runtime::RunPolicy policy = {}) {
  return std::make_shared<const runtime::SandboxRunner>(policy);
}

}  // namespace quorvane::testutil
