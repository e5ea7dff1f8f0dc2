#include "adapters/language/cpp/analysis/detect_map.hpp"

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

std::optional<std::size_t> std_map_offset(CXCursor decl, const std::string& source) {
  return std_template_offset(decl, source, "map", "std::map");
}

std::optional<MapSite> map_in_fn(CXCursor fn, const std::string& source) {
  for (CXCursor v : subtree(fn)) {
    if (kind(v) != CXCursor_VarDecl || !starts_with(type_text(v), "std::map")) continue;
    auto ts = std_map_offset(v, source);
    if (!ts) continue;
    CXType t = clang_getCursorType(v);
    return MapSite{.func = spelling(fn),
                   .var = spelling(v),
                   .key = template_arg(t, 0),
                   .val = template_arg(t, 1),
                   .type_start = *ts,
                   .type_end = *ts + 8};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
