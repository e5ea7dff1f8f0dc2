/*
 * Finds the first vector declared in a function that some loop fills and that the function never
 * reserves. The function's tree is flattened once, and each vector declaration is then checked
 * against the calls and loops taken from it.
 */
#include "adapters/language/cpp/analysis/detect_growth.hpp"

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

std::optional<GrowthSite> growth_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  auto loop_list = loops(nodes);
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || std_container(clang_getCursorType(v)) != StdContainer::vector)
      continue;
    std::string var = spelling(v);
    // The match is by name over the whole function, so a reserve() placed after the loop, or on
    // another variable of that name, also rules this one out.
    if (has_method_call(calls, var, {"reserve"})) continue;
    auto loop = first_growing_loop(loop_list, [&](CXCursor l) {
      // Calls are gathered again from the loop's own subtree, so that a push_back outside it does
      // not count.
      return has_method_call(of_kind(subtree(l), CXCursor_CallExpr), var, {"push_back", "emplace_back"});
    });
    if (!loop) continue;
    return GrowthSite{.func = spelling(fn),
                      .var = var,
                      .bound = loop_bound(*loop),
                      .insert_at = stmt_end(source, v, fn),
                      .elem_type = template_arg(clang_getCursorType(v), 0)};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
