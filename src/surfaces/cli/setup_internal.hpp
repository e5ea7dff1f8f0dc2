// Parts of the setup commands that their tests look into.
#pragma once

#include <string>

#include "runtime/provision.hpp"

namespace quorvane::surfaces::cli::detail {

// The status-line printer `init` hands to provisioning: the line green for ok, yellow for warn, else plain,
// then " — " and the hint, never coloured, when there is one. Standard output.
void prov_emit(const std::string& msg, runtime::provision::Tone tone = runtime::provision::Tone::plain,
               const std::string& hint = "");

}  // namespace quorvane::surfaces::cli::detail
