// Parts of the registry that tests look into.
#pragma once

#include <memory>
#include <string>

#include "api/registry.hpp"
#include "engine/ports.hpp"
#include "runtime/budget.hpp"
#include "runtime/llm.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::api::detail {

// The suffix as language_of takes it: from the last dot of the final component, when that dot is neither its
// first nor its last character; else empty.
std::string suffix_of(const std::string& file);

// A set together with the gate's optional oracle, which the gate keeps to itself.
struct Wiring {
  engine::AdapterSet set{};
  std::shared_ptr<engine::Metamorphic> metamorphic{};
};
// The runner of everything one run under `config` starts: isolated runs get their layers unless "sandbox" is
// off, under the cap of "sandbox_mem_mb" (0: the default cap).
std::shared_ptr<const runtime::ProcessRunner> runner_for(const engine::Config& config);

// With `run_share`, the set's budget books to that budget's run meter (one run limit for many sets). A
// model proposer notes its failed exchanges in `errors`, when given. Whatever the set runs goes through one
// runner_for(config).
Wiring wire(const std::string& file, const engine::Config& config, const runtime::Budget* run_share = nullptr,
            std::shared_ptr<runtime::ModelErrorLog> errors = nullptr);

}  // namespace quorvane::api::detail
