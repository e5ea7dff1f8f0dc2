#include "adapters/language/cpp/analysis/detect_map.hpp"

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

std::optional<MapSite> map_in_fn(CXCursor fn, const std::string& source) {
  // A map named through an alias is reported only when no later one is written out, which a rule can rewrite.
  std::optional<MapSite> aliased;
  for (CXCursor v : subtree(fn)) {
    CXType t = clang_getCursorType(v);
    if (kind(v) != CXCursor_VarDecl || std_container(t) != StdContainer::map) continue;
    auto span = container_name_span(v, source);
    if (!span) continue;
    MapSite site{.func = spelling(fn),
                 .var = spelling(v),
                 .key = template_arg(t, 0),
                 .val = template_arg(t, 1),
                 .type_start = span->first,
                 .type_end = span->second};
    if (site.type_end > site.type_start) return site;
    if (!aliased) aliased = std::move(site);
  }
  return aliased;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
