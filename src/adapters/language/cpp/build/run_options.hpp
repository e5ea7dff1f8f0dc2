// How builds and probes run their commands.
#pragma once

#include <string>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// Only the command and a limit: `seconds` of compiler CPU within a wall ceiling; the caller's directory, no
// input, not isolated.
inline runtime::RunOptions timed(int seconds) { return runtime::cpu_bounded(seconds); }

// The limits a run finished within, recorded beside a kept probe answer: "60 s of compiler CPU, 300 s of
// wall time".
inline std::string limits_met(const runtime::RunOptions& opts) {
  return std::to_string(opts.timeout_sec) + " s of compiler CPU, " +
         std::to_string(opts.wall_ceiling_sec.value_or(opts.timeout_sec)) + " s of wall time";
}

// Which limit a run that ran out of time met, with its value: "its 120 s of compiler CPU" or "its 600 s of
// wall time".
inline std::string limit_met(const runtime::RunResult& r, const runtime::RunOptions& opts) {
  return runtime::limit_met(r, opts, "compiler CPU");
}

}  // namespace quorvane::adapters::cpp::build
