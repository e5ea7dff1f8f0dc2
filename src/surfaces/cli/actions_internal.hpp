// Pieces of the output actions that the tests reach directly.
#pragma once

#include <chrono>
#include <string>

#include "engine/ports.hpp"
#include "surfaces/cli/output.hpp"

namespace quorvane::surfaces::cli::detail {

// How long each run of `patch` may take before its process group is killed and the set counts as not applied.
inline constexpr std::chrono::seconds PATCH_TIMEOUT{120};

// apply_from with its bound on each run of `patch`.
int apply_from(const std::string& path, std::chrono::milliseconds timeout, bool backup = false,
               const Output& io = {});

}  // namespace quorvane::surfaces::cli::detail
