// The rules a model's rewrite of a function is admitted by, kept as a table: each rule reads one definition
// and reports what it finds there; a finding the original's definition does not have refuses the reply. Only
// the reply checks and their tests include this.
#pragma once

#include <clang-c/Index.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/analysis/clang_util.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

// One construct outside what is admitted. `key` tells it apart from the original's constructs of the same
// kind (a cast by its types, a name by its spelling); `at` orders the findings by where they stand in the
// code. A finding with a `pair` is compared with the original's finding of the same pair instead: the reply
// is refused when their keys differ, and the original's text then shows both `shown` texts joined by `join`
// ("... : a → b", "... from 1 to 2").
struct Finding {
  unsigned at = 0;
  std::string key;
  std::string message;
  std::string pair;
  std::string shown;
  std::string join = " → ";
};

using Findings = std::vector<Finding>;

void add(Findings& out, unsigned at, std::string message, const std::string& detail = {});

// What a rule reads: the definition, the text it was parsed from and the unit's root.
struct Definition {
  CXCursor fn;
  CXCursor root;
  const std::string& source;
  const std::string& func;
};

struct Rule {
  std::string_view name;
  void (*find)(const Definition&, Findings&);
};

// The rules, each in a file of its own.
void interface_findings(const Definition& d, Findings& out);
void token_findings(const Definition& d, Findings& out);
void macro_findings(const Definition& d, Findings& out);
void storage_findings(const Definition& d, Findings& out);
void forgery_findings(const Definition& d, Findings& out);
void reference_findings(const Definition& d, Findings& out);
void callable_findings(const Definition& d, Findings& out);

// Helpers the rules share.

// How a variable of static or thread storage keeps state between calls; none when it is a constant that
// reaches no other storage (or has neither storage).
enum class StaticState { writable, indirect, run_time };
std::optional<StaticState> static_state(CXCursor var);
// A variable's name; a structured binding's bindings in brackets ("[a, b]").
std::string declared_name(CXCursor c);

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// C++ reserves names that begin with two underscores or with one and a capital letter.
bool reserved(std::string_view s);
bool harness_name(std::string_view s);
// Reserved names that compute a value from their arguments alone, and the attribute syntax.
bool pure_reserved(std::string_view s);
bool is_punct(const KindedToken& t, std::string_view p);
bool is_word(const KindedToken& t);
// Index of the token closing the bracket opened at `open`, or toks.size().
std::size_t closing(const std::vector<KindedToken>& toks, std::size_t open);

unsigned start_of(CXCursor c);
unsigned end_of(CXCursor c);
inline CXCursorKind kind_of(CXCursor c) { return clang_getCursorKind(c); }
bool function_like(CXCursorKind k);
bool is_record(CXCursorKind k);
// A declaration of namespace std, past its inline namespaces.
bool directly_in_std(CXCursor d);
// The tokens of `c`, joined without blanks.
std::string written(CXCursor c);
// A canonical type's spelling without its outermost qualifiers.
std::string unqualified(CXType t);

// The user's code: the file and the project's headers, whose definitions are followed. A system header's
// code, a builtin and a declaration without a body in view are the library's, judged by name.
bool user_declaration(CXCursor d);
// The name a declaration has across units: namespaces and classes, inline namespaces and template
// arguments left out ("std::vector::push_back", "signal").
std::string qualified(CXCursor d);
// A qualified-id as the reply wrote it ("std::signal"), when it is one; else the declaration's own name.
std::string shown_name(CXCursor ref_expr, CXCursor decl);
// The callee expression of a call, past implicit conversions and parentheses.
CXCursor peeled_callee(CXCursor call);

// What tells the optimiser something the gate has not proven: a builtin or qualifier a reply writes, an
// attribute by its bare name.
bool promise_word(std::string_view s);
bool promise_attribute(std::string_view bare);
std::string promise_refusal(std::string_view s);
// When toks[i] opens an attribute specifier ("[[...]]" in any spelling, "__attribute__((...))"), adds what
// its attributes promise or do that is not admitted and marks the names it read in `seen`.
bool attribute_specifier(const std::vector<KindedToken>& toks, std::size_t i, std::vector<bool>& seen,
                         Findings& out);

}  // namespace quorvane::adapters::cpp::analysis::reply
