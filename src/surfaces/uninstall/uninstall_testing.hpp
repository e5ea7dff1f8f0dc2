// Test hook of the uninstaller: the model server's teardown in place of the real prompt and commands.
#pragma once

#include <functional>

#include "runtime/provision.hpp"
#include "runtime/receipt.hpp"

namespace quorvane::surfaces::uninstall::testing {

using Teardown =
    std::function<bool(const runtime::receipt::OllamaInstall&, const runtime::provision::UninstallOptions&)>;

// While alive, the teardown calls `teardown` instead of runtime::provision::uninstall_ollama.
class ScopedTeardown {
 public:
  explicit ScopedTeardown(Teardown teardown);
  ~ScopedTeardown();
  ScopedTeardown(const ScopedTeardown&) = delete;
  ScopedTeardown& operator=(const ScopedTeardown&) = delete;
};

}  // namespace quorvane::surfaces::uninstall::testing
