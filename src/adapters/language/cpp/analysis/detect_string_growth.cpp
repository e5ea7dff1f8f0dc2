/*
 * Finds the first local std::string that a for or range-for loop appends to while no call in the
 * function reserves on it. Uses are matched by the leading tokens, so `s.append(x)` counts and
 * `p->s.append(x)` does not. A site is reported even when its loop offers no bound.
 */
#include "adapters/language/cpp/analysis/detect_string_growth.hpp"

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

bool is_string(CXType t) { return std_container(t) == StdContainer::string; }

bool has_plus_assign(const std::vector<CXCursor>& cursors, std::string_view var) {
  for (CXCursor c : cursors) {
    // The += of std::string is an overloaded operator, which libclang reports as a CallExpr.
    if (kind(c) != CXCursor_CallExpr && kind(c) != CXCursor_CompoundAssignOperator) continue;
    if (is_op_on(c, var, "+=")) return true;
  }
  return false;
}

std::optional<GrowthSite> string_growth_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  auto loop_list = loops(nodes);
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || !is_string(clang_getCursorType(v))) continue;
    std::string var = spelling(v);
    if (has_method_call(calls, var, {"reserve"})) continue;
    // Loops come outer first, so `i < n` around an inner `j < m` that appends gives the bound `n`.
    auto loop = first_growing_loop(loop_list, [&](CXCursor l) {
      auto inner = subtree(l);
      return has_method_call(inner, var, {"append", "push_back"}) || has_plus_assign(inner, var);
    });
    if (!loop) continue;
    return GrowthSite{.func = spelling(fn),
                      .var = var,
                      .bound = loop_bound(*loop),
                      .insert_at = stmt_end(source, v, fn),
                      .elem_type = "char"};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
