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
#include <set>
#include <string>
#include <vector>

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

// The linker name of the definition of `func` in `source`; absent when there is none.
std::optional<std::string> function_mangling(const std::string& source, const std::string& func,
                                             const ParseFlags& flags = {});

// The functions the user's code defines in `source` (the file and the project's headers): their linker names,
// and the qualified names of those that have none of their own (templates, whose instantiations the compiled
// unit names).
struct UserFunctions {
  std::set<std::string> symbols;
  std::set<std::string> templates;
};
UserFunctions user_functions(const std::string& source, const ParseFlags& flags = {});

// A user's function that the compiled rewrite reaches and the original's does not: its linker name, or for an
// instantiation of a template the template's qualified name `name`, and the library function through which
// it is reached (`via`), when one is.
struct ReachedFunction {
  std::string symbol;
  std::string name;
  std::string via;
};

// Why the rewrite of `func` may not reach one of the functions `reached`, in their order: what the same
// rules find in that function, the library it calls and the state it keeps, judged against what the
// original reaches, and the side effects it has where the original has none. The original is read once for
// all of them. Absent when each passes.
std::optional<std::string> reached_function_refusal(const std::string& original, const std::string& rewritten,
                                                    const std::string& func,
                                                    const std::vector<ReachedFunction>& reached,
                                                    const ParseFlags& flags = {});

}  // namespace quorvane::adapters::cpp::analysis
