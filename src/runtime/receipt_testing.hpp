// Test hooks of the install receipt: a fixed clock and a fault between writing the temporary and the rename.
#pragma once

#include <functional>
#include <string>

namespace quorvane::runtime::receipt::testing {

// While alive, timestamps read `fixed` instead of the clock.
class ScopedNow {
 public:
  explicit ScopedNow(std::string fixed);
  ~ScopedNow();
  ScopedNow(const ScopedNow&) = delete;
  ScopedNow& operator=(const ScopedNow&) = delete;
};

// While alive, `hook` runs with the temporary's path just before each save renames it into place; whatever it
// throws aborts that save.
class ScopedBeforeRename {
 public:
  explicit ScopedBeforeRename(std::function<void(const std::string&)> hook);
  ~ScopedBeforeRename();
  ScopedBeforeRename(const ScopedBeforeRename&) = delete;
  ScopedBeforeRename& operator=(const ScopedBeforeRename&) = delete;
};

}  // namespace quorvane::runtime::receipt::testing
