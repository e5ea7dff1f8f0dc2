// Pieces of the metamorphic oracle the tests reach.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance::detail {

// The driver appended to a source to call `func` on a vector and on a rotation of it.
std::string meta_driver(const std::string& func);

// What one side gave: the two numbers it printed, or none for any failure to build, start, run or print
// them; and, when its compile ran out of time or its run met its wall ceiling (which says nothing of the
// code), which step it was ("build", "run") and the limit it met ("its 120 s of compiler CPU").
struct MetaRun {
  std::optional<std::pair<long long, long long>> values;
  std::string timed_out;
  std::string limit;
};

// Builds `source` plus the driver into `wd`/`tag` with `cxx`, within `build_timeout_sec` of compiler CPU,
// and runs it under a CPU bound of its own; both through `runner`.
MetaRun meta_build_run(const runtime::ProcessRunner& runner, int build_timeout_sec, const std::string& cxx,
                       const std::string& source, const std::string& func, const std::string& wd,
                       const std::string& tag);

}  // namespace quorvane::adapters::performance::detail
