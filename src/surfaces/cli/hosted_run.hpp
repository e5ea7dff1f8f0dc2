// An analyze or optimize of one file on the hosted service instead of the local engine: no Engine, no
// ledger, no cache; the verdicts are exported, rendered and mapped to an exit code as a local run's are.
#pragma once

#include "engine/config.hpp"
#include "surfaces/cli/output.hpp"
#include "surfaces/cli/parser.hpp"

namespace quorvane::surfaces::cli {

// Every failure is a ValueError (a codebase target, no source path, the client's errors).
int run_hosted(const ParsedArgs& args, const engine::Config& cfg, const Output& io = {});

}  // namespace quorvane::surfaces::cli
