/*
 * Picks at most one local std::list of a function that is filled at the back and whose name
 * appears in no call using a list-only member. The calls and the variables come from one pre-order
 * subtree. The token sets of the unsafe calls are gathered first, because every candidate is
 * tested against them by name.
 */
#include "adapters/language/cpp/analysis/detect_list.hpp"

#include <algorithm>
#include <unordered_set>

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

bool is_list_unsafe_call(const std::vector<std::string>& toks) {
  // Comparing i + 1 keeps the look-ahead in range and lets an empty vector skip the loop, where
  // size() - 1 would wrap.
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i] != ".") continue;
    if (std::find(LIST_UNSAFE.begin(), LIST_UNSAFE.end(), toks[i + 1]) != LIST_UNSAFE.end()) return true;
  }
  return false;
}

std::optional<ListSite> list_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  std::vector<std::unordered_set<std::string>> unsafe_calls;
  for (CXCursor c : calls) {
    auto toks = token_spellings(c);
    // The whole call's tokens are kept, so its arguments count too: `f(xs, ys.sort())` rules out
    // both xs and ys.
    if (is_list_unsafe_call(toks)) unsafe_calls.emplace_back(toks.begin(), toks.end());
  }
  // A list named through an alias is reported only when no later one is written out.
  std::optional<ListSite> aliased;
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || std_container(clang_getCursorType(v)) != StdContainer::list) continue;
    std::string var = spelling(v);
    if (!has_method_call(calls, var, {"push_back", "emplace_back"})) continue;
    bool unsafe = std::any_of(unsafe_calls.begin(), unsafe_calls.end(),
                              [&](const std::unordered_set<std::string>& s) { return s.count(var) > 0; });
    if (unsafe) continue;
    auto span = container_name_span(v, source);
    if (!span) continue;
    ListSite site{.func = spelling(fn),
                  .var = var,
                  .elem = template_arg(clang_getCursorType(v), 0),
                  .type_start = span->first,
                  .type_end = span->second};
    // An empty span means no written type name, so the search goes on.
    if (site.type_end > site.type_start) return site;
    if (!aliased) aliased = std::move(site);
  }
  return aliased;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
