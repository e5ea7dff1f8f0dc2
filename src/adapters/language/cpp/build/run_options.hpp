// How builds and probes run their commands.
#pragma once

#include <string>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// How many times its CPU bound a build or probe may take in wall time: a loaded machine stretches the one
// and not the other.
inline constexpr int WALL_CEILING_FACTOR = 5;

// Only the command and a limit: `seconds` of CPU time over the command and every process it starts, within
// WALL_CEILING_FACTOR times as long in wall time; the caller's directory, no input, not isolated.
inline runtime::RunOptions timed(int seconds) {
  runtime::RunOptions opts;
  opts.timeout_sec = seconds;
  opts.wall_ceiling_sec = seconds * WALL_CEILING_FACTOR;
  return opts;
}

// The limits a run finished within, recorded beside a kept probe answer: "60 s of compiler CPU, 300 s of
// wall time".
inline std::string limits_met(const runtime::RunOptions& opts) {
  return std::to_string(opts.timeout_sec) + " s of compiler CPU, " +
         std::to_string(opts.wall_ceiling_sec.value_or(opts.timeout_sec)) + " s of wall time";
}

// Which limit a run that ran out of time met, with its value: "its 120 s of compiler CPU" or "its 600 s of
// wall time".
inline std::string limit_met(const runtime::RunResult& r, const runtime::RunOptions& opts) {
  if (r.cpu_exhausted) return "its " + std::to_string(opts.timeout_sec) + " s of compiler CPU";
  return "its " + std::to_string(opts.wall_ceiling_sec.value_or(opts.timeout_sec)) + " s of wall time";
}

}  // namespace quorvane::adapters::cpp::build
