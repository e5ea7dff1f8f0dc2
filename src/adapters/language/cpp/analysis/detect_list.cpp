#include "adapters/language/cpp/analysis/detect_list.hpp"

#include <algorithm>
#include <unordered_set>

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

std::optional<std::size_t> std_list_offset(CXCursor decl, const std::string& source) {
  return std_template_offset(decl, source, "list", "std::list");
}

bool is_list_unsafe_call(const std::vector<std::string>& toks) {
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
    if (is_list_unsafe_call(toks)) unsafe_calls.emplace_back(toks.begin(), toks.end());
  }
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || !starts_with(type_text(v), "std::list")) continue;
    std::string var = spelling(v);
    if (!has_method_call(calls, var, {"push_back", "emplace_back"})) continue;
    bool unsafe = std::any_of(unsafe_calls.begin(), unsafe_calls.end(),
                              [&](const std::unordered_set<std::string>& s) { return s.count(var) > 0; });
    if (unsafe) continue;
    auto ts = std_list_offset(v, source);
    if (!ts) continue;
    return ListSite{.func = spelling(fn),
                    .var = var,
                    .elem = template_arg(clang_getCursorType(v), 0),
                    .type_start = *ts,
                    .type_end = *ts + 9};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
