// The environment as the program reads it: the process's own, or, while a request is served on another
// process's behalf, exactly the values that process sent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// The value of `name`; none when it is unset (an empty value is kept as ""). Under a ScopedEnvironment the
// scope answers, and a name it does not cover reads as unset: the process's own value is never consulted.
std::optional<std::string> env_get(std::string_view name);

// Whether a ScopedEnvironment is in force.
bool env_scoped();

// The environment a child process inherits, as "NAME=value" entries: the process's own, with every name a
// ScopedEnvironment covers replaced by the scope's value (left out when the scope has it unset).
std::vector<std::string> child_environment();

// For its lifetime, process-wide (worker threads included), the environment reads `values` for the names in
// `covered`; a covered name missing from `values` is unset. One scope at a time; not nestable.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::vector<std::string> covered, std::map<std::string, std::string> values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::string> covered_;
  std::map<std::string, std::string> values_;
};

}  // namespace quorvane::util
