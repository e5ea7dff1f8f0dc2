/*
 * Pairs a local std::unordered_map that has no reserve call with a for or range-for loop that
 * fills it and has a bound. Variables are tried in declaration order and, for each, outer loops
 * before inner ones. A subscript counts even as a read, since operator[] inserts a missing key.
 */
#include "adapters/language/cpp/analysis/detect_umap_growth.hpp"

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

bool has_subscript(const std::vector<std::string>& toks, std::string_view var) {
  for (std::size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i] == var && toks[i + 1] == "[") return true;
  return false;
}

std::optional<GrowthSite> umap_growth_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  auto loop_list = loops(nodes);
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || std_container(clang_getCursorType(v)) != StdContainer::unordered_map)
      continue;
    std::string var = spelling(v);
    if (has_method_call(calls, var, {"reserve"})) continue;
    for (CXCursor l : loop_list) {
      bool grows = has_method_call(of_kind(subtree(l), CXCursor_CallExpr), var, {"insert", "emplace"}) ||
                   has_subscript(token_spellings(l), var);
      if (!grows) continue;
      auto bound = loop_bound(l);
      // Only this loop is passed over: with `for (;;)` around `for (int i = 0; i < n; ++i) m[i] =
      // 1;`, the inner one still supplies `n`.
      if (!bound || bound->empty()) continue;
      return GrowthSite{.func = spelling(fn),
                        .var = var,
                        .bound = std::move(bound),
                        .insert_at = stmt_end(source, v, fn),
                        .elem_type = ""};
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
