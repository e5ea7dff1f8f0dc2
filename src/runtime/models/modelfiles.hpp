// The recipes of the local models that are ours: re-tags of an outside base model with the optimize prompt
// and sampling settings baked in, in the model server's recipe format. They live in the program as text; a
// recipe reaches the disk only for the length of one `ollama create`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvane::runtime::models {

// The system prompt baked into the local model: the proposer's rewrite instruction, opening with the
// product's name. One line.
inline constexpr std::string_view SYSTEM =
    "You are QUORVANE's expert C++ performance engineer. Rewrite the given function to run MEASURABLY FASTER "
    "while keeping EXACTLY the same behavior and the same signature. Apply real optimizations: pre-size or "
    "reserve() containers to avoid repeated reallocation, hoist loop-invariant work, avoid unnecessary "
    "copies, "
    "and pick a cheaper algorithm where possible. Do NOT just reformat or rename. Reply with ONLY the "
    "rewritten "
    "function inside a single ```cpp code block \u2014 no prose, no notes.";

// Recipe family (a tag without its ":size" suffix) to recipe text.
extern const std::map<std::string, std::string, std::less<>> MODELFILES;

}  // namespace quorvane::runtime::models
