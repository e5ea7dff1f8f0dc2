// Pieces of the output actions that the tests reach directly.
#pragma once

#include <chrono>
#include <string>

#include "engine/ports.hpp"

namespace quorvane::surfaces::cli::detail {

// How long each run of `patch` may take before its process group is killed and the set counts as not applied.
inline constexpr std::chrono::seconds PATCH_TIMEOUT{120};

// apply_from with its bound on each run of `patch`.
int apply_from(const std::string& path, std::chrono::milliseconds timeout);

// The function a transform rewrites, for the patch report: the hosted transform's reported function, else the
// transform's own target; empty when it names none.
std::string function_of(const engine::Transform& t);

}  // namespace quorvane::surfaces::cli::detail
