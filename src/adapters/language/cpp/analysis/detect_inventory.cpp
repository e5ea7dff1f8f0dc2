#include "adapters/language/cpp/analysis/detect_inventory.hpp"

#include <unordered_set>

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis {

std::vector<std::string> all_functions(const std::string& source) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  FunctionListPtr list = infile_funcs(source, extra());
  auto lk = list->lock();
  for (CXCursor fn : list->funcs) {
    if (clang_isCursorDefinition(fn) == 0) continue;
    std::string name = spelling(fn);
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::optional<Span> func_span(const std::string& source, const std::string& func) {
  FunctionListPtr list = infile_funcs(source, extra());
  auto lk = list->lock();
  for (CXCursor fn : list->funcs) {
    if (clang_isCursorDefinition(fn) == 0 || spelling(fn) != func) continue;
    return Span{detail::extent_start(fn), detail::extent_end(fn)};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis
