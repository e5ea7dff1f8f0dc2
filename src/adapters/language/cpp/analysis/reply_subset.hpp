// What a model's rewrite of a function may use beyond what the function already did: only library facilities
// the original uses too or that are on the list of pure ones (pure_library.hpp), its signature unchanged, no
// new state or promise to the optimiser, and
// nothing that can tell the harness from the user's build (compile-context macros and other reserved names
// outside a few pure builtins, also where a macro expands to them, the harness's own names,
// requires-expressions, concept tests and generic lambdas whose signature can fail substitution,
// std::source_location, assert, another linkage), reach outside the process (casts, unions, byte copies and
// byte views that forge or show pointers, function addresses, calls through pointers, extern declarations,
// attributes beyond a few that only steer code generation) or keep state between calls (static, thread_local,
// static members, volatile, mutable members of const objects). Read from libclang's tokens, syntax tree and
// preprocessor record, never from the text.
#pragma once

#include <optional>
#include <string>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// Whether the rewrite may change the function's signature: only the replay of a rule rewrite that does so
// on purpose (a parameter taken by const reference), whose own check of the other declarations applies.
enum class SignatureChange { refused, allowed };

// The first construct of the definition of `func` in `rewritten` that its definition in `original` does not
// have and that lies outside the subset, as a refusal text ("the rewrite adds a const_cast"); absent when
// there is none. Both texts are parsed with `flags`. A failed parse throws; a rewritten text without a
// definition of `func` gives a refusal.
std::optional<std::string> reply_subset_refusal(const std::string& original, const std::string& rewritten,
                                                const std::string& func, const ParseFlags& flags = {},
                                                SignatureChange signature = SignatureChange::refused);

}  // namespace quorvane::adapters::cpp::analysis
