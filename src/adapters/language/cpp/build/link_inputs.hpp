// Link inputs that are made only when a link needs them, so that a unit whose candidates never reach a link
// never pays for them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::adapters::cpp::build {

// Makes a deferred link input: its path, or none when there is nothing to link.
using MakeLinkInput = std::function<std::optional<std::string>()>;

// A stand-in to list among link inputs for what `make` returns. `make` runs at the first link that meets the
// stand-in, once for all threads (the others wait for it), and its answer is kept; an error it throws reaches
// that link and leaves the next one to try again.
std::string defer_link_input(MakeLinkInput make);

// `inputs` with every stand-in replaced by its made input, or left out when it made none; other inputs as
// they are. A stand-in this process never made stays as it is, and no linker finds a file of its name.
std::vector<std::string> resolve_link_inputs(const std::vector<std::string>& inputs);

}  // namespace quorvane::adapters::cpp::build
