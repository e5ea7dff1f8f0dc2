// What a rewritten function reaches as the compiler compiled it: the unit's LLVM IR at -O0, where every
// instantiated template, implicit conversion, constructor, destructor and operator is a call, walked from the
// function's linker name. The syntax tree shows only the calls the code writes; a library template calls the
// user's operator< without the reply ever naming it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/build/symbols.hpp"

namespace quorvane::adapters::cpp::build {

// The symbols each definition of an IR text names (the functions it calls or takes the address of, the
// globals it reads), in order of appearance; a global's own initialiser counts as its definition (a vtable
// names its methods).
struct IrGraph {
  std::map<std::string, std::vector<std::string>> names;
  bool has(const std::string& s) const { return names.count(s) != 0; }
};
IrGraph read_ir_graph(std::string_view ir);

// Each definition reached from `root`, in breadth-first order, with the path that first reached it (root
// first, the definition last); `root` itself is left out.
std::vector<std::vector<std::string>> reached_definitions(const IrGraph& graph, const std::string& root);

// Why the rewritten function may not reach what the compiled unit shows it reaching: the first function of
// the user's code that it reaches and the original does not, that the reply rules refuse ("side effect:
// 'operator<', which the rewrite reaches through 'std::max_element', touches non-const file-scope global
// 'compares' (a change outside the function that the check cannot see)"); or the rewritten file that clang
// cannot compile while the original compiles. Absent when nothing is refused, when the unit names no function
// or no clang is found; `definite` cleared when the answer may differ next time (a limit or a full disk
// stopped a compile). The original's graph is remembered; the rewritten file costs one compile, through
// `runner`.
std::optional<std::string> call_graph_refusal(const runtime::ProcessRunner& runner, const UnitObjects& unit,
                                              bool& definite);

}  // namespace quorvane::adapters::cpp::build
