// How builds and probes run their commands.
#pragma once

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// Only the command and a time-out: the caller's directory, no input, not isolated.
inline runtime::RunOptions timed(int seconds) {
  runtime::RunOptions opts;
  opts.timeout_sec = seconds;
  return opts;
}

}  // namespace quorvane::adapters::cpp::build
