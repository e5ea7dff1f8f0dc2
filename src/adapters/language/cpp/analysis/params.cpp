#include "adapters/language/cpp/analysis/params.hpp"

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {

std::vector<WrittenParam> written_params_of(CXCursor fn) {
  std::vector<WrittenParam> out;
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i) {
    CXType t = clang_getCursorType(clang_Cursor_getArgument(fn, i));
    if (t.kind != CXType_LValueReference) continue;
    // The canonical pointee carries const also when it came through a typedef.
    CXType pointee = clang_getCanonicalType(clang_getPointeeType(t));
    if (clang_isConstQualifiedType(pointee) != 0) continue;
    out.push_back({i, clean_type(t)});
  }
  return out;
}

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
